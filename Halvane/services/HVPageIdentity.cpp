/*
 * Reads and sets the page's identity values. Institution, institution code, candidate, language
 * and program go to the settings store, and some also go to the service client. Each setter
 * returns early when the settings already hold that exact string, so the GUID attribute is
 * rewritten and the client is told only on a real change. Tokens hash the page's value with a
 * 32-unit key, and each object counts its requests. Extended attributes and random strings are
 * handled by static helpers used on the way.
 */
#include "services/HVPageIdentity.h"

#include <cerrno>
#include <cstring>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/files.h"
#include "hv/system_log.h"
#include "hv/utf8.h"
#include "services/HVSharedValuesService.h"
#include "services/ServiceText.h"

namespace {

// Upper bound on the bytes read back from an extended attribute.
constexpr size_t kMaxAttributeBytes = 32768;
constexpr int32_t kTokenKeyLength = 32;
// A page value shorter than 10 or longer than 32 UTF-16 units is replaced by random text before
// hashing.
constexpr size_t kMinTokenValue = 10;
constexpr size_t kMaxTokenValue = 32;
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A current value equals only when it is that string: an absent one never does.
bool sameText(const hv::Value& current, const std::string& value) {
  const std::string* text = current.asString();
  return text && *text == value;
}

// A token value's length as the page counts it: UTF-16 units of the UTF-8 text, one per
// character, two beyond the basic plane.
size_t tokenValueLength(const std::string& text) {
  // Continuation bytes (10xxxxxx) are skipped, and 4-byte lead bytes (11110xxx) count twice; "é"
  // gives 1 and a 4-byte emoji gives 2.
  size_t units = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) units += (c >> 3) == 0x1E ? 2 : 1;
  return units;
}

// A readable type name, used only in the unsupported-type log line of `setValue`.
const char* kindName(const hv::Value& value) {
  switch (value.type()) {
    case hv::Value::Type::Null: return "null";
    case hv::Value::Type::Bool: return "boolean";
    case hv::Value::Type::Int:
    case hv::Value::Type::Real: return "number";
    case hv::Value::Type::Date: return "date";
    case hv::Value::Type::Array: return "array";
    case hv::Value::Type::Dictionary: return "dictionary";
    default: return "value";
  }
}

}  // namespace

std::optional<std::string> HVPageIdentity::getGUID() const {
  std::optional<hv::Data> bytes = getDataValueForName(kGUIDAttribute, hv::Bundle::main().bundlePath());
  // An absent attribute and bytes that are not valid UTF-8 both come back as nothing.
  if (!bytes || !hv::isValidUtf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void HVPageIdentity::setGUID(const std::string& guid) {
  // Only a successful write is logged; `setValue` logs failures itself.
  if (setValue(hv::Value(guid), kGUIDAttribute, hv::Bundle::main().bundlePath()))
    HVLOG_INFO("GUID Value set successfully");
}

void HVPageIdentity::setResultID(const std::string& resultId) {
  HVLOG_INFO("setResultID called");
  resultId_ = resultId;
  // The value is always stored, but the flag and the clipboard clearing happen only under delayed
  // advanced security checks.
  if (HVSettings::settings().delayAdvancedSecurityChecks()) {
    setResultIdCalled_ = true;
    if (clearPasteBoard_) clearPasteBoard_();
  }
}

void HVPageIdentity::setInstitutionId(const std::string& institution) {
  HVSettings& settings = HVSettings::settings();
  if (sameText(settings.institution(), institution)) return;
  settings.setInstitution(hv::Value(institution));
  // The GUID is rebuilt from the settings after the change and written to the bundle's attribute.
  setGUID(settings.GUIDString());
}

void HVPageIdentity::setInstitutionCode(const std::string& code) {
  HVSettings& settings = HVSettings::settings();
  if (sameText(settings.institutionCode(), code)) return;
  settings.setInstitutionCode(hv::Value(code));
  // The service client is told only when the code actually changed.
  HVServiceInterface::sharedInstance().setInstitutionCode(code);
}

void HVPageIdentity::setCandidateID(const std::string& candidate) {
  // An empty candidate is stored as "0", so setting "" and then "0" changes nothing the second
  // time.
  std::string value = candidate.empty() ? "0" : candidate;
  HVSettings& settings = HVSettings::settings();
  if (sameText(settings.candidate(), value)) return;
  settings.setCandidate(hv::Value(value));
  setGUID(settings.GUIDString());
}

std::string HVPageIdentity::getCandidateID() const { return HVSettings::settings().candidate().description(); }

std::string HVPageIdentity::getLanguageCode() const { return HVSettings::settings().language().description(); }

void HVPageIdentity::setLanguage(const std::string& language) {
  HVSettings& settings = HVSettings::settings();
  if (sameText(settings.language(), language)) return;
  // The service client is updated before the settings store.
  HVServiceInterface::sharedInstance().setLanguage(language);
  settings.setLanguage(hv::Value(language));
}

std::string HVPageIdentity::getProgramID() const {
  HVLOG_INFO("GetProgramID called..");
  return HVSettings::settings().programID().description();
}

void HVPageIdentity::setProgramId(const hv::Value& program) {
  // A non-string program value is stored as its description.
  std::string text = program.asString() ? *program.asString() : program.description();
  HVSettings& settings = HVSettings::settings();
  if (sameText(settings.programID(), text)) return;
  HVServiceInterface::sharedInstance().setProgram(text);
  settings.setProgramID(hv::Value(text));
}

void HVPageIdentity::setConfiguration(const std::string& program, const std::string& institutionCode,
                                      std::function<void()> done) {
  // Empty arguments leave the current program and institution code as they are.
  if (!program.empty()) setProgramId(hv::Value(program));
  if (!institutionCode.empty()) setInstitutionCode(institutionCode);
  // The page object may be gone when `done` runs.
  HVSettings::resetSettingsInBackground(std::move(done));
}

void HVPageIdentity::getMessages(std::function<void()> done) {
  // The messages are in place when `done` runs; the page object may be gone by then.
  HVServiceInterface::sharedInstance().getConfigurationInBackground(
      [done = std::move(done)](std::optional<hv::Dictionary> configuration) {
        const hv::Value* messages = configuration ? configuration->find("DisplayMessages") : nullptr;
        // Missing or non-dictionary messages replace the stored ones with an empty dictionary, and
        // a failed fetch does the same.
        HVSettings::settings().setDisplayMessages(messages && messages->asDictionary() ? *messages
                                                                                       : hv::Value(hv::Dictionary()));
        if (done) done();
      });
}

void HVPageIdentity::setLanguageTextKey(const std::string& key, const std::string& text) {
  HVDisplayableTextMessages::sharedTextMessages().setMessage(text, key);
  HVLOG_INFO("SetLanguageText called for key:'{}': {} bytes", key, text.size());
}

std::string HVPageIdentity::customLanguageTextForKey(const std::string& key, const std::string& defaultValue) const {
  HVDisplayableTextMessages& catalogue = HVDisplayableTextMessages::sharedTextMessages();
  // Only a custom message overrides the default; a key without one gets `defaultValue`.
  if (!catalogue.hasCustomMessageForKey(key)) return defaultValue;
  return catalogue.messageForKey(key).value_or(defaultValue);
}

std::optional<std::string> HVPageIdentity::getToken(const hv::Value& pageValue) {
  // Every call counts, including refused ones, so the eleventh call and all later calls return
  // nothing.
  ++getTokenCount_;
  std::optional<std::string> configured = servicetext::textOf(HVSettings::settings().getPrivateKey());
  // The configured private key is cut to its first 32 UTF-16 units; without one, the key is 32
  // random characters.
  std::string key = configured ? HVSharedValuesService::prefixInUTF16Units(*configured, kTokenKeyLength)
                               : randomStringWithLength(kTokenKeyLength);
  if (getTokenCount_ > kMaxTokens) return std::nullopt;
  // A string is used as is, null becomes "", and any other value becomes its description.
  std::string value = pageValue.asString() ? *pageValue.asString()
                      : pageValue.isNull() ? std::string()
                                           : pageValue.description();
  size_t length = tokenValueLength(value);
  // For example, "abc" has 3 units, so it is replaced by 32 random characters and the token cannot
  // be reproduced.
  if (length < kMinTokenValue || length > kMaxTokenValue) value = randomStringWithLength(kTokenKeyLength);
  // The hash is taken over the value followed by the key.
  return nb::sha256WithoutSalt(value + key);
}

bool HVPageIdentity::setValue(const hv::Value& value, const std::string& name, const std::string& path) {
  hv::Data bytes;
  // String values are stored as their UTF-8 bytes and data values as they are; any other kind is
  // refused.
  if (const std::string* text = value.asString()) {
    bytes.assign(text->begin(), text->end());
  } else if (const hv::Data* data = value.asData()) {
    bytes = *data;
  } else {
    hv::SystemLog::log("{}.. unsupported data type, {}", "setValue", kindName(value));
    return false;
  }
  if (hv::Status set = hv::files::setXattr(path, name, bytes); !set) {
    hv::SystemLog::log("{}.. failed to setxattr({}), error={}, {}", "setValue", path, -1,
                       std::strerror(static_cast<int>(set.error().code)));
    return false;
  }
  return true;
}

std::optional<hv::Data> HVPageIdentity::getDataValueForName(const std::string& name, const std::string& path) {
  // An absent attribute or one over the byte limit gives nothing.
  hv::Result<hv::Data> value = hv::files::getXattr(path, name, kMaxAttributeBytes);
  if (!value) return std::nullopt;
  return *value;
}

std::string HVPageIdentity::randomStringWithLength(int32_t count) {
  std::string out;
  if (count <= 0) return out;
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so
  // every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kTokenAlphabet.size();
  // With the 62 characters of the alphabet, 256 % 62 is 8, so the limit is 248 and bytes 248 to
  // 255 are drawn again.
  while (out.size() < static_cast<size_t>(count)) {
    // Each round draws twice the count of bytes to cover rejected ones; a failed draw ends the
    // loop and returns a shorter string.
    std::optional<hv::Data> bytes = hv::crypto::randomBytes(static_cast<size_t>(count) * 2);
    if (!bytes) break;
    for (uint8_t b : *bytes) {
      if (b >= kLimit) continue;
      out += kTokenAlphabet[b % kTokenAlphabet.size()];
      if (out.size() == static_cast<size_t>(count)) break;
    }
  }
  return out;
}
