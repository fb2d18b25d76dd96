/*
 * Keeps an enciphered copy of the offline HTML page carried by the settings and serves it when the
 * network is down. While online, handleInternetActive decodes the settings' Base64 page and
 * compares its SHA-256 with that of the stored blob. When they differ, it writes the Base64 text,
 * enciphered with the shipped secret, to Application
 * Support/ORN/<program>/<environment>/<language>/OfflinePage.blob. While offline, handleNoInternet
 * starts a repeating timer and returns the page for the language or the ENU fallback, or shows an
 * alert and terminates when neither exists. Each tick sends a HEAD request to the configuration
 * host; the first success stops the timer, reloads the external configuration and runs the
 * initialization hook.
 */
#include "core/OfflinePage.h"

#include <utility>

#include "core/ExitCode.h"
#include "core/HVPage.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/StringEncryption.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/main_thread.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/url.h"
#include "hv/utf8.h"

namespace {

constexpr const char* kBlobFileName = "OfflinePage.blob";
constexpr const char* kDefaultLanguage = "ENU";
// Page blobs can be large, but never this large.
constexpr uint64_t kMaxBlobBytes = 64ull * 1024 * 1024;

// Error codes in OfflinePage::kErrorDomain, handed back through the hv::Error out-parameters
// below.
enum OfflinePageErrorCode : long {
  kErrorInvalidPath = 1,
  kErrorNoKey = 2,
  kErrorNotDeciphered = 3,
  kErrorNotAFolder = 4,
  kErrorEmptyPage = 5,
  kErrorNotAPage = 6,
};

// A function-local static, so the restored flag is process-wide, shared by every OfflinePage and
// created on first use.
std::atomic<bool>& internetRestoredFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

hv::Error makeError(long code, std::string description) {
  return hv::Error{OfflinePage::kErrorDomain, code, std::move(description)};
}

// Each error out-parameter may be null, in which case the error is dropped.
void setError(hv::Error* out, hv::Error error) {
  if (out) *out = std::move(error);
}

// A settings value as text: strings as they are, numbers by their description.
std::optional<std::string> textOf(const hv::Value& value) {
  // A null value counts as absent, so that path part is skipped. A non-string value, such as a
  // numeric program ID, uses its description text.
  if (value.isNull()) return std::nullopt;
  if (const std::string* s = value.asString()) return *s;
  return value.description();
}

std::string hostOfConfigURL(const hv::Value& configURL) {
  const std::string* text = configURL.asString();
  // A configuration URL that is not a string gives an empty host, which makes the availability
  // checks send nothing.
  return text ? OfflinePage::checkHostOf(*text) : std::string();
}

}  // namespace

// ---- creation and wiring -------------------------------------------------------------------

OfflinePage& OfflinePage::sharedInstance() {
  // Initialised once under the language's rule for static locals and never deleted. The lambdas
  // that attachToSettings hands to HVSettings capture this, so they always find a live object.
  static OfflinePage* shared = [] {
    auto* store = new OfflinePage;
    store->attachToSettings();
    return store;
  }();
  return *shared;
}

OfflinePage::OfflinePage(Hooks hooks) : hooks_(std::move(hooks)) {}

OfflinePage::~OfflinePage() { stopInternetRestorationMonitor(); }

void OfflinePage::setPerformApplicationInitialization(std::function<void()> hook) {
  hooks_.performApplicationInitialization = std::move(hook);
}

void OfflinePage::attachToSettings() {
  // These lambdas capture this without ownership, so the object must outlive HVSettings' use of
  // them, as the shared instance does.
  HVSettings::setInternetAvailableProvider([this] { return isInternetActive(); });
  HVSettings::host().checkInternetAvailability = [this](const std::string& host) { checkInternetAvailability(host); };
  HVSettings::host().checkInternetAvailabilityInBackground = [this](const std::string& host,
                                                                    std::function<void()> done) {
    checkInternetAvailabilityInBackground(host, std::move(done));
  };
}

std::string OfflinePage::checkHostOf(const std::string& urlOrDomain) {
  if (std::optional<hv::Url> url = hv::Url::parse(urlOrDomain); url && url->host() && !url->host()->empty())
    return url->port() ? *url->host() + ":" + std::to_string(*url->port()) : *url->host();
  // A bare domain, perhaps with a scheme or a path.
  std::string s = urlOrDomain;
  for (std::string_view scheme : {"https://", "http://"})
    if (s.rfind(scheme, 0) == 0) s = s.substr(scheme.size());
  return s.substr(0, s.find('/'));
}

bool OfflinePage::internetRestored() { return internetRestoredFlag().load(); }
void OfflinePage::setInternetRestored(bool restored) { internetRestoredFlag().store(restored); }

// ---- network state ------------------------------------------------------------------------

bool OfflinePage::isInternetActive() const {
  // The isInternetAvailable hook, when set, replaces the internally tracked flag entirely.
  if (hooks_.isInternetAvailable) return hooks_.isInternetAvailable();
  return internetAvailable_.load();
}

void OfflinePage::checkInternetAvailability(const std::string& host) {
  if (hooks_.checkInternetAvailability) {
    hooks_.checkInternetAvailability(host);
    return;
  }
  defaultCheckInternetAvailability(host);
}

void OfflinePage::defaultCheckInternetAvailability(const std::string& host) {
  if (host.empty()) return;
  // No request is sent while no network is reachable, and a failed check never clears
  // internetAvailable_. Within this code, the flag only ever turns true.
  if (!hv::Reachability::shared().networkReachable()) return;
  hv::HttpRequest request =
      hv::HttpRequest::head("https://" + host + "/halvane/networkcheck.aspx", kNetworkCheckTimeout);
  hv::Result<hv::HttpResponse> response = hv::HttpClient::shared().send(request);
  if (response.ok() && response->status == 200) internetAvailable_ = true;
}

void OfflinePage::checkInternetAvailabilityInBackground(const std::string& host, std::function<void()> done) {
  // With the hook set, done runs at once on the caller's thread before this returns. The other two
  // paths run it later on the main run loop.
  if (hooks_.checkInternetAvailability) {
    hooks_.checkInternetAvailability(host);
    return done();
  }
  if (host.empty() || !hv::Reachability::shared().networkReachable()) {
    // Even when no request is sent, done is posted to the main run loop, so in this case it runs
    // after this call returns, and only while alive_ lives.
    hv::RunLoop::main().post([alive = std::weak_ptr<bool>(alive_), done = std::move(done)] {
      if (!alive.expired()) done();
    });
    return;
  }
  hv::HttpRequest request =
      hv::HttpRequest::head("https://" + host + "/halvane/networkcheck.aspx", kNetworkCheckTimeout);
  (void)hv::HttpClient::shared().sendAsync(
      std::move(request), hv::RunLoop::main(),
      [this, alive = std::weak_ptr<bool>(alive_), done = std::move(done)](hv::Result<hv::HttpResponse> response) {
        if (alive.expired()) return;
        if (response.ok() && response->status == 200) internetAvailable_ = true;
        done();
      });
}

// ---- restoration timer ----------------------------------------------------------------------

void OfflinePage::startInternetRestorationMonitor() {
  // One timer at a time: a second start must not leave an older timer firing.
  stopInternetRestorationMonitor();
  // The timer repeats every kRestorationInterval on the run loop that is current at the call,
  // which need not be the main one.
  internetMonitorTimer_ = hv::RunLoop::current().scheduleTimer(
      kRestorationInterval, true, [this](hv::Timer&) { checkInternetRestorationTimerFired(); });
}

void OfflinePage::stopInternetRestorationMonitor() {
  // invalidate stops further firings, and reset then makes isRestorationMonitorRunning report
  // false.
  if (internetMonitorTimer_) internetMonitorTimer_->invalidate();
  internetMonitorTimer_.reset();
}

bool OfflinePage::isRestorationMonitorRunning() const {
  return internetMonitorTimer_ && internetMonitorTimer_->isValid();
}

void OfflinePage::checkInternetRestorationTimerFired() {
  // A tick that comes while a check is still in flight is skipped, so slow replies never pile up.
  if (restorationCheckUnderWay_) return;
  // The host is read again on each tick, so the next check uses a configuration URL changed in the
  // meantime.
  monitorDomain_ = hostOfConfigURL(HVSettings::settings().configURL());
  restorationCheckUnderWay_ = true;
  checkInternetAvailabilityInBackground(monitorDomain_, [this] {
    restorationCheckUnderWay_ = false;
    restorationCheckEnded();
  });
}

void OfflinePage::restorationCheckEnded() {
  // Only a successful check sets the flag. After a failed one the timer keeps running for the next
  // tick.
  if (!isInternetActive()) {
    HVLOG_INFO("Internet is still down.");
    return;
  }
  // The timer is stopped before the reload, so no later tick starts a check while the reload runs.
  stopInternetRestorationMonitor();
  HVLOG_INFO("Internet is restored!");
  {
    // The start-up again, before any test: the configuration is loaded as at the start,
    // while the offline page shows.
    hv::MainLoopWaitAllowed startingAgain("the configuration reload once the network is back");
    HVSettings::settings().loadExternalConfiguration();
  }
  // isExternalConfiguration is read after the reload. When it is false the app stays on the
  // offline page with the timer stopped, and internetRestored stays false.
  if (!isExternalConfiguration.load()) {
    HVLOG_INFO("isExternalConfiguration is nil");
    return;
  }
  // The flag is set before the initialization hook runs, so code reached from the hook already
  // sees the network as restored.
  setInternetRestored(true);
  if (hooks_.performApplicationInitialization) hooks_.performApplicationInitialization();
}

// ---- paths ------------------------------------------------------------------------------------

std::optional<std::string> OfflinePage::offlineBlobPath(const std::optional<std::string>& programID,
                                                        const std::optional<std::string>& environment,
                                                        const std::optional<std::string>& language) const {
  std::string path = hv::Paths::join(hv::Paths::applicationSupport(), "ORN");
  // A missing or empty language falls back to ENU. Empty program and environment parts are left
  // out, so the folder can be just ORN/ENU.
  std::string lang = language && !language->empty() ? *language : kDefaultLanguage;
  for (const std::optional<std::string>* part : {&programID, &environment}) {
    if (!*part || (*part)->empty()) continue;
    // The identity comes from outside: each part must stay one folder name.
    if (!hv::files::isPlainFileName(**part)) return std::nullopt;
    path = hv::Paths::join(path, **part);
  }
  // The language is checked as well, since it can come from the settings just like the other
  // parts.
  if (!hv::files::isPlainFileName(lang)) return std::nullopt;
  return hv::Paths::join(path, lang);
}

std::optional<std::string> OfflinePage::offlineBlobFilePath(const std::optional<std::string>& programID,
                                                            const std::optional<std::string>& environment,
                                                            const std::optional<std::string>& language) const {
  std::optional<std::string> folder = offlineBlobPath(programID, environment, language);
  if (!folder) return std::nullopt;
  return hv::Paths::join(*folder, kBlobFileName);
}

bool OfflinePage::ensureOfflineDirectoryExists(const std::optional<std::string>& programID,
                                               const std::optional<std::string>& environment,
                                               const std::optional<std::string>& language, hv::Error* error) {
  std::optional<std::string> folder = offlineBlobPath(programID, environment, language);
  if (!folder) {
    setError(error, makeError(kErrorInvalidPath, "the launch identity does not make a folder name"));
    return false;
  }
  // existsNoFollow also reports an entry that exists only as a link, so such an entry reaches the
  // folder test instead of a create.
  if (hv::files::existsNoFollow(*folder) || hv::files::exists(*folder)) {
    if (hv::files::isDirectory(*folder)) return true;
    setError(error, makeError(kErrorNotAFolder, "not a folder: " + *folder));
    return false;
  }
  // The shared "ORN" folder is the program's; the page folders below it are private.
  std::string orn = hv::Paths::join(hv::Paths::applicationSupport(), "ORN");
  if (hv::Status st = hv::files::createDirectory(orn, 0755, true); !st.ok()) {
    setError(error, st.error());
    return false;
  }
  if (hv::Status st = hv::files::createDirectory(*folder, 0700, true); !st.ok()) {
    setError(error, st.error());
    return false;
  }
  return true;
}

// ---- blobs ------------------------------------------------------------------------------------

std::optional<std::string> OfflinePage::sha256HexForData(const std::optional<hv::Data>& data) {
  if (!data) return std::nullopt;
  return hv::crypto::toHex(hv::crypto::sha256(*data));
}

std::optional<hv::Data> OfflinePage::cipherKey(hv::Error* error) const {
  // The key is the shipped secret's bytes as they are, with no derivation.
  std::optional<std::string> secret = HVSettings::settings().shippedSecret(HVSettings::kSharedSecretKey);
  if (!secret) {
    setError(error, makeError(kErrorNoKey, "no offline page key in the settings"));
    return std::nullopt;
  }
  return hv::Data(secret->begin(), secret->end());
}

bool OfflinePage::encryptb64OfflinePage(const std::string& base64, const std::optional<std::string>& programID,
                                        const std::optional<std::string>& environment,
                                        const std::optional<std::string>& language, hv::Error* error) {
  if (base64.empty()) {
    setError(error, makeError(kErrorEmptyPage, "empty offline page"));
    return false;
  }
  std::optional<std::string> path = offlineBlobFilePath(programID, environment, language);
  if (!path) {
    setError(error, makeError(kErrorInvalidPath, "the launch identity does not make a folder name"));
    return false;
  }
  std::optional<hv::Data> key = cipherKey(error);
  if (!key) return false;
  uint32_t padding = StringEncryption::kPKCS7Padding;
  // What is enciphered is the Base64 text itself, not the decoded page. decryptOfflinePageForHash
  // relies on this when it checks for Base64.
  std::optional<hv::Data> cipher = StringEncryption().encrypt(hv::Data(base64.begin(), base64.end()), *key, padding);
  if (!cipher) {
    setError(error, makeError(kErrorNoKey, "the offline page could not be enciphered"));
    return false;
  }
  // Written atomically with mode 0600 into a folder that must already exist;
  // ensureOfflineDirectoryExists is the step that creates it.
  hv::Status st = hv::files::writeFile(*path, *cipher, {.mode = 0600, .atomic = true, .createParents = false});
  if (!st.ok()) {
    setError(error, st.error());
    return false;
  }
  return true;
}

std::optional<hv::Data> OfflinePage::decryptOfflinePageForHash(const std::string& path, hv::Error* error) {
  // Returns the deciphered Base64 text, not the page. handleInternetActive hashes its decoded
  // bytes, and decryptOfflinePage decodes it into HTML.
  hv::Result<hv::Data> blob = hv::files::readFile(path, kMaxBlobBytes);
  if (!blob.ok()) {
    setError(error, blob.error());
    return std::nullopt;
  }
  std::optional<hv::Data> key = cipherKey(error);
  if (!key) return std::nullopt;
  uint32_t padding = StringEncryption::kPKCS7Padding;
  std::optional<hv::Data> plain = StringEncryption().decrypt(*blob, *key, padding);
  // A wrong key can give bytes instead of a failure: only Base64 text counts as deciphered.
  if (!plain ||
      !hv::crypto::base64Decode(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) {
    setError(error, makeError(kErrorNotDeciphered, "the offline page blob could not be deciphered: " + path));
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> OfflinePage::decryptOfflinePage(const std::string& path, hv::Error* error) {
  std::optional<hv::Data> text = decryptOfflinePageForHash(path, error);
  if (!text) return std::nullopt;
  // The deciphered Base64 is decoded again here, and the result must be valid UTF-8 to be returned
  // as a string.
  std::optional<hv::Data> html =
      hv::crypto::base64Decode(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!html || !hv::isValidUtf8(*html)) {
    setError(error, makeError(kErrorNotAPage, "the offline page is not UTF-8 text"));
    return std::nullopt;
  }
  return std::string(html->begin(), html->end());
}

// ---- online: store the page ------------------------------------------------------------------

void OfflinePage::handleInternetActive() {
  HVSettings& settings = HVSettings::settings();
  hv::Value page = settings.offlinePage();
  // When the settings carry no page, any stored blob is left untouched.
  if (page.isNull()) return;
  const std::string* base64 = page.asString();
  if (base64 && base64->empty()) {
    HVLOG_ERROR("Offline page Base64 string empty");
    return;
  }
  // A non-string page value leaves decoded empty and is reported as invalid Base64. This also
  // ensures base64 is non-null wherever it is used below.
  std::optional<hv::Data> decoded = base64 ? hv::crypto::base64Decode(*base64) : std::nullopt;
  if (!decoded) {
    HVLOG_ERROR("Invalid Base64 offline page data");
    return;
  }
  // The comparison hashes decoded page bytes on both sides, so two Base64 spellings of the same
  // page count as unchanged.
  std::optional<std::string> digest = sha256HexForData(decoded);
  std::optional<std::string> program = textOf(settings.programID());
  std::optional<std::string> environment = textOf(settings.environment());
  std::optional<std::string> language = textOf(settings.language());
  std::optional<std::string> path = offlineBlobFilePath(program, environment, language);

  // A missing or undecipherable blob is replaced. An equal hash skips the write, so an unchanged
  // page is not rewritten on each call.
  if (path && hv::files::exists(*path)) {
    hv::Error error;
    std::optional<hv::Data> stored = decryptOfflinePageForHash(*path, &error);
    if (!stored) {
      HVLOG_WARNING("Could not decrypt existing offline blob (will overwrite): {}", error.description);
    } else {
      std::optional<std::string> storedDigest = sha256HexForData(
          hv::crypto::base64Decode(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size())));
      if (storedDigest && digest && *storedDigest == *digest) {
        HVLOG_INFO("Offline page unchanged (hash match); skipping overwrite");
        return;
      }
      HVLOG_INFO("Offline page hash different, will overwrite existing blob");
    }
  } else {
    HVLOG_INFO("No existing offline blob found, creating new one");
  }

  hv::Error error;
  if (!ensureOfflineDirectoryExists(program, environment, language, &error)) {
    HVLOG_ERROR("Failed to create offline directory: {}", error.description);
    return;
  }
  if (encryptb64OfflinePage(*base64, program, environment, language, &error))
    HVLOG_INFO("Successfully saved encrypted offline page");
  else
    HVLOG_ERROR("Failed to save encrypted offline page: {}", error.description);
}

// ---- offline: give the page -------------------------------------------------------------------

std::optional<std::string> OfflinePage::handleNoInternet(const std::optional<std::string>& programID,
                                                         const std::optional<std::string>& environment,
                                                         const std::optional<std::string>& language) {
  HVLOG_INFO("Loading offline page with provided salt for program: {} environment: {} language: {}",
             programID.value_or("(null)"), environment.value_or("(null)"), language.value_or("(null)"));
  // The restoration timer starts before the blob lookup, and presentNoInternetAlertAndAbort stops
  // it again when no page exists.
  startInternetRestorationMonitor();

  std::optional<std::string> current = offlineBlobFilePath(programID, environment, language);
  bool hasCurrent = current && hv::files::exists(*current);
  HVLOG_INFO("hasCurrentBlob {}", hasCurrent ? 1 : 0);

  std::optional<std::string> fallback;
  bool hasFallback = false;
  // A fallback to ENU is looked for only when a language other than ENU was given.
  if (language && !language->empty() && *language != kDefaultLanguage) {
    fallback = offlineBlobFilePath(programID, environment, std::string(kDefaultLanguage));
    hasFallback = fallback && hv::files::exists(*fallback);
    HVLOG_INFO("hasFallbackBlob {}", hasFallback ? 1 : 0);
  }

  hv::Error error;
  // An existing blob wins even if it fails to decipher. In that case nullopt is returned without
  // trying the fallback or showing the alert.
  if (hasCurrent) return decryptOfflinePage(*current, &error);
  if (hasFallback) return decryptOfflinePage(*fallback, &error);
  HVLOG_INFO("NO offline page available, Alert is thrown");
  presentNoInternetAlertAndAbort();
  return std::nullopt;
}

void OfflinePage::presentNoInternetAlertAndAbort() {
  const hv::Bundle& bundle = hv::Bundle::main();
  std::string body = bundle.localizedString("No Internet Body");
  HVLOG_INFO("No Internet Body: {}", body);

  // Exit code 1 is recorded before the modal alert runs.
  ExitCode::init().setExitCode(1);
  // This run ends with 1 once the alert is up: a restored network must not bring the test
  // up behind an alert that still waits for its OK.
  stopInternetRestorationMonitor();

  // The page object supplies the description for exit code 1. When that description parses as
  // JSON, its exit callbacks are registered before the alert.
  std::shared_ptr<HVPage> js = HVPage::makeNew();
  std::string description = js ? js->exitDescriptionForCode(1) : std::string();
  if (!description.empty()) {
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(description);
    if (parsed.ok()) js->makeRegisterExitCallbacks(*parsed);
  }

  hv::Alert alert;
  alert.messageText = bundle.localizedString("No Internet");
  alert.informativeText = body;
  alert.addButton(bundle.localizedString("OK"));
  alert.runModal();

  // After the alert, the current run loop runs for kAbortDelay, and only then is the application
  // asked to terminate, with this passed along.
  hv::RunLoop::current().runFor(kAbortDelay);
  if (hv::Application* app = hv::Application::shared()) app->terminate(this);
}
