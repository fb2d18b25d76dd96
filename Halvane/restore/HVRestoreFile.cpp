#include "restore/HVRestoreFile.h"

#include <fmt/format.h>

#include <cerrno>

#include "hv/files.h"
#include "hv/paths.h"
#include "restore/HVLockdownSwitchTable.h"

namespace {

constexpr const char* kACAKeys[] = {"postLaunchScript", "language", "ApplicationVersion", "ApplicationName"};

struct KeyType {
  std::string_view key;
  HVRestoreValueType type;
};

// Keys written by the lockdown's own code (the rows carry theirs) and by the page services.
const KeyType kOtherKeys[] = {
    {"topLeftValue", HVRestoreValueType::Real},
    {"topRightValue", HVRestoreValueType::Real},
    {"bottomRightValue", HVRestoreValueType::Real},
    {"bottomLeftValue", HVRestoreValueType::Real},
    {"CGSIsSymbolicHotKeyEnabled", HVRestoreValueType::String},
    {"pbs", HVRestoreValueType::Dictionary},
    {"TouchBarPlistExisted", HVRestoreValueType::Boolean},
    {"PresentationModeGlobal", HVRestoreValueType::String},
    {"PresentationModeFnModes_functionKeys", HVRestoreValueType::Scalar},
    {"PresentationModeFnModes", HVRestoreValueType::Dictionary},
    {HVRestoreFile::kAbsentPreferencesKey, HVRestoreValueType::AbsentList},
    {HVRestoreFile::kACAPreferenceKey, HVRestoreValueType::ACAPreference},
};

bool isShortText(const hv::Value& value) {
  const std::string* text = value.asString();
  return text && text->size() <= HVRestoreFile::kMaxTextBytes && text->find('\0') == std::string::npos;
}

std::optional<HVAbsentPreference> absentPreferenceFrom(const hv::Value& item) {
  const hv::Dictionary* dict = item.asDictionary();
  if (!dict || !isShortText(dict->get("domain")) || !isShortText(dict->get("key"))) return std::nullopt;
  const hv::Value& currentHost = dict->get("currentHost");
  if (!currentHost.isNull() && !currentHost.isBool()) return std::nullopt;
  HVAbsentPreference preference{*dict->get("domain").asString(), *dict->get("key").asString(), currentHost.boolValue()};
  if (!HVLockdownWritesPreference(preference)) return std::nullopt;
  return preference;
}

// The entry as it may be used, or nullopt with the reason in `problem`.
std::optional<hv::Value> checkedEntry(std::string_view key, const hv::Value& value,
                                      std::vector<std::string>& problems) {
  const HVRestoreValueType* type = HVRestoreFile::typeOfKey(key);
  if (!type) {
    problems.push_back(fmt::format("Restore file: unknown key skipped ({} bytes)", key.size()));
    return std::nullopt;
  }
  bool ok = false;
  switch (*type) {
    case HVRestoreValueType::String: ok = isShortText(value); break;
    case HVRestoreValueType::Boolean: ok = value.isBool(); break;
    case HVRestoreValueType::Integer: ok = value.isInt(); break;
    case HVRestoreValueType::Real: ok = value.isInt() || value.isReal(); break;
    case HVRestoreValueType::Scalar: ok = isShortText(value) || value.isInt() || value.isReal(); break;
    case HVRestoreValueType::Dictionary: ok = value.isDictionary(); break;
    case HVRestoreValueType::ACAPreference: {
      const hv::Dictionary* dict = value.asDictionary();
      ok = dict != nullptr;
      for (const char* name : kACAKeys) ok = ok && (dict->get(name).isNull() || isShortText(dict->get(name)));
      break;
    }
    case HVRestoreValueType::AbsentList: {
      const hv::Array* items = value.asArray();
      if (!items) break;
      hv::Array kept;
      for (const hv::Value& item : *items) {
        if (auto preference = absentPreferenceFrom(item)) {
          kept.push_back(HVRestoreFile::absentPreferenceValue(*preference));
        } else {
          problems.push_back("Restore file: absent-preference item skipped");
        }
      }
      return hv::Value(std::move(kept));
    }
  }
  if (!ok) {
    problems.push_back(fmt::format("Restore file: entry {} skipped: wrong type or too large", key));
    return std::nullopt;
  }
  return value;
}

// A temporary file beside `path`, synced and renamed over it, then the folder synced: the
// file holds the old or the whole new content, also after a power cut.
hv::Status writeDurably(const std::string& path, std::string_view bytes, mode_t mode) {
  hv::files::WriteOptions options;
  options.mode = mode;
  if (hv::Status written = hv::files::writeFile(path, bytes, options); !written) return written;
  return hv::files::syncDirectory(hv::files::parentOf(path));
}

hv::Status writeDurably(const std::string& path, const hv::Data& bytes, mode_t mode) {
  return writeDurably(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

}  // namespace

std::string HVRestoreFile::path() { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/restoreFile.plist"); }

std::string HVRestoreFile::hotKeysBackupPath() {
  return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/com.apple.symbolichotkeys.plist");
}

std::string HVRestoreFile::userHotKeysPath() {
  return hv::Paths::join(hv::Paths::preferences(), "com.apple.symbolichotkeys.plist");
}

const HVRestoreValueType* HVRestoreFile::typeOfKey(std::string_view key) {
  if (const HVPreferenceSwitch* row = HVPreferenceSwitchForRestoreKey(key)) return &row->valueType;
  for (const KeyType& other : kOtherKeys)
    if (other.key == key) return &other.type;
  return nullptr;
}

HVRestoreFile::Contents HVRestoreFile::read(const std::string& path) {
  Contents contents;
  if (!hv::files::existsNoFollow(path)) return contents;
  contents.present = true;
  if (!hv::files::isRegularFile(path)) {
    contents.problems.push_back("Restore file refused: not a regular file");
    return contents;
  }
  hv::Result<hv::Data> bytes = hv::files::readFile(path, kMaxFileBytes);
  if (!bytes.ok()) {
    contents.problems.push_back("Restore file refused: " + bytes.error().description);
    return contents;
  }
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  if (!value.ok() || !value->asDictionary()) {
    contents.problems.push_back("Restore file refused: not a property-list dictionary");
    return contents;
  }
  contents.readable = true;
  for (const auto& [key, entry] : *value->asDictionary())
    if (std::optional<hv::Value> checked = checkedEntry(key, entry, contents.problems))
      contents.entries.set(key, std::move(*checked));
  return contents;
}

hv::Status HVRestoreFile::write(const hv::Dictionary& entries, const std::string& path) {
  const std::string folder = hv::files::parentOf(path);
  if (!hv::files::isDirectory(folder))
    if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made) return made;
  return writeDurably(path, hv::Value(entries).toXMLPropertyList(), 0600);
}

hv::Status HVRestoreFile::backUpHotKeys() {
  const std::string backup = hotKeysBackupPath();
  if (hv::files::existsNoFollow(backup)) return hv::files::posixError(EEXIST, "copy", backup);
  const std::string folder = hv::files::parentOf(backup);
  if (!hv::files::isDirectory(folder))
    if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made) return made;
  const std::string userFile = userHotKeysPath();
  if (!hv::files::isRegularFile(userFile)) return hv::files::posixError(EINVAL, "copy (not a regular file)", userFile);
  hv::Result<hv::Data> bytes = hv::files::readFile(userFile, hv::files::kMaxPropertyListBytes);
  if (!bytes.ok()) return bytes.error();
  return writeDurably(backup, *bytes, 0600);
}

hv::Status HVRestoreFile::putBackHotKeys() {
  const std::string backup = hotKeysBackupPath();
  // A link in the private folder must not pull another file into the preferences.
  if (!hv::files::isRegularFile(backup))
    return hv::files::posixError(hv::files::existsNoFollow(backup) ? ELOOP : ENOENT, "copy (not a regular file)",
                                 backup);
  hv::Result<hv::Data> bytes = hv::files::readFile(backup, hv::files::kMaxPropertyListBytes);
  if (!bytes.ok()) return bytes.error();
  hv::Result<hv::Value> parsed = hv::Value::fromPropertyList(*bytes);
  if (!parsed.ok() || !parsed->isDictionary())
    return hv::Error{hv::files::kPosixErrorDomain, EILSEQ,
                     fmt::format("copy {}: not a readable property list ({} bytes): kept for a person to look at",
                                 backup, bytes->size())};
  const std::string userFile = userHotKeysPath();
  // A file never changed (its start stopped before) needs no write.
  if (hv::files::isRegularFile(userFile))
    if (hv::Result<hv::Data> current = hv::files::readFile(userFile, hv::files::kMaxPropertyListBytes);
        current.ok() && *current == *bytes)
      return hv::Status();
  return writeDurably(userFile, *bytes, 0644);
}

std::vector<HVAbsentPreference> HVRestoreFile::absentPreferences(const hv::Dictionary& entries) {
  std::vector<HVAbsentPreference> preferences;
  if (const hv::Array* items = entries.get(kAbsentPreferencesKey).asArray())
    for (const hv::Value& item : *items)
      if (auto preference = absentPreferenceFrom(item)) preferences.push_back(*preference);
  return preferences;
}

hv::Value HVRestoreFile::absentPreferenceValue(const HVAbsentPreference& preference) {
  return hv::Value(hv::Dictionary{{"domain", hv::Value(preference.domain)},
                                  {"key", hv::Value(preference.key)},
                                  {"currentHost", hv::Value(preference.currentHost)}});
}

hv::Dictionary HVRestoreFile::remainder(const hv::Dictionary& entries, const std::set<std::string, std::less<>>& keys,
                                        const std::vector<HVAbsentPreference>& absent) {
  hv::Dictionary left;
  for (const auto& [key, value] : entries)
    if (keys.count(key)) left.set(key, value);
  if (!absent.empty()) {
    hv::Array items;
    for (const HVAbsentPreference& preference : absent) items.push_back(absentPreferenceValue(preference));
    left.set(std::string(kAbsentPreferencesKey), hv::Value(std::move(items)));
  }
  return left;
}
