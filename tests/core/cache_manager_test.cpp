/*
 * Tests HVCacheManager against FakeStore, an in-memory website data store whose completions are
 * posted to the current run loop, with a virtual clock installed for each test. The fixture builds
 * on the settings fixture, resets the simulated desktop and the init log, and clears the shared
 * store registration in teardown. The tests check when clearing happens at launch and at quit,
 * driven by settings or held modifier keys, and which records and types are removed. They also
 * check the different clearing done for engine id 6, and that a store that never answers or throws
 * neither blocks nor crashes the run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/HVCacheManager.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/settings_fixture.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/event.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/system_log.h"
#include "support/init_log.h"

namespace {

namespace t = HVWebsiteDataType;

// A website data store with items of a site, a type and a modification time. Completions
// come later on the run loop, as the engine's do.
class FakeStore : public HVBrowsingDataStore {
 public:
  // Item sites are matched against a record's displayName when fetching and removing.
  struct Item {
    std::string site;
    std::string type;
    double modified;
    bool operator==(const Item&) const = default;
  };
  std::vector<Item> items;
  int cookieDeletions = 0;
  int cachedResponseRemovals = 0;
  int fetches = 0;
  int sinceRemovals = 0;
  std::set<std::string> sinceTypes;
  double since = 0;
  bool neverComplete = false;
  bool throwOnFetch = false;

  std::set<std::string> allWebsiteDataTypes() override {
    return {t::Cookies,      t::DiskCache,      t::MemoryCache,     t::OfflineWebApplicationCache,
            t::LocalStorage, t::SessionStorage, t::WebSQLDatabases, t::IndexedDBDatabases};
  }

  // Groups the requested types' items into one record per site. The count goes up before the
  // throw, so a failing fetch is still counted.
  void fetchDataRecordsOfTypes(const std::set<std::string>& types,
                               std::function<void(std::vector<Record>)> completion) override {
    ++fetches;
    if (throwOnFetch) throw std::runtime_error("data store unavailable");
    std::vector<Record> records;
    for (const Item& i : items) {
      if (!types.count(i.type)) continue;
      // For example, a.test with Cookies and a.test with LocalStorage become a single record
      // {a.test, {Cookies, LocalStorage}}.
      auto r = std::find_if(records.begin(), records.end(), [&](const Record& x) { return x.displayName == i.site; });
      if (r == records.end())
        records.push_back({i.site, {i.type}});
      else
        r->dataTypes.insert(i.type);
    }
    // The records are captured by value, and the completion runs only once the loop turns.
    later([completion, records] { completion(records); });
  }

  void removeDataOfTypesForRecords(const std::set<std::string>& types, const std::vector<Record>& records,
                                   std::function<void()> completion) override {
    // An item goes only if its type was requested and its site appears in one of the given
    // records.
    std::erase_if(items, [&](const Item& i) {
      return types.count(i.type) &&
             std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.displayName == i.site; });
    });
    later(completion);
  }

  void removeDataOfTypesModifiedSince(const std::set<std::string>& types, double sinceTime,
                                      std::function<void()> completion) override {
    ++sinceRemovals;
    sinceTypes = types;
    since = sinceTime;
    // The comparison is inclusive, so an item stamped exactly at sinceTime is removed as well.
    std::erase_if(items, [&](const Item& i) { return types.count(i.type) && i.modified >= sinceTime; });
    later(completion);
  }

  void deleteAllCookies() override { ++cookieDeletions; }
  void removeAllCachedResponses() override { ++cachedResponseRemovals; }

 private:
  // With neverComplete set the completion is dropped, so a caller waiting for it can only stop at
  // its own timeout.
  void later(std::function<void()> f) {
    if (neverComplete) return;
    hv::RunLoop::current().post(std::move(f));
  }
};

class CacheManagerTest : public settingstest::SettingsFixture {
 protected:
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::unique_ptr<hv::ScopedClock> scopedClock;

  // The virtual clock is installed after the base setup, and teardown undoes the steps in reverse
  // order.
  void SetUp() override {
    SettingsFixture::SetUp();
    scopedClock = std::make_unique<hv::ScopedClock>(clock);
    hv::SimDesktop::shared().reset();
    MLog::resetForTesting();
    MLog::setInitialLogPath();
  }

  void TearDown() override {
    MLog::resetForTesting();
    hv::SimDesktop::shared().reset();
    // Unregistering the shared store leaves the next test's default-constructed manager without
    // one.
    HVBrowsingDataStore::setShared(nullptr);
    scopedClock.reset();
    SettingsFixture::TearDown();
  }

  static bool logged(std::string_view line) { return hvtest::initLogText().find(line) != std::string::npos; }
};

TEST_F(CacheManagerTest, ClearsOnlyWhenTheSettingsOrTheHeldKeysSaySo) {
  struct Case {
    bool onLaunch, onQuit;
    uint64_t keysAtLaunch, keysAtQuit;
    bool clearsAtLaunch, clearsAtQuit;
  };
  using hv::ModifierFlag::Control;
  using hv::ModifierFlag::Option;
  // Option and Control held together at launch clear, while either one alone does not; Option
  // alone at quit clears; each setting on its own clears at its own moment.
  const Case cases[] = {
      {false, false, 0, 0, false, false},
      {false, false, Option, 0, false, false},
      {false, false, Control, Control, false, false},
      {false, false, Option | Control, 0, true, false},
      {false, false, 0, Option, false, true},
      {true, false, 0, 0, true, false},
      {false, true, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    useRemoteSettings({{"HalvaneEngineId", int64_t{7}},
                       {"ClearCacheAndCookiesOnLaunch", c.onLaunch},
                       {"ClearCacheAndCookiesOnQuit", c.onQuit}});
    // A fresh store for each case starts every counter at zero.
    auto data = std::make_shared<FakeStore>();
    HVCacheManager manager(data);
    hv::SimDesktop::shared().setModifierFlags(c.keysAtLaunch);
    manager.startCacheManager();
    EXPECT_EQ(data->fetches, c.clearsAtLaunch ? 1 : 0) << c.onLaunch << c.onQuit << c.keysAtLaunch;
    hv::SimDesktop::shared().setModifierFlags(c.keysAtQuit);
    manager.stopCacheManager();
    // Stopping marks the exit call whether or not anything is cleared.
    EXPECT_TRUE(manager.isCacheCalledOnExit());
    EXPECT_EQ(data->sinceRemovals, c.clearsAtQuit ? 1 : 0) << c.onLaunch << c.onQuit << c.keysAtQuit;
  }
}

TEST_F(CacheManagerTest, AtQuitOnlyWhatThisRunStoredIsRemoved) {
  useRemoteSettings({{"HalvaneEngineId", int64_t{7}}, {"ClearCacheAndCookiesOnQuit", true}});
  double before = clock->now() - 100;
  store->items = {{"old.test", t::Cookies, before}, {"old.test", t::LocalStorage, before}};
  HVCacheManager manager(store);
  manager.startCacheManager();
  // Start records the current time, and the quit removal deletes only data modified from then on.
  EXPECT_EQ(manager.currentDate(), clock->now());

  // 60 s later, so the new items fall after the recorded start date.
  clock->advance(60);
  store->items.push_back({"new.test", t::Cookies, clock->now()});
  store->items.push_back({"new.test", t::IndexedDBDatabases, clock->now()});
  store->items.push_back({"new.test", t::MemoryCache, clock->now()});  // not among the quit types
  manager.stopCacheManager();

  EXPECT_TRUE(logged("Clearing cache and cookies on quit"));
  EXPECT_TRUE(logged("Cleared cache and cookies In Halvane Exit"));
  EXPECT_EQ(store->sinceTypes, HVCacheManager::quitDataTypes());
  // The quit set has seven types; MemoryCache is left out, as the kept new.test item shows.
  EXPECT_EQ(store->sinceTypes.size(), 7u);
  const std::vector<FakeStore::Item> kept = {{"old.test", t::Cookies, before},
                                             {"old.test", t::LocalStorage, before},
                                             {"new.test", t::MemoryCache, clock->now()}};
  // The old items predate the start, and MemoryCache was never requested, so these three remain.
  EXPECT_EQ(store->items, kept);
}

TEST_F(CacheManagerTest, AtLaunchEveryRecordOfEveryTypeIsRemoved) {
  useRemoteSettings({{"HalvaneEngineId", int64_t{7}}, {"ClearCacheAndCookiesOnLaunch", true}});
  store->items = {{"a.test", t::Cookies, 1}, {"b.test", t::MemoryCache, 2}, {"c.test", t::WebSQLDatabases, 3}};
  HVBrowsingDataStore::setShared(store);
  // create() picks up the store registered just above.
  HVCacheManager::create()->startCacheManager();
  EXPECT_TRUE(store->items.empty());
  EXPECT_TRUE(logged("Clearing cache and cookies on launch"));
  EXPECT_TRUE(logged("Cleared cache and cookies"));
  // On this engine, launch clearing goes through fetch and remove and never calls
  // deleteAllCookies.
  EXPECT_EQ(store->cookieDeletions, 0);
}

TEST_F(CacheManagerTest, LegacyEngineClearsCookiesTheURLCacheAndOnlyFsCachedData) {
  // The bundle identifier in Info.plist names the caches folder that engine 6 cleans.
  hv::Dictionary info{{"CFBundleExecutable", "Halvane"}, {"CFBundleIdentifier", "com.orn.halvane"}};
  writeFile(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
  hv::Bundle::setMainBundlePath(bundle);
  useRemoteSettings({{"HalvaneEngineId", int64_t{6}}, {"ClearCacheAndCookiesOnLaunch", true}});

  HVCacheManager manager(store);
  std::string folder = hv::Paths::join(hv::Paths::caches(), "com.orn.halvane");
  // The folder is the bundle identifier joined under the user caches directory.
  ASSERT_EQ(manager._getCachesFolderPath(), folder);
  writeFile(folder + "/fsCachedData/ABC-123", "cached");
  writeFile(folder + "/Cache.db", "db");
  manager.startCacheManager();

  EXPECT_EQ(store->cookieDeletions, 1);
  EXPECT_EQ(store->cachedResponseRemovals, 1);
  EXPECT_EQ(store->fetches, 0);
  // Only fsCachedData is deleted, checked without following links; Cache.db stays.
  EXPECT_FALSE(hv::files::existsNoFollow(folder + "/fsCachedData"));
  EXPECT_TRUE(hv::files::exists(folder + "/Cache.db"));

  // Without a bundle identifier there is no folder to clean; the rest still happens.
  writeFile(bundle + "/Contents/Info.plist",
            hv::Value(hv::Dictionary{{"CFBundleExecutable", "Halvane"}}).toXMLPropertyList());
  hv::Bundle::setMainBundlePath(bundle);
  // Without an identifier the folder step is skipped with a log line, while cookie deletion still
  // runs.
  manager.startCacheManager();
  EXPECT_TRUE(logged("Unable to determine cache folder path"));
  EXPECT_EQ(store->cookieDeletions, 2);
}

TEST_F(CacheManagerTest, AStoreThatNeverAnswersOrFailsDoesNotStopTheRun) {
  useRemoteSettings(
      {{"HalvaneEngineId", int64_t{7}}, {"ClearCacheAndCookiesOnLaunch", true}, {"ClearCacheAndCookiesOnQuit", true}});
  store->neverComplete = true;
  HVCacheManager manager(store);
  double start = clock->monotonic();
  manager.startCacheManager();
  // The virtual monotonic time moved on by at least kClearTimeout, so launch clearing waited out
  // its timeout and then gave up.
  EXPECT_GE(clock->monotonic() - start, HVCacheManager::kClearTimeout);
  EXPECT_TRUE(logged("Clearing cache and cookies did not finish"));

  store->neverComplete = false;
  store->throwOnFetch = true;
  hv::SystemLog::clearCaptured();
  // The store's exception is caught inside the manager and its message goes to the system log.
  EXPECT_NO_THROW(manager.startCacheManager());
  EXPECT_TRUE(hv::SystemLog::capturedContains("data store unavailable"));
}

TEST_F(CacheManagerTest, WithoutARegisteredStoreNothingIsWaitedFor) {
  useRemoteSettings({{"HalvaneEngineId", int64_t{7}}, {"ClearCacheAndCookiesOnLaunch", true}});
  double start = clock->monotonic();
  // No store is registered, so there is nothing to wait for and start returns in under a second of
  // clock time.
  HVCacheManager().startCacheManager();
  EXPECT_LT(clock->monotonic() - start, 1.0);
}

}  // namespace
