/*
 * Reads, checks and writes the restore file that lets a stop or the monitor put back what the
 * lockdown changed, and keeps the hot-keys backup and the records of empty preference files beside
 * it. `read` parses the file, checks each entry against its key's type (a switch row's or one of
 * `kOtherKeys`) and sorts it into `entries` or `refused`, so one bad entry never stops the others
 * from being restored. The writes of the restore file, the hot-keys backup and empty preference
 * files all go through `writeDurably`. The hot keys flow through `readUserHotKeys`, then
 * `backUpHotKeys` and `hotKeysBackupEntry` at the start, and `putBackHotKeys` at the stop.
 * `remainder` builds what must stay in the file after a partial restore.
 */
#include "restore/HVRestoreFile.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hv/crypto.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/user_defaults.h"
#include "restore/HVLockdownSwitchTable.h"

namespace {

// Only these names are checked inside an ACAPreference entry: each must be missing or short text;
// other names in that dictionary pass unchecked.
constexpr const char* kACAKeys[] = {"postLaunchScript", "language", "ApplicationVersion", "ApplicationName"};
// In the hot keys' backup entry: the user's file was a link to no file.
constexpr const char* kLinkLeadsNowhereKey = "linkLeadsNowhere";

// A restore key and the type its entry must have to be used.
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
    {HVRestoreFile::kEmptyPreferenceFilesKey, HVRestoreValueType::EmptyFileList},
    {HVRestoreFile::kHotKeysBackupKey, HVRestoreValueType::Dictionary},
    {HVRestoreFile::kACAPreferenceKey, HVRestoreValueType::ACAPreference},
};

// False for anything that is not a string, and for a string longer than kMaxTextBytes or holding a
// NUL byte.
bool isShortText(const hv::Value& value) {
  const std::string* text = value.asString();
  return text && text->size() <= HVRestoreFile::kMaxTextBytes && text->find('\0') == std::string::npos;
}

// Both texts must be short, and currentHost may be missing or boolean; any other type refuses the
// item.
std::optional<HVAbsentPreference> absentPreferenceFrom(const hv::Value& item) {
  const hv::Dictionary* dict = item.asDictionary();
  if (!dict || !isShortText(dict->get("domain")) || !isShortText(dict->get("key"))) return std::nullopt;
  const hv::Value& currentHost = dict->get("currentHost");
  if (!currentHost.isNull() && !currentHost.isBool()) return std::nullopt;
  HVAbsentPreference preference{*dict->get("domain").asString(), *dict->get("key").asString(), currentHost.boolValue()};
  // The item must name a preference the lockdown itself writes, so the list can never make a stop
  // delete any other preference.
  if (!HVLockdownWritesPreference(preference)) return std::nullopt;
  return preference;
}

// Needs a short domain text, data bytes and an integer mode; a missing or non-boolean-typed
// currentHost is handled as in absentPreferenceFrom.
std::optional<HVEmptyPreferenceFile> emptyPreferenceFileFrom(const hv::Value& item) {
  const hv::Dictionary* dict = item.asDictionary();
  if (!dict || !isShortText(dict->get("domain")) || !dict->get("bytes").isData() || !dict->get("mode").isInt())
    return std::nullopt;
  const hv::Value& currentHost = dict->get("currentHost");
  if (!currentHost.isNull() && !currentHost.isBool()) return std::nullopt;
  HVEmptyPreferenceFile file{*dict->get("domain").asString(), currentHost.boolValue(), *dict->get("bytes").asData(),
                             static_cast<mode_t>(dict->get("mode").intValue())};
  // The range check uses the stored integer, not the cast: 0644 (420) passes, while 07777 (4095)
  // or -1 is refused even though the cast would fit mode_t.
  if (file.bytes.size() > HVRestoreFile::kMaxEmptyFileBytes || dict->get("mode").intValue() < 0 ||
      dict->get("mode").intValue() > 0777 || !HVLockdownWritesDomain(file.domain, file.currentHost))
    return std::nullopt;
  return file;
}

// Writes the same four keys emptyPreferenceFileFrom reads back, the mode as a 64-bit integer.
hv::Value emptyPreferenceFileValue(const HVEmptyPreferenceFile& file) {
  return hv::Value(hv::Dictionary{{"domain", hv::Value(file.domain)},
                                  {"currentHost", hv::Value(file.currentHost)},
                                  {"bytes", hv::Value(file.bytes)},
                                  {"mode", hv::Value(static_cast<int64_t>(file.mode))}});
}

// Whether the desktop reads no value from these bytes.
bool holdsNoValue(const hv::Data& bytes) {
  // An unparsable file, a top level that is not a dictionary, and an empty dictionary all count as
  // holding no value.
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(bytes);
  return !value.ok() || !value->asDictionary() || value->asDictionary()->empty();
}

// Whether the entry's value may stand for a preference that had none (the lockdown then
// lists it as absent).
bool mayBeRecordedAbsent(std::string_view key) {
  // A DeleteWhenMarked row records its "Remove" marker instead, so only the other rows and the
  // four corner values may stand for a missing preference.
  if (const HVPreferenceSwitch* row = HVPreferenceSwitchForRestoreKey(key))
    return row->restoreRule != HVSwitchRestore::DeleteWhenMarked;
  for (std::string_view corner : {"topLeftValue", "topRightValue", "bottomRightValue", "bottomLeftValue"})
    if (key == corner) return true;
  return false;
}

// The entry as it may be used, or nullopt with the reason in `problem`.
std::optional<hv::Value> checkedEntry(std::string_view key, const hv::Value& value,
                                      std::vector<std::string>& problems) {
  // An unknown key's text is not logged, only its length.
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
    // An integer passes as a real, so a corner value stored as 0 is still used.
    case HVRestoreValueType::Real: ok = value.isInt() || value.isReal(); break;
    case HVRestoreValueType::Scalar: ok = isShortText(value) || value.isInt() || value.isReal(); break;
    case HVRestoreValueType::Dictionary: ok = value.isDictionary(); break;
    // When the value is not a dictionary, ok is false and the && stops dict->get from being
    // reached on a null pointer.
    case HVRestoreValueType::ACAPreference: {
      const hv::Dictionary* dict = value.asDictionary();
      ok = dict != nullptr;
      for (const char* name : kACAKeys) ok = ok && (dict->get(name).isNull() || isShortText(dict->get(name)));
      break;
    }
    case HVRestoreValueType::AbsentList: {
      // All or nothing: a list missing an item cannot tell which values were unset.
      const hv::Array* items = value.asArray();
      // The loop stops at the first bad item, and the whole list is then refused.
      ok = items != nullptr;
      for (size_t i = 0; ok && i < items->size(); ++i) ok = absentPreferenceFrom((*items)[i]).has_value();
      break;
    }
    // All or nothing as for the absent list: one bad file record refuses the whole list.
    case HVRestoreValueType::EmptyFileList: {
      const hv::Array* items = value.asArray();
      ok = items != nullptr;
      for (size_t i = 0; ok && i < items->size(); ++i) ok = emptyPreferenceFileFrom((*items)[i]).has_value();
      break;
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
hv::Status writeDurably(const std::string& path, std::string_view bytes, const hv::files::WriteOptions& options) {
  // The options carry mode, owner and group; a failed write returns before the folder is synced.
  if (hv::Status written = hv::files::writeFile(path, bytes, options); !written) return written;
  return hv::files::syncDirectory(hv::files::parentOf(path));
}

// Lets the data overload share the text one by viewing the bytes as characters.
hv::Status writeDurably(const std::string& path, const hv::Data& bytes, const hv::files::WriteOptions& options) {
  return writeDurably(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

}  // namespace

// The restore file lives in the application-support folder, beside the hot-keys backup.
std::string HVRestoreFile::path() { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/restoreFile.plist"); }

std::string HVRestoreFile::hotKeysBackupPath() {
  return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/com.apple.symbolichotkeys.plist");
}

std::string HVRestoreFile::userHotKeysPath() {
  return hv::Paths::join(hv::Paths::preferences(), "com.apple.symbolichotkeys.plist");
}

// A row's restore key wins over kOtherKeys; nullptr marks a key that checkedEntry skips as
// unknown.
const HVRestoreValueType* HVRestoreFile::typeOfKey(std::string_view key) {
  if (const HVPreferenceSwitch* row = HVPreferenceSwitchForRestoreKey(key)) return &row->valueType;
  for (const KeyType& other : kOtherKeys)
    if (other.key == key) return &other.type;
  return nullptr;
}

// `present` is set as soon as something is at the path, `readable` only once the whole file parses
// as a dictionary; each refusal adds a line to `problems`.
HVRestoreFile::Contents HVRestoreFile::read(const std::string& path) {
  Contents contents;
  if (!hv::files::existsNoFollow(path)) return contents;
  contents.present = true;
  if (!hv::files::isRegularFile(path)) {
    contents.problems.push_back("Restore file refused: not a regular file");
    return contents;
  }
  // The read is capped at kMaxFileBytes.
  hv::Result<hv::Data> bytes = hv::files::readFile(path, kMaxFileBytes);
  if (!bytes.ok()) {
    contents.problems.push_back("Restore file refused: " + bytes.error().description);
    return contents;
  }
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  if (!value.ok() || !value->asDictionary()) {
    contents.problems.push_back("Restore file refused: not a property-list dictionary" +
                                (value.ok() ? std::string() : " (" + value.error().description + ")"));
    return contents;
  }
  contents.readable = true;
  // Each entry lands in exactly one of `entries` and `refused`, so `whole` can join them without
  // clashes.
  for (const auto& [key, entry] : *value->asDictionary()) {
    if (std::optional<hv::Value> checked = checkedEntry(key, entry, contents.problems))
      contents.entries.set(key, std::move(*checked));
    else
      contents.refused.set(key, entry);
  }
  // Without a usable absent list a recorded value cannot be told from one that stood for no
  // preference, so such entries move to `refused`; for example, topLeftValue is held back while a
  // DeleteWhenMarked row's entry stays usable.
  if (contents.refused.contains(kAbsentPreferencesKey)) {
    for (const std::string& key : contents.entries.keys()) {
      if (!mayBeRecordedAbsent(key)) continue;
      contents.problems.push_back(fmt::format("Restore file: entry {} held back with the absent-preference list", key));
      contents.refused.set(key, *contents.entries.find(key));
      contents.entries.remove(key);
    }
  }
  return contents;
}

// Joins both parts again, so the file can be rewritten without losing refused entries.
hv::Dictionary HVRestoreFile::Contents::whole() const {
  hv::Dictionary all = entries;
  for (const auto& [key, value] : refused) all.set(key, value);
  return all;
}

// Missing folders are made with their parents at 0700; the file is written as an XML property list
// at 0600.
hv::Status HVRestoreFile::write(const hv::Dictionary& entries, const std::string& path) {
  const std::string folder = hv::files::parentOf(path);
  if (!hv::files::isDirectory(folder))
    if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made) return made;
  return writeDurably(path, hv::Value(entries).toXMLPropertyList(), {.mode = 0600});
}

// Scans the preferences folder, its ByHost folder and the restore file's folder; a folder whose
// scan fails adds nothing, and the removed names are returned.
std::vector<std::string> HVRestoreFile::removeWriteLeftovers(const std::string& path) {
  const std::string preferences = hv::Paths::preferences();
  std::vector<std::string> removed;
  for (const std::string& folder : {preferences, hv::Paths::join(preferences, "ByHost"), hv::files::parentOf(path)})
    // A folder not made yet has none.
    if (hv::Result<std::vector<std::string>> names = hv::files::removeTemporaryLeftovers(folder); names.ok())
      removed.insert(removed.end(), names->begin(), names->end());
  return removed;
}

hv::Result<HVRestoreFile::HotKeysCopy> HVRestoreFile::readUserHotKeys() {
  const std::string userFile = userHotKeysPath();
  HotKeysCopy copy;
  // The first lookup does not follow a link, so a link at the user's path is seen and its text
  // kept.
  hv::Result<hv::files::FileAttributes> own = hv::files::attributes(userFile, false);
  if (!own.ok()) return own.error();
  if (own->type == hv::files::FileType::Symlink) {
    char text[4096];
    const ssize_t length = ::readlink(userFile.c_str(), text, sizeof text);
    // An empty link text, or one that fills the whole buffer and may have been cut, is refused.
    if (length < 0 || static_cast<size_t>(length) >= sizeof text || length == 0)
      return hv::files::posixError(length < 0 ? errno : ENAMETOOLONG, "read link", userFile);
    copy.link.assign(text, static_cast<size_t>(length));
  }
  // The second lookup follows the link to the file whose bytes are copied.
  hv::Result<hv::files::FileAttributes> target = hv::files::attributes(userFile, true);
  // ENOENT, ENOTDIR or ELOOP through a link mean its target cannot be reached; the copy then holds
  // only the link text, no bytes, and -1 for owner and group.
  if (!target.ok() && !copy.link.empty() &&
      (hv::files::hasErrno(target.error(), ENOENT) || hv::files::hasErrno(target.error(), ENOTDIR) ||
       hv::files::hasErrno(target.error(), ELOOP))) {
    // The user's link to no file: it comes back as that link, and nothing is made at its end.
    copy.linkLeadsNowhere = true;
    copy.owner = static_cast<uid_t>(-1);
    copy.group = static_cast<gid_t>(-1);
    return copy;
  }
  if (!target.ok()) return target.error();
  // A directory or other non-regular target is refused with EINVAL.
  if (target->type != hv::files::FileType::Regular)
    return hv::files::posixError(EINVAL, "copy (not a regular file)", userFile);
  hv::Result<hv::Data> bytes = hv::files::readFile(userFile, hv::files::kMaxPropertyListBytes);
  if (!bytes.ok()) return bytes.error();
  copy.bytes = std::move(*bytes);
  // Only permission bits are kept: a mode of 0100644 becomes 0644.
  copy.mode = target->mode & 0777;
  copy.owner = target->ownerId;
  copy.group = target->groupId;
  return copy;
}

// The digest covers the copied bytes (empty for a link to no file); the link text and the marker
// are added only when set.
hv::Value HVRestoreFile::hotKeysBackupEntry(const HotKeysCopy& copy) {
  hv::Dictionary entry{{"sha256", hv::Value(hv::crypto::toHex(hv::crypto::sha256(copy.bytes)))}};
  if (!copy.link.empty()) entry.set("link", hv::Value(copy.link));
  if (copy.linkLeadsNowhere) entry.set(kLinkLeadsNowhereKey, hv::Value(true));
  return hv::Value(std::move(entry));
}

// An existing backup is never overwritten: a second start fails with EEXIST and keeps the first
// copy, taken before anything changed.
hv::Status HVRestoreFile::backUpHotKeys(const HotKeysCopy& copy) {
  const std::string backup = hotKeysBackupPath();
  if (hv::files::existsNoFollow(backup)) return hv::files::posixError(EEXIST, "copy", backup);
  const std::string folder = hv::files::parentOf(backup);
  if (!hv::files::isDirectory(folder))
    if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made) return made;
  // The backup keeps the user file's mode, owner and group, so putBackHotKeys can write them back.
  return writeDurably(backup, copy.bytes, {.mode = copy.mode, .owner = copy.owner, .group = copy.group});
}

namespace {

// The file a link's text names, a relative one from the folder holding the link.
std::string linkTarget(const std::string& link, const std::string& text) {
  // The text must not be empty, since front() is read; putBackHotKeys drops empty links before
  // calling. A text "x.plist" for a link in the preferences folder names that folder's x.plist.
  return text.front() == '/' ? text : hv::Paths::join(hv::files::parentOf(link), text);
}

// Makes `path` the link `text` again, by rename: the path is never missing on the way.
hv::Status putBackLink(const std::string& path, const std::string& text) {
  // A path that already is a link with this exact text is left alone and counts as done.
  char current[4096];
  const ssize_t length = ::readlink(path.c_str(), current, sizeof current);
  if (length >= 0 && std::string_view(current, static_cast<size_t>(length)) == text) return hv::Status();
  const std::string folder = hv::files::parentOf(path);
  // Each attempt uses a fresh temporary name; EEXIST only means that name is taken, so another is
  // tried, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = hv::Paths::join(folder, hv::files::temporaryNameFor(hv::files::nameOf(path)));
    if (::symlink(text.c_str(), temporary.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return hv::files::posixError(errno, "link", path);
    }
    // Rename replaces the path in one step; when it fails, the temporary link is removed and the
    // rename's errno reported.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return hv::files::posixError(error, "link", path);
    }
    return hv::files::syncDirectory(folder);
  }
  return hv::files::posixError(EEXIST, "link", path);
}

}  // namespace

// Put back from the private backup, which must be a regular file: ELOOP when something else is
// there, ENOENT when nothing is.
hv::Status HVRestoreFile::putBackHotKeys(const hv::Value* entry) {
  const std::string backup = hotKeysBackupPath();
  // A link in the private folder must not pull another file into the preferences.
  if (!hv::files::isRegularFile(backup))
    return hv::files::posixError(hv::files::existsNoFollow(backup) ? ELOOP : ENOENT, "copy (not a regular file)",
                                 backup);
  hv::Result<hv::files::FileAttributes> kept = hv::files::attributes(backup, false);
  if (!kept.ok()) return kept.error();
  hv::Result<hv::Data> bytes = hv::files::readFile(backup, hv::files::kMaxPropertyListBytes);
  if (!bytes.ok()) return bytes.error();
  const hv::Dictionary* record = entry ? entry->asDictionary() : nullptr;
  const std::string* digest = record ? record->get("sha256").asString() : nullptr;
  // With a recorded digest the bytes must match it exactly; without a record they must at least
  // parse as a property-list dictionary. Either failure returns EILSEQ and leaves the backup where
  // it is.
  if (digest) {
    if (*digest != hv::crypto::toHex(hv::crypto::sha256(*bytes)))
      return hv::Error{hv::files::kPosixErrorDomain, EILSEQ,
                       fmt::format("copy {}: not the bytes its record names ({} bytes): kept for a person to look at",
                                   backup, bytes->size())};
  } else if (hv::Result<hv::Value> parsed = hv::Value::fromPropertyList(*bytes);
             !parsed.ok() || !parsed->isDictionary()) {
    return hv::Error{hv::files::kPosixErrorDomain, EILSEQ,
                     fmt::format("copy {}: not a readable property list ({} bytes): kept for a person to look at",
                                 backup, bytes->size())};
  }
  const std::string userFile = userHotKeysPath();
  const std::string* link = record ? record->get("link").asString() : nullptr;
  // A link text that is empty or holds a NUL byte is ignored, and the bytes go to the user's path
  // itself.
  if (link && (link->empty() || link->find('\0') != std::string::npos)) link = nullptr;
  // A link that led to no file comes back alone: no bytes are put at its end.
  if (link && record->get(kLinkLeadsNowhereKey).boolValue()) return putBackLink(userFile, *link);
  // The bytes go where the user's file keeps them: the link's target when it was a link.
  const std::string written = link ? linkTarget(userFile, *link) : userFile;
  // A file never changed (its start stopped before) needs no write.
  bool same = false;
  // Bytes equal to what is already there are not rewritten.
  if (hv::files::isRegularFile(written))
    if (hv::Result<hv::Data> current = hv::files::readFile(written, hv::files::kMaxPropertyListBytes);
        current.ok() && *current == *bytes)
      same = true;
  // The write takes the backup's mode, owner and group, which backUpHotKeys copied from the user's
  // file.
  if (!same)
    if (hv::Status put =
            writeDurably(written, *bytes, {.mode = kept->mode, .owner = kept->ownerId, .group = kept->groupId});
        !put)
      return put;
  // The link is made only after its target holds the bytes, so it never points at a file missing
  // its content.
  return link ? putBackLink(userFile, *link) : hv::Status();
}

// Unlike checkedEntry, this drops bad items one by one and keeps the rest; a missing or non-list
// entry gives an empty list.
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

// A linear search over the list as absentPreferences reads it, comparing domain, key and
// currentHost through ==.
bool HVRestoreFile::recordedAbsent(const hv::Dictionary& entries, const HVAbsentPreference& preference) {
  for (const HVAbsentPreference& listed : absentPreferences(entries))
    if (listed == preference) return true;
  return false;
}

// Items already listed are kept, though bad ones are dropped by emptyPreferenceFiles; a domain
// that is listed is not looked at again.
void HVRestoreFile::recordEmptyPreferenceFiles(hv::Dictionary& entries) {
  std::vector<HVEmptyPreferenceFile> files = emptyPreferenceFiles(entries);
  for (const HVPreferenceDomain& domain : HVLockdownDomains()) {
    if (std::any_of(files.begin(), files.end(), [&](const HVEmptyPreferenceFile& listed) {
          return listed.domain == domain.domain && listed.currentHost == domain.currentHost;
        }))
      continue;
    const std::string path = hv::preferenceFilePath(domain.domain, domain.currentHost);
    hv::Result<hv::files::FileAttributes> own = hv::files::attributes(path, false);
    // The lookup does not follow a link, so only a regular file is recorded, and its size is
    // checked before any read.
    if (!own.ok() || own->type != hv::files::FileType::Regular || own->size > kMaxEmptyFileBytes) continue;
    hv::Result<hv::Data> bytes = hv::files::readFile(path, kMaxEmptyFileBytes);
    if (!bytes.ok() || !holdsNoValue(*bytes)) continue;
    files.push_back({domain.domain, domain.currentHost, std::move(*bytes), static_cast<mode_t>(own->mode & 0777)});
  }
  // With nothing to record, no entry is set and an existing entry is left as it was.
  if (files.empty()) return;
  hv::Array items;
  for (const HVEmptyPreferenceFile& file : files) items.push_back(emptyPreferenceFileValue(file));
  entries.set(std::string(kEmptyPreferenceFilesKey), hv::Value(std::move(items)));
}

std::vector<HVEmptyPreferenceFile> HVRestoreFile::emptyPreferenceFiles(const hv::Dictionary& entries) {
  std::vector<HVEmptyPreferenceFile> files;
  if (const hv::Array* items = entries.get(kEmptyPreferenceFilesKey).asArray())
    for (const hv::Value& item : *items)
      if (auto file = emptyPreferenceFileFrom(item)) files.push_back(std::move(*file));
  return files;
}

// Returns true only when every recorded file was handled; the description of each failed write is
// added to `failures`.
bool HVRestoreFile::putBackEmptyPreferenceFiles(const hv::Dictionary& entries,
                                                const std::set<std::string, std::less<>>& notRestoredDomains,
                                                const std::vector<HVAbsentPreference>& absentLeft,
                                                std::vector<std::string>& failures) {
  bool complete = true;
  for (const HVEmptyPreferenceFile& file : emptyPreferenceFiles(entries)) {
    // A domain not yet restored, or one with an absent preference still left, keeps its file
    // record for later; the absent check matches on domain only, whatever the currentHost.
    if (notRestoredDomains.count(file.domain) ||
        std::any_of(absentLeft.begin(), absentLeft.end(),
                    [&](const HVAbsentPreference& left) { return left.domain == file.domain; })) {
      complete = false;
      continue;
    }
    // A file that is there holds what was written since (or was never taken away).
    const std::string path = hv::preferenceFilePath(file.domain, file.currentHost);
    // An existing file is left untouched and counts as done.
    if (hv::files::existsNoFollow(path)) continue;
    if (hv::Status written = writeDurably(path, file.bytes, {.mode = file.mode}); !written) {
      complete = false;
      failures.push_back(written.error().description);
    }
  }
  return complete;
}

// Keeps the entries whose keys are in `keys`, then replaces the absent list with `absent`, then
// adds the refused entries, which win over any kept entry of the same key.
hv::Dictionary HVRestoreFile::remainder(const hv::Dictionary& entries, const std::set<std::string, std::less<>>& keys,
                                        const std::vector<HVAbsentPreference>& absent, const hv::Dictionary& refused) {
  hv::Dictionary left;
  for (const auto& [key, value] : entries)
    if (keys.count(key)) left.set(key, value);
  // An empty `absent` sets nothing, so the absent list stays only if `keys` kept it.
  if (!absent.empty()) {
    hv::Array items;
    for (const HVAbsentPreference& preference : absent) items.push_back(absentPreferenceValue(preference));
    left.set(std::string(kAbsentPreferencesKey), hv::Value(std::move(items)));
  }
  for (const auto& [key, value] : refused) left.set(key, value);
  return left;
}
