/*
 * Keeps the page's key-value pairs on disk, one enciphered JSON file per key, in a folder chosen
 * by tier and environment. Each page call first runs loadIfNeeded, which fills the in-memory index
 * of key and file name once from the folder's ".txt" files, and findEntry then searches that index
 * in order. storageSet writes a new file under a fresh UUID name, or overwrites the key's existing
 * file unless it already holds the same value; storageRemove deletes the file before dropping the
 * entry. All file traffic goes through readStorageDictionary and writeStorageDictionary, which
 * pair the cipher with JSON.
 */
#include "services/HVPageStorage.h"

#include <algorithm>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/StringEncryption.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"
#include "hv/utf8.h"
#include "services/ServiceText.h"

namespace {

// JSON escaping can make a record several times its value's size.
constexpr uint64_t kMaxStorageFileBytes = 64 << 20;

// The key bytes are the shipped secret's characters as they stand. A missing or empty secret gives
// no key, so every encipher and decipher fails, and storage reads and writes log and give up.
std::optional<hv::Data> cipherKey() {
  std::optional<std::string> secret = HVSettings::settings().shippedSecret(HVSettings::kSharedSecretKey);
  if (!secret || secret->empty()) return std::nullopt;
  return hv::Data(secret->begin(), secret->end());
}

std::string fileName(const std::string& folder, const std::string& name) { return hv::Paths::join(folder, name); }

}  // namespace

// ---- the folder --------------------------------------------------------------------------------

std::string HVPageStorage::storageTier() {
  std::optional<std::string> url = servicetext::textOf(HVSettings::settings().errorURL());
  if (!url) return "QA";
  std::string lowered = hv::lowered(*url);
  if (lowered.find("ornqa") != std::string::npos) return "QA";
  if (lowered.find("www.") != std::string::npos) return "PRODUCTION";
  return "QA";
}

std::optional<std::string> HVPageStorage::getStorageDirectoryPath() {
  std::optional<std::string> environment = servicetext::textOf(HVSettings::settings().environment());
  // Requiring a plain file name keeps the environment from adding or climbing path levels; without
  // one there is no folder, and every caller that needs it stops.
  if (!environment || !hv::files::isPlainFileName(*environment)) {
    HVLOG_ERROR("No page storage: the environment is no folder name");
    return std::nullopt;
  }
  std::string store = hv::Paths::join(hv::Paths::applicationSupport(), "ORN/Halvane/store");
  return hv::Paths::join(hv::Paths::join(store, storageTier()), *environment);
}

bool HVPageStorage::ensureStorageDirectoryExists(const std::string& path, hv::Error* error) {
  if (hv::files::isDirectory(path)) return true;
  std::string halvane = hv::Paths::join(hv::Paths::applicationSupport(), "ORN/Halvane");
  // The parent is made 0755 first, then the store folder 0700 with its intermediates; the second
  // step runs only if the first succeeds, and either failure fills error when one is given.
  hv::Status made = hv::files::createDirectory(halvane, 0755, true);
  if (made) made = hv::files::createDirectory(path, 0700, true);
  if (!made && error) *error = made.error();
  return static_cast<bool>(made);
}

// ---- records -------------------------------------------------------------------------------------

std::optional<hv::Data> HVPageStorage::encryptStorageData(const std::string& text) {
  // Empty text gives no cipher, which makes writeStorageDictionary report failure.
  if (text.empty()) return std::nullopt;
  std::optional<hv::Data> key = cipherKey();
  uint32_t padding = StringEncryption::kPKCS7Padding;
  std::optional<hv::Data> cipher =
      key ? StringEncryption().encrypt(hv::Data(text.begin(), text.end()), *key, padding) : std::nullopt;
  if (!cipher) HVLOG_ERROR("Error : {}", key ? "the storage record could not be enciphered" : "no storage key");
  return cipher;
}

std::optional<std::string> HVPageStorage::decryptStorageData(const hv::Data& data) {
  if (data.empty()) return std::nullopt;
  std::optional<hv::Data> key = cipherKey();
  uint32_t padding = StringEncryption::kPKCS7Padding;
  std::optional<hv::Data> plain = key ? StringEncryption().decrypt(data, *key, padding) : std::nullopt;
  // Bytes that decipher but are not valid UTF-8 are rejected too, so no string is ever built from
  // arbitrary bytes.
  if (!plain || !hv::isValidUtf8(*plain)) {
    HVLOG_ERROR("Error : {}", "the storage record does not decipher");
    return std::nullopt;
  }
  return std::string(plain->begin(), plain->end());
}

std::optional<hv::Dictionary> HVPageStorage::readStorageDictionary(const std::string& path) {
  // A missing path reads as an empty record. A path that exists but is not a regular file is
  // reported as EINVAL instead of being read. Reads stop at 64 MiB, well above the 8 MiB value
  // bound, to leave room for escaping.
  if (!hv::files::existsNoFollow(path)) return hv::Dictionary();
  hv::Result<hv::Data> bytes = hv::files::isRegularFile(path)
                                   ? hv::files::readFile(path, kMaxStorageFileBytes)
                                   : hv::Result<hv::Data>(hv::files::posixError(EINVAL, "read", path));
  if (!bytes) {
    HVLOG_ERROR("Failed to read storage file: {}", bytes.error().description);
    return std::nullopt;
  }
  // A zero-byte file reads as an empty record with no key, so the loader skips it instead of
  // failing.
  if (bytes->empty()) return hv::Dictionary();
  std::optional<std::string> text = decryptStorageData(*bytes);
  if (!text || text->empty()) {
    HVLOG_ERROR("Failed to decrypt storage data: {}", hv::files::nameOf(path));
    return std::nullopt;
  }
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(*text);
  if (!parsed) {
    HVLOG_ERROR("Failed to parse JSON: {}", parsed.error().description);
    return std::nullopt;
  }
  const hv::Dictionary* record = parsed->asDictionary();
  // JSON that parses but is not an object gives an empty record, not a failure.
  return record ? *record : hv::Dictionary();
}

bool HVPageStorage::writeStorageDictionary(const hv::Dictionary& record, const std::string& path) {
  std::string json = hv::Value(record).toJSON(true);
  if (json.empty()) {
    HVLOG_ERROR("Failed to serialize JSON: {}", hv::files::nameOf(path));
    return false;
  }
  std::optional<hv::Data> cipher = encryptStorageData(json);
  if (!cipher) {
    HVLOG_ERROR("Failed to encrypt storage data");
    return false;
  }
  // The file is written with mode 0600 and the atomic option; callers treat any failure as nothing
  // stored.
  if (hv::Status written = hv::files::writeFile(path, *cipher, {.mode = 0600, .atomic = true}); !written) {
    HVLOG_ERROR("Failed to write storage file: {}", written.error().description);
    return false;
  }
  return true;
}

// ---- the index -------------------------------------------------------------------------------------

void HVPageStorage::loadIfNeeded() {
  // An engaged optional marks the index as loaded even when the folder was missing or unreadable,
  // so each object loads at most once.
  if (storageEntries_) return;
  storageEntries_.emplace();
  loadExistingStorageFiles();
}

void HVPageStorage::loadExistingStorageFiles() {
  std::optional<std::string> folder = getStorageDirectoryPath();
  if (!folder || !hv::files::isDirectory(*folder)) {
    HVLOG_INFO("Storage directory does not exist yet, no files to load");
    return;
  }
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(*folder);
  if (!names) {
    HVLOG_ERROR("Failed to read storage directory: {}", names.error().description);
    return;
  }
  for (const std::string& name : *names) {
    // Only names ending in ".txt" are read. Records with no key or an empty key are skipped, and
    // when two files hold the same key the first one listed wins, which keeps keys unique in the
    // index.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    std::optional<hv::Dictionary> record = readStorageDictionary(fileName(*folder, name));
    if (!record) {
      HVLOG_ERROR("Failed to read storage file {}: {}", name, "unreadable record");
      continue;
    }
    const std::string* key = record->get("key").asString();
    if (!key || key->empty()) continue;
    if (findEntry(*key) != storageEntries_->end()) {
      HVLOG_WARNING("Duplicate key '{}' found in file {}, skipping", *key, name);
      continue;
    }
    // Loaded entries are appended in listing order, while storageSet inserts new keys at the
    // front, so indices shift. For example, after loading [a, b], setting c makes storageGetKey(0)
    // return c.
    storageEntries_->push_back({*key, name});
    HVLOG_INFO("Loaded existing storage entry: key={}, filename={}", *key, name);
  }
  HVLOG_INFO("Loaded {} existing storage files", storageEntries_->size());
}

std::vector<HVPageStorage::Entry>::iterator HVPageStorage::findEntry(const std::string& key) {
  return std::find_if(storageEntries_->begin(), storageEntries_->end(),
                      [&key](const Entry& entry) { return entry.key == key; });
}

// ---- page calls --------------------------------------------------------------------------------------

void HVPageStorage::storageSet(const std::string& key, const hv::Value& value) {
  const std::string* text = value.asString();
  if (!text || *text == "undefined") {
    HVLOG_INFO("storageSet: value for key {} is not a string, ignoring.", key);
    return;
  }
  // Both bounds are byte counts and are checked before any disk work.
  if (key.size() > kMaxKeyBytes || text->size() > kMaxValueBytes) {
    HVLOG_ERROR("storageSet: key of {} bytes or value of {} bytes is too large, ignoring.", key.size(), text->size());
    return;
  }
  std::optional<std::string> folder = getStorageDirectoryPath();
  hv::Error error;
  if (!folder || !ensureStorageDirectoryExists(*folder, &error)) {
    HVLOG_ERROR("Failed to create storage directory: {}", error.description);
    return;
  }
  // The index is loaded only once the folder is known to exist.
  loadIfNeeded();
  hv::Dictionary record{{"key", key}, {"value", *text}};
  auto entry = findEntry(key);
  if (entry == storageEntries_->end()) {
    // The entry joins the index only after its file is written, so a failed write leaves no entry
    // behind.
    std::string name = servicetext::newUUIDString() + ".txt";
    if (!writeStorageDictionary(record, fileName(*folder, name))) {
      HVLOG_ERROR("Failed to write storage file: {}", name);
      return;
    }
    storageEntries_->insert(storageEntries_->begin(), {key, name});
    return;
  }
  std::string path = fileName(*folder, entry->filename);
  // A current file that cannot be read falls through and is overwritten with the new record; an
  // equal stored value skips the write.
  std::optional<hv::Dictionary> current = readStorageDictionary(path);
  if (current) {
    const std::string* stored = current->get("value").asString();
    if (stored && *stored == *text) return;
  }
  if (!writeStorageDictionary(record, path)) HVLOG_ERROR("Failed to overwrite storage file: {}", entry->filename);
}

std::string HVPageStorage::storageGetValue(const std::string& key) {
  loadIfNeeded();
  auto entry = findEntry(key);
  std::optional<std::string> folder = getStorageDirectoryPath();
  // A missing key or folder returns "", which looks the same as a stored empty string.
  if (entry == storageEntries_->end() || !folder) return "";
  std::optional<hv::Dictionary> record = readStorageDictionary(fileName(*folder, entry->filename));
  const std::string* value = record ? record->get("value").asString() : nullptr;
  return value ? *value : "";
}

uint64_t HVPageStorage::storageGetLength() {
  loadIfNeeded();
  return storageEntries_->size();
}

std::string HVPageStorage::storageGetKey(const hv::Value& index) {
  loadIfNeeded();
  // A negative or out-of-range index gives "".
  int64_t at = index.intValue();
  if (at < 0 || at >= static_cast<int64_t>(storageEntries_->size())) return "";
  return (*storageEntries_)[static_cast<size_t>(at)].key;
}

// Always returns "". If the file is already gone, the entry is still dropped; if removal fails,
// the entry stays and the key remains visible.
std::string HVPageStorage::storageRemove(const std::string& key) {
  loadIfNeeded();
  auto entry = findEntry(key);
  std::optional<std::string> folder = getStorageDirectoryPath();
  if (entry == storageEntries_->end() || !folder) return "";
  std::string path = fileName(*folder, entry->filename);
  if (hv::files::existsNoFollow(path)) {
    if (hv::Status removed = hv::files::remove(path); !removed) {
      HVLOG_ERROR("Failed to remove storage file {}: {}", entry->filename, removed.error().description);
      return "";
    }
  }
  storageEntries_->erase(entry);
  return "";
}

void HVPageStorage::storageClear() {
  // An index that was never loaded stays unloaded, and a later load reads whatever files survive.
  // Every directory entry is removed, not only ".txt" files, and each failure is logged without
  // stopping the loop.
  if (storageEntries_) storageEntries_->clear();
  std::optional<std::string> folder = getStorageDirectoryPath();
  if (!folder || !hv::files::isDirectory(*folder)) return;
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(*folder);
  if (!names) {
    HVLOG_ERROR("Failed to read storage directory: {}", names.error().description);
    return;
  }
  for (const std::string& name : *names) {
    if (hv::Status removed = hv::files::remove(fileName(*folder, name)); !removed)
      HVLOG_ERROR("Failed to remove storage file {}: {}", name, removed.error().description);
  }
}
