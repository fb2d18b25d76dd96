// The page's enciphered key-value storage, kept between runs: one file per key under
// "~/Library/Application Support/ORN/Halvane/store/<tier>/<environment>", holding the
// record {"key", "value"} as JSON enciphered with the shared secret (AES-256-CBC, zero
// IV, PKCS#7). Each page object keeps its own index of keys and file names, loaded from
// the folder on first use. Folder 0700, files 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"

class HVPageStorage {
 public:
  // Bounds on what the page may store (a bigger value or key is ignored).
  static constexpr size_t kMaxKeyBytes = 4096;
  static constexpr size_t kMaxValueBytes = 8 << 20;

  struct Entry {
    std::string key;
    std::string filename;
  };

  // ---- page calls ---------------------------------------------------------------------
  // A value that is not a string, or the string "undefined", is ignored.
  void storageSet(const std::string& key, const hv::Value& value);
  std::string storageGetValue(const std::string& key);
  uint64_t storageGetLength();
  std::string storageGetKey(const hv::Value& index);
  std::string storageRemove(const std::string& key);
  void storageClear();

  // ---- the folder and its files ----------------------------------------------------------
  // Nothing when the environment is no folder name.
  static std::optional<std::string> getStorageDirectoryPath();
  // "QA" or "PRODUCTION", from the error service's address.
  static std::string storageTier();
  static bool ensureStorageDirectoryExists(const std::string& path, hv::Error* error);
  static std::optional<hv::Data> encryptStorageData(const std::string& text);
  static std::optional<std::string> decryptStorageData(const hv::Data& data);
  // An empty record for a missing or empty file; nothing when it cannot be read,
  // deciphered or parsed.
  static std::optional<hv::Dictionary> readStorageDictionary(const std::string& path);
  static bool writeStorageDictionary(const hv::Dictionary& record, const std::string& path);

  const std::optional<std::vector<Entry>>& entries() const { return storageEntries_; }

 private:
  void loadIfNeeded();
  void loadExistingStorageFiles();
  std::vector<Entry>::iterator findEntry(const std::string& key);

  std::optional<std::vector<Entry>> storageEntries_;
};
