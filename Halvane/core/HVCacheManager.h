// Removes browsing data so that one test taker leaves nothing for the next: at launch
// and at quit, each when the settings ask for it or the operator holds the given
// modifier keys. What it removes depends on the web engine in use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Website data types of the web engine's data store.
namespace HVWebsiteDataType {
inline constexpr const char* Cookies = "WKWebsiteDataTypeCookies";
inline constexpr const char* DiskCache = "WKWebsiteDataTypeDiskCache";
inline constexpr const char* MemoryCache = "WKWebsiteDataTypeMemoryCache";
inline constexpr const char* OfflineWebApplicationCache = "WKWebsiteDataTypeOfflineWebApplicationCache";
inline constexpr const char* LocalStorage = "WKWebsiteDataTypeLocalStorage";
inline constexpr const char* SessionStorage = "WKWebsiteDataTypeSessionStorage";
inline constexpr const char* WebSQLDatabases = "WKWebsiteDataTypeWebSQLDatabases";
inline constexpr const char* IndexedDBDatabases = "WKWebsiteDataTypeIndexedDBDatabases";
}  // namespace HVWebsiteDataType

// The browsing data the cache manager clears, as the web engine layer keeps it. The
// completions may come later, on the main run loop; the cache manager waits for them.
class HVBrowsingDataStore {
 public:
  struct Record {
    std::string displayName;  // the site
    std::set<std::string> dataTypes;
  };

  virtual ~HVBrowsingDataStore() = default;

  // ---- the default data store of the current engine
  virtual std::set<std::string> allWebsiteDataTypes() = 0;
  virtual void fetchDataRecordsOfTypes(const std::set<std::string>& types,
                                       std::function<void(std::vector<Record>)> completion) = 0;
  virtual void removeDataOfTypesForRecords(const std::set<std::string>& types, const std::vector<Record>& records,
                                           std::function<void()> completion) = 0;
  // Removes what was stored or changed at or after `since` (seconds since 1970).
  virtual void removeDataOfTypesModifiedSince(const std::set<std::string>& types, double since,
                                              std::function<void()> completion) = 0;

  // ---- the legacy engine's shared stores
  virtual void deleteAllCookies() = 0;
  virtual void removeAllCachedResponses() = 0;

  // The store the web engine layer registers for the process (nullptr until then).
  static std::shared_ptr<HVBrowsingDataStore> shared();
  static void setShared(std::shared_ptr<HVBrowsingDataStore> store);
};

class HVCacheManager {
 public:
  // The longest wait for the data store to report completion.
  static constexpr double kClearTimeout = 60.0;

  // Without a store, the one registered with HVBrowsingDataStore::setShared at the time
  // of clearing.
  using Factory = std::function<std::shared_ptr<HVCacheManager>()>;

  explicit HVCacheManager(std::shared_ptr<HVBrowsingDataStore> store = nullptr);
  virtual ~HVCacheManager() = default;
  // The application delegate's manager: from the factory when one is set (tests), else
  // one on the process's registered store.
  static std::shared_ptr<HVCacheManager> create();
  static void setFactory(Factory factory);

  // Records the start of the run, then clears when the settings say so or Option and
  // Control are both held.
  virtual void startCacheManager();
  // Clears when the settings say so or Option is held.
  virtual void stopCacheManager();

  double currentDate() const { return currentDate_; }
  bool isCacheCalledOnExit() const { return isCacheCalledOnExit_; }

  // The legacy engine's cache folder: ~/Library/Caches/<bundle identifier>.
  std::optional<std::string> _getCachesFolderPath() const;

  // The steps of clearing.
  void _removeWebKitCacheFiles();
  void _clearCookiesAndURLCache();
  void _removeFSCachedDataFile();
  void clearWebKitCache();

  // The seven types removed at quit.
  static std::set<std::string> quitDataTypes();

 private:
  std::shared_ptr<HVBrowsingDataStore> store() const;
  // Runs the loop in 1-second steps until `done` or the time-out.
  static void waitUntil(const bool& done);

  std::shared_ptr<HVBrowsingDataStore> store_;
  double currentDate_ = 0;
  bool isCacheCalledOnExit_ = false;
};
