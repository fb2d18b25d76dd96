/*
 * Keeps the process-wide data store slot and the test factory behind one mutex, and carries out
 * the clearing steps. startCacheManager records the launch time before anything else, and
 * stopCacheManager marks the quit before clearing, so each later step knows which of the two it
 * serves. _removeWebKitCacheFiles sends the legacy engine to its shared stores and cache folder,
 * and every other engine to the data store. The data store calls finish through completions, so
 * clearWebKitCache runs the current loop until they report or the time-out passes. Exceptions from
 * any step are logged, never passed on.
 */
#include "core/HVCacheManager.h"

#include <exception>
#include <mutex>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBExtensions.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"

namespace {

// The halvaneEngineID value for which clearing uses the shared cookie and URL stores and the cache
// folder instead of the data store.
constexpr int64_t kLegacyEngineID = 6;

// Allocated and never deleted, so the lock, slot and factory still work while static objects are
// destroyed at exit.
std::mutex& sharedStoreMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<HVBrowsingDataStore>& sharedStoreSlot() {
  static auto* slot = new std::shared_ptr<HVBrowsingDataStore>;
  return *slot;
}

HVCacheManager::Factory& cacheManagerFactory() {
  static auto* factory = new HVCacheManager::Factory;
  return *factory;
}

}  // namespace

std::shared_ptr<HVBrowsingDataStore> HVBrowsingDataStore::shared() {
  std::lock_guard lock(sharedStoreMutex());
  return sharedStoreSlot();
}

void HVBrowsingDataStore::setShared(std::shared_ptr<HVBrowsingDataStore> store) {
  std::lock_guard lock(sharedStoreMutex());
  sharedStoreSlot() = std::move(store);
}

HVCacheManager::HVCacheManager(std::shared_ptr<HVBrowsingDataStore> store) : store_(std::move(store)) {}

std::shared_ptr<HVCacheManager> HVCacheManager::create() {
  Factory factory;
  {
    std::lock_guard lock(sharedStoreMutex());
    // The factory is copied under the lock and called after it is released, so a factory may
    // itself call setFactory or shared without deadlocking on this non-recursive mutex.
    factory = cacheManagerFactory();
  }
  // A factory that returns nullptr falls through to a default manager on the registered store.
  if (factory)
    if (std::shared_ptr<HVCacheManager> made = factory()) return made;
  return std::make_shared<HVCacheManager>();
}

void HVCacheManager::setFactory(Factory factory) {
  std::lock_guard lock(sharedStoreMutex());
  cacheManagerFactory() = std::move(factory);
}

std::shared_ptr<HVBrowsingDataStore> HVCacheManager::store() const {
  // Without its own store the manager looks up the registered one on every call, so a store
  // registered after construction is still used.
  return store_ ? store_ : HVBrowsingDataStore::shared();
}

std::set<std::string> HVCacheManager::quitDataTypes() {
  namespace t = HVWebsiteDataType;
  return {t::Cookies,        t::DiskCache,       t::OfflineWebApplicationCache, t::LocalStorage,
          t::SessionStorage, t::WebSQLDatabases, t::IndexedDBDatabases};
}

void HVCacheManager::startCacheManager() {
  // Also taken when nothing is cleared at launch: it is the cut-off for the quit removal.
  currentDate_ = hv::Clock::shared().now();
  if (HVSettings::settings().clearCacheAndCookiesOnLaunch() || (nb::isOptionKeyDown() && nb::isControlKeyDown()))
    _removeWebKitCacheFiles();
}

void HVCacheManager::stopCacheManager() {
  // Set before clearing and never reset, so the logging and clearWebKitCache both take their quit
  // branch.
  isCacheCalledOnExit_ = true;
  if (HVSettings::settings().clearCacheAndCookiesOnQuit() || nb::isOptionKeyDown()) _removeWebKitCacheFiles();
}

void HVCacheManager::_removeWebKitCacheFiles() {
  try {
    if (isCacheCalledOnExit_)
      HVLOG_INFO("Clearing cache and cookies on quit");
    else
      HVLOG_INFO("Clearing cache and cookies on launch");
    if (HVSettings::settings().halvaneEngineID() == kLegacyEngineID) {
      _clearCookiesAndURLCache();
      _removeFSCachedDataFile();
    } else {
      clearWebKitCache();
    }
  } catch (const std::exception& e) {
    // Logged only, so a failed clear never stops the launch or the quit.
    HVLOG_INFO("Clear Cache Exception {}", e.what());
  }
}

void HVCacheManager::_clearCookiesAndURLCache() {
  std::shared_ptr<HVBrowsingDataStore> data = store();
  // With no store registered, the legacy clear does nothing.
  if (!data) return;
  data->deleteAllCookies();
  data->removeAllCachedResponses();
}

std::optional<std::string> HVCacheManager::_getCachesFolderPath() const {
  std::optional<std::string> identifier = hv::Bundle::main().bundleIdentifier();
  // A missing identifier, or one that is not a plain file name, gives no folder, so nothing is
  // removed.
  if (!identifier || !hv::files::isPlainFileName(*identifier)) return std::nullopt;
  return hv::Paths::join(hv::Paths::caches(), *identifier);
}

void HVCacheManager::_removeFSCachedDataFile() {
  std::optional<std::string> folder = _getCachesFolderPath();
  if (!folder) {
    HVLOG_INFO("Unable to determine cache folder path");
    return;
  }
  // Only the folder's own "fsCachedData" item; a link in its place is removed, not followed.
  std::string item = hv::Paths::join(*folder, "fsCachedData");
  if (!hv::files::isDirectory(*folder) || !hv::files::existsNoFollow(item)) return;
  // Failures go to the system log, not to the program's log.
  if (hv::Status st = hv::files::remove(item); !st.ok()) hv::SystemLog::log("Error: {}", st.error().description);
}

void HVCacheManager::clearWebKitCache() {
  std::shared_ptr<HVBrowsingDataStore> data = store();
  if (!data) return;
  // Shared with the completions, which may come after a timed-out wait.
  auto done = std::make_shared<bool>(false);
  try {
    // At launch every type is removed for every record; at quit only the seven quitDataTypes
    // changed since currentDate_.
    if (!isCacheCalledOnExit_) {
      std::set<std::string> types = data->allWebsiteDataTypes();
      // The store and the type set are captured by value, so both stay alive until the second
      // completion.
      data->fetchDataRecordsOfTypes(types, [data, types, done](std::vector<HVBrowsingDataStore::Record> records) {
        data->removeDataOfTypesForRecords(types, records, [done] {
          HVLOG_ERROR("Cleared cache and cookies");
          *done = true;
        });
      });
    } else {
      data->removeDataOfTypesModifiedSince(quitDataTypes(), currentDate_, [done] {
        HVLOG_ERROR("Cleared cache and cookies In Halvane Exit");
        *done = true;
      });
    }
    // After a time-out this returns with the removal possibly still under way.
    waitUntil(*done);
  } catch (const std::exception& e) {
    hv::SystemLog::log("{}", e.what());
  }
}

void HVCacheManager::waitUntil(const bool& done) {
  hv::RunLoop& loop = hv::RunLoop::current();
  // The monotonic clock bounds the wait, so a change to the wall clock cannot stretch or cut it.
  // If the completion arrives 2.3 seconds in, the third one-second step sees done and the loop
  // ends. If it never arrives, the wait gives up after about 60 seconds with a warning.
  double deadline = hv::Clock::shared().monotonic() + kClearTimeout;
  while (!done) {
    if (hv::Clock::shared().monotonic() >= deadline) {
      HVLOG_WARNING("Clearing cache and cookies did not finish within {} seconds", kClearTimeout);
      return;
    }
    // Running the loop lets completions delivered to it execute and set the flag.
    loop.runUntil([&] { return done; }, 1.0);
  }
}
