// Error reports to the provider's service: the signed query, the form body with the
// session document, the device and display facts it carries, and CEP reports.
#include <numeric>
#include <utility>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/crypto.h"
#include "hv/desktop_services.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"

namespace {

// Passes `lineLength` straight to `hv::crypto::base64Encode`; in this file only the issuer name
// asks for a length other than 0, namely 76.
std::string base64(std::string_view text, size_t lineLength = 0) { return hv::crypto::base64Encode(text, lineLength); }

// The desktop's screens; facts the desktop does not know stay at their defaults.
std::vector<HVScreenFacts> desktopScreens() {
  // One entry per desktop screen, in the order `Screens` lists them; `getDisplayInfoForScreen`
  // flags index 0 as primary, so this order decides which screen is reported as primary.
  std::vector<HVScreenFacts> out;
  for (const hv::Screen& s : hv::Screens::shared().screens()) {
    HVScreenFacts f;
    f.frame = s.frame;
    // An empty visible frame falls back to the full frame, so `desktop-area` is not left with an
    // empty rectangle.
    f.visibleFrame = s.visibleFrame.isEmpty() ? s.frame : s.visibleFrame;
    f.displayID = s.displayID;
    // The screen list gives no colour depth, so 24 is set for every screen; refresh rate, names,
    // model, vendor and serial keep their `HVScreenFacts` defaults.
    f.bitsPerPixel = 24;
    out.push_back(f);
  }
  return out;
}

}  // namespace

// ---- error reports --------------------------------------------------------------------------------

void HVServiceInterface::reportError(const std::string& subject, bool exited) {
  // The shortest form sends error type "1" with no issuer, key, error list or info; every overload
  // ends in the seven-argument version.
  reportError(subject, "", "", "", "1", exited, {});
}

void HVServiceInterface::reportError(const std::string& subject, const std::string& errorList,
                                     const std::string& errorType, bool exited, const hv::Dictionary& info) {
  // Empty issuer and key strings are skipped by the full version, so those fields are simply
  // absent from the report.
  reportError(subject, "", "", errorList, errorType, exited, info);
}

void HVServiceInterface::reportError(const std::string& subject, const std::string& retrievedKey,
                                     const std::string& errorList, const std::string& errorType, bool exited,
                                     const hv::Dictionary& info) {
  // Same as the full version without an issuer name.
  reportError(subject, "", retrievedKey, errorList, errorType, exited, info);
}

void HVServiceInterface::reportError(const std::string& subject, const std::string& issuerName,
                                     const std::string& retrievedKey, const std::string& errorList,
                                     const std::string& errorType, bool exited, const hv::Dictionary& info) {
  // The query half carries identity fields as plain text and is signed by `signRequest`; `put`
  // skips only absent optionals, so a present but empty string is still sent.
  hv::Dictionary query;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) query.set(key, hv::Value(*value));
  };
  // With a non-null `XmlId` setting the agent identifier becomes "agent/xml" joined by a slash,
  // e.g. "A1" and 42 give "A1/42"; otherwise the bare identifier is sent.
  if (agentIdentifier_) {
    const hv::Value* xmlId = HVSettings::settings().rawValue("XmlId");
    if (xmlId && !xmlId->isNull())
      query.set("AgentIdentifier", fmt::format("{}/{}", *agentIdentifier_, xmlId->description()));
    else
      query.set("AgentIdentifier", *agentIdentifier_);
  }
  put("Environment", environment_);
  put("Programid", program_);
  put("Language", language_);
  put("Institutionid", institution_);
  put("Candidateid", candidate_);
  put("FingerPrint", fingerprint_);
  put("Institutioncode", institutionCode_);
  if (!errorList.empty()) query.set("ErrorList", errorList);
  // `ErrorType` and `Exited` are always present, `Exited` as "1" or "0".
  query.set("ErrorType", errorType);
  query.set("Exited", exited ? "1" : "0");
  // `BrowserState` is taken from `info` only when present and not null, and is sent as its
  // description text.
  if (const hv::Value* state = info.find("BrowserState"); state && !state->isNull())
    query.set("BrowserState", state->description());
  if (!issuerName.empty()) {
    // The issuer goes into the query, not the body, base64 with a line length of 76 passed to the
    // encoder.
    std::string issuer = base64(issuerName, 76);
    HVLOG_INFO("POST DomainPublicKeyIssuer (base64): {}", issuer);
    query.set("DomainPublicKeyIssuer", issuer);
  }

  // The body half is sent as a form; `putBody` drops empty values and base64-encodes the rest, so
  // an unset uuid or version (`value_or("")`) leaves its key out.
  hv::Dictionary body;
  auto putBody = [&](const char* key, std::string_view value) {
    if (value.empty()) return;
    std::string encoded = base64(value);
    HVLOG_INFO("POST {} (base64): {}", key, encoded);
    body.set(key, encoded);
  };
  putBody("ProcessName", subject);
  putBody("UUID", uuid_.value_or(""));
  putBody("HvVersionID", halvaneVersion_.value_or(""));
  putBody("DomainPublicKeyNav", retrievedKey);
  // A missing session document, a serialisation failure or an empty result each only log; the
  // report still goes out without `SessionJSON`.
  std::optional<hv::Dictionary> session = sessionJson();
  if (!session) {
    HVLOG_WARNING("SessionJSON dictionary is nil");
  } else {
    HVLOG_INFO("SessionJSON Dictionary: {}", hv::Value(*session).description());
    hv::Result<std::string> serialised = hv::Value(*session).toStrictJSON();
    if (!serialised) HVLOG_ERROR("Failed to serialize SessionJSON: {}", serialised.error().description);
    const std::string text = serialised ? *serialised : std::string();
    if (text.empty()) {
      HVLOG_ERROR("SessionJSON string is nil after conversion");
    } else {
      HVLOG_INFO("SessionJSON String: {}", text);
      putBody("SessionJSON", text);
    }
  }

  // The query is logged before the address check, so it appears in the log even when nothing is
  // sent.
  std::string target = errorURL_.value_or("");
  HVLOG_INFO("logString {}", fmt::format("Sending error to {} with {}", target, hv::Value(query).description()));
  if (target.empty()) {
    HVLOG_WARNING("No error report address: the report is not sent");
    return;
  }
  // `signRequest` returns nullopt and logs when the shared secret is missing; then no report is
  // queued.
  std::optional<SignedRequest> request = signRequest("POST", query, target, body);
  if (!request) return;
  // The end of the run that often follows waits for it (finishReports).
  sendReport(*request);
}

// The parameters are signed with the CEP secret in `requestFromCEPServerFor`, and `json` travels
// unchanged as the request body.
void HVServiceInterface::reportCEPError(const std::string& json, const std::string& applicationIdentifier,
                                        const std::string& token, const std::string& languageCode,
                                        const std::string& errorType, const std::string& resultId) {
  hv::Dictionary params;
  // Unlike `reportError`'s `put`, this one also skips empty strings, so an empty token or result
  // id leaves its key out of the signed query.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) params.set(key, hv::Value(*value));
  };
  put("application-identifier", applicationIdentifier);
  put("token", token);
  put("language-code", languageCode);
  put("program-id", program_);
  put("environment", environment_);
  put("error-type", errorType);
  put("result-id", resultId);

  // The token is a credential: the log shows its length only.
  hv::Dictionary shown = params;
  // Only the copy `shown` is altered; `params` keeps the real token for signing and sending.
  if (shown.contains("token")) shown.set("token", fmt::format("<{} characters>", token.size()));
  std::string target = cepErrorURL_.value_or("");
  std::string line = fmt::format("Sending error to {} with {}", target, hv::Value(shown).description());
  // The same line goes to the system log and to the program log.
  hv::SystemLog::write(line);
  HVLOG_INFO("{}", line);
  if (target.empty()) {
    HVLOG_WARNING("No CEP report address: the report is not sent");
    return;
  }
  // The send itself is queued; this call returns before the answer arrives.
  sendRequestToCEPServer(params, target, json);
}

// ---- the session document -------------------------------------------------------------------------

std::optional<hv::Dictionary> HVServiceInterface::sessionJson() const {
  // Identity fields go in first, so the session properties copied below overwrite the same keys,
  // `candidate-id` among them.
  hv::Dictionary d;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) d.set(key, hv::Value(*value));
  };
  put("halvane-program-id", program_);
  put("halvane-institution-id", institution_);
  put("candidate-id", candidate_);
  if (getSessionProperty_) {
    // Only the six listed keys are copied from the parsed object, with their JSON values as they
    // are; bad JSON or a non-object only logs its size, and the document is still returned.
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(*getSessionProperty_);
    if (parsed.ok() && parsed->isDictionary()) {
      for (const char* key : {"result-id", "external-registration-id", "registration-id", "result-program-id",
                              "result-institution-id", "candidate-id"})
        if (const hv::Value* v = parsed->asDictionary()->find(key)) d.set(key, *v);  // in place when present
    } else {
      HVLOG_WARNING("The session properties are not a JSON object ({} bytes)", getSessionProperty_->size());
    }
  }
  // The browser name is fixed; its version is added only when the settings know one.
  d.set("browser", "Safari");
  if (const std::string& safari = HVSettings::settings().safariVersion(); !safari.empty())
    d.set("browser-version", safari);
  // Each `put` skips unset members, so the document holds only the device facts that were
  // gathered.
  put("fingerprint", fingerprint_);
  put("halvane-version", halvaneVersion_);
  put("halvane-identifier", halvaneType_);
  put("speed-of-processor", processorDetails_);
  put("remote-desktop-detected", isRemoteDesktopEnabled_);
  put("virtual-machine-detected", isVirtualMachine_);
  put("active-mac-address", activeMacAddress_);
  put("mac-address", macAddress_);
  put("model", model_);
  put("network-name", networkName_);
  put("machine-id", machineID_);
  d.set("operating-system", "macOS");
  put("os-version", osVersion_);
  put("serial", serialNumber_);
  put("system-memory", systemMemory_);
  put("uuid", uuid_);
  // `displays` is omitted when no screen is found, rather than sent as an empty array.
  if (hv::Array displays = getDisplaysArray(); !displays.empty()) d.set("displays", std::move(displays));
  // `error` is always present, as an empty dictionary.
  d.set("error", hv::Dictionary{});
  return d;
}

// ---- displays ---------------------------------------------------------------------------------------

hv::Array HVServiceInterface::getDisplaysArray() const {
  // An injected `screens_` source replaces the desktop list; the adapter facts are read once and
  // shared by every display entry.
  std::vector<HVScreenFacts> screens = screens_ ? screens_() : desktopScreens();
  hv::Dictionary adapter = getGPUAdapterInfo();
  std::string name = adapter.get("name").description();
  std::string vendor = adapter.get("vendor").description();
  hv::Array out;
  for (size_t i = 0; i < screens.size(); ++i) out.emplace_back(getDisplayInfoForScreen(screens[i], i, name, vendor));
  return out;
}

hv::Dictionary HVServiceInterface::getGPUAdapterInfo() const {
  // Both fields start as "Unknown" and keep that value when there are no accelerator facts or a
  // field cannot be read.
  hv::Dictionary info{{"name", "Unknown"}, {"vendor", "Unknown"}};
  std::optional<HVAcceleratorFacts> facts = accelerator_ ? accelerator_() : std::nullopt;
  if (!facts) return info;
  HVLOG_INFO("acceleratorService 0x{:x}", facts->serviceNumber);
  // The model may be a string or raw registry data; any other kind leaves the name "Unknown".
  if (const std::string* s = facts->model.asString()) {
    info.set("name", *s);
  } else if (const hv::Data* bytes = facts->model.asData()) {
    // Registry data often ends in a NUL.
    std::string text(bytes->begin(), bytes->end());
    // Text is cut at the first NUL, e.g. bytes "GPU X\0\0" become "GPU X"; data without a NUL is
    // kept whole.
    if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    info.set("name", text);
  }
  HVLOG_INFO("modelRef {}", info.get("name").description());
  // The id is read little-endian from the first four bytes, e.g. bytes 86 80 00 00 give 0x8086;
  // shorter data keep "Unknown", and unlisted ids are shown as hex, e.g. 0x1234 as "0x1234".
  if (facts->vendorID.size() >= 4) {
    const hv::Data& v = facts->vendorID;
    uint32_t id = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
    switch (id) {
      case 0x1002: info.set("vendor", "AMD"); break;
      case 0x106B: info.set("vendor", "Apple"); break;
      case 0x10DE: info.set("vendor", "NVIDIA"); break;
      case 0x8086: info.set("vendor", "Intel"); break;
      default: info.set("vendor", fmt::format("0x{:04x}", id)); break;
    }
  }
  return info;
}

// Reduces by the greatest common divisor, e.g. 2560x1600 has gcd 320 and gives "8:5"; 1920x0 gives
// "1:0"; only 0x0 has gcd 0 and is printed unreduced as "0:0", avoiding a division by zero.
std::string HVServiceInterface::calculateAspectRatioForWidth(int64_t width, int64_t height) {
  int64_t divisor = std::gcd(width, height);
  if (divisor == 0) return fmt::format("{}:{}", width, height);
  return fmt::format("{}:{}", width / divisor, height / divisor);
}

hv::Dictionary HVServiceInterface::getDisplayInfoForScreen(const HVScreenFacts& screen, size_t index,
                                                           const std::string& adapterName,
                                                           const std::string& adapterVendor) {
  hv::Dictionary d;
  // A refresh rate of 0 or less leaves the key out.
  if (screen.refreshRate > 0) d.set("refresh-rate", screen.refreshRate);
  // Names are 1-based, so index 0 becomes "\DISPLAY1".
  d.set("name", fmt::format("\\DISPLAY{}", index + 1));
  d.set("adapter", adapterName);
  d.set("adapter-vendor", adapterVendor);
  d.set("aspect-ratio", calculateAspectRatioForWidth(static_cast<int64_t>(screen.frame.width),
                                                     static_cast<int64_t>(screen.frame.height)));
  d.set("bits-per-pixel", screen.bitsPerPixel);
  // The same empty-frame fallback as `desktopScreens`, needed here because injected facts may
  // carry an empty visible frame.
  hv::Rect visible = screen.visibleFrame.isEmpty() ? screen.frame : screen.visibleFrame;
  d.set("desktop-area",
        fmt::format("({:.0f}, {:.0f}) to ({:.0f}, {:.0f})", visible.x, visible.y, visible.maxX(), visible.maxY()));
  d.set("display-id", static_cast<int64_t>(screen.displayID));
  d.set("friendly-name", screen.localizedName.empty() ? std::string("Unknown Display") : screen.localizedName);
  // The first screen in the list is the one marked primary.
  d.set("is-primary", index == 0);
  d.set("model-id", static_cast<int64_t>(screen.modelNumber));
  d.set("resolution", fmt::format("{:.0f}x{:.0f}", screen.frame.width, screen.frame.height));
  // The unknown-vendor sentinel reads "Unknown"; any other vendor is shown as at least four hex
  // digits.
  d.set("vendor-id", screen.vendorNumber == HVScreenFacts::kUnknownDisplayVendor
                         ? std::string("Unknown")
                         : fmt::format("0x{:04x}", screen.vendorNumber));
  // A serial of 0 counts as unknown and leaves the key out.
  if (screen.serialNumber != 0) d.set("serial-number", static_cast<int64_t>(screen.serialNumber));
  return d;
}
