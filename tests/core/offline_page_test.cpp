/*
 * Tests OfflinePage. It keeps the offline HTML page from the remote configuration as an enciphered
 * blob under Application Support and gives it back when the network is down. While offline, a
 * timer checks for the network's return, then reloads the configuration and reruns start-up. The
 * fixture replaces the network hooks with the network flag and two recorders, so tests drive
 * availability by setting network and observe the checks and reinitialisations. online() writes
 * settings and the fake service's configuration and reloads HVSettings; tests call it before
 * handleInternetActive so the page is in the loaded settings. Results are checked through blob
 * files, inodes, log lines and simulated alerts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/ExitCode.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/OfflinePage.h"
#include "core/StringEncryption.h"
#include "core/settings_fixture.h"
#include "hv/application.h"
#include "hv/clock.h"
#include "hv/crypto.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "support/init_log.h"
#include "support/later_answer.h"
#include "support/loopback_http_server.h"
#include "support/silent_peer.h"
#include "support/test_certificates.h"

namespace {

// The non-ASCII bytes check that the page survives Base64, encipherment and decoding byte for
// byte.
const char* const kPage = "<html><body>Offline \xC3\xA9preuve</body></html>";

std::string b64(std::string_view text) { return hv::crypto::base64Encode(text); }

class OfflinePageTest : public settingstest::SettingsFixture {
 protected:
  // Read by the isInternetAvailable hook; tests flip it to simulate the network.
  bool network = false;
  // Each host handed to the checkInternetAvailability hook, in call order.
  std::vector<std::string> checkedHosts;
  // Counts calls of the start-up hook, which the store makes once the network is back.
  int reinitialisations = 0;
  std::unique_ptr<OfflinePage> store;

  void SetUp() override {
    SettingsFixture::SetUp();
    hv::SimDesktop::shared().reset();
    MLog::resetForTesting();
    MLog::setInitialLogPath();
    // The shared exit code, the static restored flag and isExternalConfiguration all outlive a
    // test, so each is reset here.
    ExitCode::setShared(nullptr);
    OfflinePage::setInternetRestored(false);
    isExternalConfiguration = false;
    OfflinePage::Hooks hooks;
    hooks.isInternetAvailable = [this] { return network; };
    hooks.checkInternetAvailability = [this](const std::string& host) { checkedHosts.push_back(host); };
    hooks.performApplicationInitialization = [this] { ++reinitialisations; };
    // The store is reset first in TearDown, before the shared state its hooks and timers touch is
    // cleared.
    store = std::make_unique<OfflinePage>(std::move(hooks));
  }

  void TearDown() override {
    store.reset();
    ExitCode::setShared(nullptr);
    OfflinePage::setInternetRestored(false);
    MLog::resetForTesting();
    hv::SimDesktop::shared().reset();
    SettingsFixture::TearDown();
  }

  // The settings as the service delivered them, with the given offline page.
  void online(std::optional<hv::Value> page, std::string program = "P1", std::string environment = "Prod",
              std::string language = "FRA") {
    hv::Dictionary config{{"Programid", program}, {"Environment", environment}, {"Language", language}};
    // With no page, the OfflinePage key is left out entirely rather than set to an empty value.
    if (page) config.set("OfflinePage", *page);
    writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"},
                   {"ServiceSharedSecret", settingstest::kShippedSecret}});
    setIdentity("PRG-ENV-INST-CAND");
    service->config = std::move(config);
    internet = true;
    // With internet set, the reload fetches service->config, so isExternalConfiguration must come
    // out true; the ASSERT stops the test if the fetch did not take.
    HVSettings::resetSettings();
    ASSERT_TRUE(isExternalConfiguration);
  }

  std::string blobFile(const std::string& relativeFolder) const {
    // Blobs sit under ORN in Application Support, in folders named after program, environment and
    // language; callers pass the joined part, such as "P1/Prod/FRA".
    return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + relativeFolder + "/OfflinePage.blob");
  }

  // Writes a blob in the stored format under any key.
  void writeBlob(const std::string& path, std::string_view base64,
                 std::string_view key = settingstest::kShippedSecret) {
    // The same cipher and padding as the checks below use, so a blob written here reads back like
    // one the store wrote, unless another key is passed.
    uint32_t padding = StringEncryption::kPKCS7Padding;
    auto cipher =
        StringEncryption().encrypt(hv::Data(base64.begin(), base64.end()), hv::Data(key.begin(), key.end()), padding);
    ASSERT_TRUE(cipher);
    // Parents are created, so a blob can be placed before the store has made any folder.
    ASSERT_TRUE(hv::files::writeFile(path, *cipher, {.mode = 0600, .atomic = true, .createParents = true}).ok());
  }

  static std::string log() { return hvtest::initLogText(); }
  static bool logged(std::string_view line) { return log().find(line) != std::string::npos; }

  // An unchanged inode shows a file was left alone, and a new one shows it was replaced; 0 stands
  // for a missing file.
  static ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(OfflinePageTest, StoresThePageEncipheredAndPrivateAndGivesItBackOffline) {
  online(hv::Value(b64(kPage)));
  // The store takes the page from the loaded settings and writes the blob.
  store->handleInternetActive();

  std::string file = blobFile("P1/Prod/FRA");
  EXPECT_TRUE(logged("No existing offline blob found, creating new one"));
  EXPECT_TRUE(logged("Successfully saved encrypted offline page"));
  auto file_attrs = hv::files::attributes(file);
  ASSERT_TRUE(file_attrs.ok());
  // The blob is readable by its owner only, and the program folder is 0700.
  EXPECT_EQ(file_attrs->mode, 0600u);
  EXPECT_EQ(hv::files::attributes(hv::Paths::join(hv::Paths::applicationSupport(), "ORN/P1"))->mode, 0700u);

  // The stored format: the Base64 text, enciphered under the shared secret.
  auto blob = hv::files::readFile(file);
  ASSERT_TRUE(blob.ok());
  uint32_t padding = StringEncryption::kPKCS7Padding;
  std::string secret = settingstest::kShippedSecret;
  // Deciphering shows that the stored form is the Base64 text, not the decoded page.
  auto plain = StringEncryption().decrypt(*blob, hv::Data(secret.begin(), secret.end()), padding);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), b64(kPage));

  // Offline, the decoded page comes back and the restoration monitor starts.
  EXPECT_EQ(store->handleNoInternet("P1", "Prod", "FRA"), kPage);
  EXPECT_TRUE(store->isRestorationMonitorRunning());
  EXPECT_TRUE(logged("Loading offline page with provided salt for program: P1 environment: Prod language: FRA"));
  // The log reports that the current blob was found and that there was no fallback blob.
  EXPECT_TRUE(logged("hasCurrentBlob 1"));
  EXPECT_TRUE(logged("hasFallbackBlob 0"));
}

TEST_F(OfflinePageTest, ReplacesTheBlobOnlyWhenThePageChanges) {
  online(hv::Value(b64(kPage)));
  store->handleInternetActive();
  std::string file = blobFile("P1/Prod/FRA");
  ino_t first = inode(file);
  ASSERT_NE(first, 0u);

  store->handleInternetActive();
  // The same page hashes the same, so the file is not rewritten and keeps its inode.
  EXPECT_TRUE(logged("Offline page unchanged (hash match); skipping overwrite"));
  EXPECT_EQ(inode(file), first);

  std::string changed = kPage;
  // Changing the last byte changes the hash, so the store replaces the file, giving it a new
  // inode.
  changed.back() = '!';
  online(hv::Value(b64(changed)));
  store->handleInternetActive();
  EXPECT_TRUE(logged("Offline page hash different, will overwrite existing blob"));
  EXPECT_NE(inode(file), first);
  EXPECT_EQ(store->handleNoInternet("P1", "Prod", "FRA"), changed);
}

TEST_F(OfflinePageTest, BadOrMissingPagesLeaveTheStoredBlobAlone) {
  struct Case {
    std::optional<hv::Value> page;
    const char* logLine;  // nullptr: nothing is logged
  };
  // Cases: no page key; an empty string; characters outside Base64; valid Base64 with a trailing
  // newline, which is rejected; and a number instead of a string. None of them may touch the
  // stored blob.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {hv::Value(""), "Offline page Base64 string empty"},
      {hv::Value("not*base64"), "Invalid Base64 offline page data"},
      {hv::Value(b64(kPage) + "\n"), "Invalid Base64 offline page data"},
      {hv::Value(int64_t{42}), "Invalid Base64 offline page data"},
  };
  std::string file = blobFile("P1/Prod/FRA");
  for (const Case& c : cases) {
    // Each case gets a fresh old blob and a cleared log, so the log checks see only this case's
    // lines.
    writeBlob(file, b64("old page"));
    ino_t before = inode(file);
    MLog::clearLogFile();
    online(c.page);
    store->handleInternetActive();
    EXPECT_EQ(inode(file), before);
    EXPECT_EQ(store->handleNoInternet("P1", "Prod", "FRA"), "old page");
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    // Neither the creating line nor the decrypt-failure line appears, since both contain "offline
    // blob".
    EXPECT_FALSE(logged("offline blob")) << log();
  }
}

TEST_F(OfflinePageTest, ABlobUnderAnotherKeyIsReplacedButNeverShown) {
  std::string file = blobFile("P1/Prod/FRA");
  writeBlob(file, b64("foreign"), "AnotherKeyAnotherKeyAnotherKey-AnotherKeyAnother");
  online(hv::Value(b64(kPage)));
  // Offline it gives no page (and no alert, since a blob exists).
  EXPECT_EQ(store->handleNoInternet("P1", "Prod", "FRA"), std::nullopt);
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());

  store->handleInternetActive();
  // An existing blob that will not decipher does not stop the store; it is overwritten with the
  // new page.
  EXPECT_TRUE(logged("Could not decrypt existing offline blob (will overwrite): "));
  EXPECT_EQ(store->handleNoInternet("P1", "Prod", "FRA"), kPage);
}

TEST_F(OfflinePageTest, OfflineLookupFallsBackToENUAndSkipsEmptyIdentityParts) {
  // The configuration carries no page, so only the blobs written below exist.
  online(std::nullopt);
  writeBlob(blobFile("P1/Prod/ENU"), b64("english"));
  writeBlob(blobFile("ENU"), b64("bare"));
  writeBlob(blobFile("P1/ENU"), b64("no environment"));

  struct Case {
    std::optional<std::string> program, environment, language;
    const char* expected;
  };
  // A DEU request with no DEU blob falls back to P1/Prod/ENU, and an absent or empty language also
  // means ENU. Empty parts are skipped like absent ones, giving the bare ENU folder. P1 without an
  // environment finds no FRA blob there and falls back to P1/ENU.
  const Case cases[] = {
      {"P1", "Prod", "DEU", "english"}, {"P1", "Prod", std::nullopt, "english"},
      {"P1", "Prod", "", "english"},    {std::nullopt, std::nullopt, "ENU", "bare"},
      {"", "", std::nullopt, "bare"},   {"P1", std::nullopt, "FRA", "no environment"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store->handleNoInternet(c.program, c.environment, c.language), c.expected)
        << c.program.value_or("-") << "/" << c.environment.value_or("-") << "/" << c.language.value_or("-");
  }
  // Every lookup found a blob, so no alert was raised.
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
}

TEST_F(OfflinePageTest, IdentityPartsThatAreNoFolderNameAreRefused) {
  // A program of "../../.." names no folder, so the store refuses to create the offline folder.
  online(hv::Value(b64(kPage)), "../../..", "Prod", "ENU");
  store->handleInternetActive();
  EXPECT_TRUE(logged("Failed to create offline directory: "));
  // No Prod folder appears in the home folder or in Application Support.
  EXPECT_FALSE(hv::files::exists(hv::Paths::join(hv::Paths::home(), "Prod")));
  EXPECT_FALSE(hv::files::exists(hv::Paths::join(hv::Paths::applicationSupport(), "Prod")));
  // Each part containing '/' or "..", in any position, makes the path lookup give nullopt.
  EXPECT_EQ(store->offlineBlobFilePath("a/b", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(store->offlineBlobFilePath("P", "..", std::nullopt), std::nullopt);
  EXPECT_EQ(store->offlineBlobFilePath("P", "E", "../x"), std::nullopt);
}

TEST_F(OfflinePageTest, AFileWhereTheFolderBelongsFailsTheStore) {
  online(hv::Value(b64(kPage)));
  // A regular file sits where the language folder has to go.
  ASSERT_TRUE(hv::files::writeFile(hv::Paths::join(hv::Paths::applicationSupport(), "ORN/P1/Prod/FRA"),
                                   std::string_view("x"), {.createParents = true})
                  .ok());
  hv::Error error;
  // Creation fails, with the reason in error, and the store then logs the failure instead of
  // writing.
  EXPECT_FALSE(store->ensureOfflineDirectoryExists("P1", "Prod", "FRA", &error));
  store->handleInternetActive();
  EXPECT_TRUE(logged("Failed to create offline directory: "));
}

TEST_F(OfflinePageTest, WithoutAnyPageTheRunEndsWithExitCodeOneAfterTheAlert) {
  online(std::nullopt);
  std::string exitFile = (home / "exit.log").string();
  HVSettings::settings().setExitCodeFilePath(exitFile);
  // The virtual clock installed for this scope measures the abort delay below.
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  // The application object lets the test see termination, which the store's call surfaces as
  // ApplicationTerminated.
  hv::Application app;

  double start = clock->monotonic();
  // With no blob in any folder, the store shows the alert, waits at least kAbortDelay, writes exit
  // code 1 and ends the run.
  EXPECT_THROW(store->handleNoInternet("P1", "Prod", "FRA"), hv::ApplicationTerminated);
  EXPECT_GE(clock->monotonic() - start, OfflinePage::kAbortDelay);
  EXPECT_TRUE(app.isTerminated());
  // Once the alert is up nothing restores the run: the network's return starts no test.
  EXPECT_FALSE(store->isRestorationMonitorRunning());

  auto alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, "No Internet");
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(hv::files::readText(exitFile).value(), "1");
  EXPECT_TRUE(logged("NO offline page available, Alert is thrown"));
  EXPECT_TRUE(logged("hasFallbackBlob 0"));
}

TEST_F(OfflinePageTest, RestorationTimerReloadsTheConfigurationAndRunsTheStartUpAgain) {
  // Offline start: the settings see no internet and load nothing.
  writeSettings(
      {{"RemoteConfigURL", "https://config.example.test/cfg"}, {"ServiceSharedSecret", settingstest::kShippedSecret}});
  setIdentity("PRG-ENV-INST-CAND");
  service->config = hv::Dictionary{{"Programid", "P1"}};
  // Attaching first makes the reload ask the store, whose network flag is false, whether the
  // internet is up.
  store->attachToSettings();
  HVSettings::resetSettings();
  ASSERT_FALSE(isExternalConfiguration);
  ASSERT_EQ(service->fetches, 0);

  // No page was fetched, so the blob is written directly.
  writeBlob(blobFile("P1/Prod/ENU"), b64(kPage));
  hv::ScopedClock scoped(std::make_shared<hv::VirtualClock>());
  ASSERT_EQ(store->handleNoInternet("P1", "Prod", "ENU"), kPage);
  checkedHosts.clear();
  // The replacement hook checks that the restored flag is already set when start-up reruns.
  store->setPerformApplicationInitialization([&] {
    ++reinitialisations;
    EXPECT_TRUE(OfflinePage::internetRestored());
  });

  // The network returns after the second tick.
  auto start = hv::Clock::shared().monotonic();
  // The first two ticks see the network down; after the second recorded check the flag turns true,
  // and the third tick reinitialises, so at least three intervals pass (less a millisecond for
  // rounding).
  bool done = hv::RunLoop::current().runUntil(
      [&] {
        if (checkedHosts.size() >= 2) network = true;
        return reinitialisations > 0;
      },
      120);
  ASSERT_TRUE(done);
  EXPECT_GE(hv::Clock::shared().monotonic() - start, 3 * OfflinePage::kRestorationInterval - 0.001);
  // The monitored host is the host of RemoteConfigURL.
  EXPECT_EQ(store->monitorDomain(), "config.example.test");
  EXPECT_EQ(checkedHosts.front(), "config.example.test");
  EXPECT_TRUE(logged("Internet is still down."));
  EXPECT_TRUE(logged("Internet is restored!"));
  EXPECT_FALSE(store->isRestorationMonitorRunning());
  EXPECT_TRUE(isExternalConfiguration);
  // Restoration reloads the configuration: one fetch, none at start, and isExternalConfiguration
  // is now true.
  EXPECT_EQ(service->fetches, 1);
  EXPECT_EQ(reinitialisations, 1);

  // No further ticks once restored.
  size_t checks = checkedHosts.size();
  // The monitor has stopped, so five more intervals bring no check.
  hv::RunLoop::current().runFor(5 * OfflinePage::kRestorationInterval);
  EXPECT_EQ(checkedHosts.size(), checks);
}

// A tick whose service takes the check in and never answers: the main loop runs while the
// check waits (a timer fires, the check's connection still open); the check's end, the
// service gone, leaves the program offline.
TEST_F(OfflinePageTest, ARestorationCheckThatWaitsLeavesTheLoopRunning) {
  // SilentPeer accepts connections but never answers; this local shadows the fixture's service.
  auto service = std::make_unique<hvtest::SilentPeer>();
  writeSettings({{"RemoteConfigURL", "https://127.0.0.1:" + std::to_string(service->port()) + "/cfg"},
                 {"ServiceSharedSecret", settingstest::kShippedSecret}});
  HVSettings::resetSettings();
  OfflinePage::Hooks hooks;
  hooks.performApplicationInitialization = [this] { ++reinitialisations; };
  // Only the start-up hook is replaced, so the network check really connects to the peer.
  OfflinePage real(std::move(hooks));
  hvtest::runOnTheMainLoop([&] { real.checkInternetRestorationTimerFired(); });
  int connection = -1;
  // The check has connected once the peer hands over a connection.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return (connection = service->takeConnection()) >= 0; },
                                           hvtest::kHangGuardSeconds));
  bool fired = false;
  // A zero-delay timer firing while that connection is still open shows that the check does not
  // block the main loop.
  auto timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { fired = true; });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return fired; }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(hvtest::SilentPeer::stillOpen(connection)) << "the check had ended before the timer fired";
  // Closing the peer ends the check as a failure: the log says the network is still down, the flag
  // stays false and start-up does not rerun.
  service.reset();
  ASSERT_TRUE(
      hv::RunLoop::main().runUntil([&] { return logged("Internet is still down."); }, hvtest::kHangGuardSeconds));
  EXPECT_FALSE(real.isInternetActive());
  EXPECT_EQ(reinitialisations, 0);
}

TEST_F(OfflinePageTest, AConfigurationThatDoesNotLoadLeavesTheProgramOffline) {
  writeSettings(
      {{"RemoteConfigURL", "https://config.example.test/cfg"}, {"ServiceSharedSecret", settingstest::kShippedSecret}});
  setIdentity("PRG-ENV-INST-CAND");
  // The service answers with no configuration, so the reload after restoration fails.
  service->config = std::nullopt;
  store->attachToSettings();
  HVSettings::resetSettings();
  writeBlob(blobFile("P1/Prod/ENU"), b64(kPage));

  hv::ScopedClock scoped(std::make_shared<hv::VirtualClock>());
  network = true;
  checkedHosts.clear();
  // The network is up, so the first tick finds it.
  store->handleNoInternet("P1", "Prod", "ENU");
  // Starting twice keeps one timer.
  store->startInternetRestorationMonitor();
  // The monitor stops after that tick even though the configuration did not load.
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return !store->isRestorationMonitorRunning(); }, 60));
  // The timer's test, then the settings' own before the fetch.
  EXPECT_EQ(checkedHosts.size(), 2u);
  EXPECT_EQ(service->fetches, 1);
  // The log reports no external configuration; start-up does not rerun and the restored flag stays
  // false.
  EXPECT_TRUE(logged("isExternalConfiguration is nil"));
  EXPECT_EQ(reinitialisations, 0);
  EXPECT_FALSE(OfflinePage::internetRestored());
  // The timer is not restarted: three more intervals add no check.
  hv::RunLoop::current().runFor(3 * OfflinePage::kRestorationInterval);
  EXPECT_EQ(checkedHosts.size(), 2u);
}

TEST_F(OfflinePageTest, TheStoreAnswersTheSettingsInternetQuestions) {
  // Once attached, HVSettings::host() forwards both internet questions to the store's hooks.
  store->attachToSettings();
  network = false;
  EXPECT_FALSE(HVSettings::host().isInternetActive());
  network = true;
  EXPECT_TRUE(HVSettings::host().isInternetActive());
  HVSettings::host().checkInternetAvailability("svc.example.test");
  EXPECT_EQ(checkedHosts, std::vector<std::string>{"svc.example.test"});
}

TEST(OfflinePageNetworkCheck, OnlyAnHttps200OfTheCheckPageSetsTheFlag) {
  const auto& certs = hvtest::TestCertificates::shared();
  int status = 503;
  // The response status is read at each request, so changing status changes the next answer.
  hvtest::LoopbackHttpServer server(
      [&](const hvtest::RecordedRequest&) { return hvtest::LoopbackResponse::text(status, ""); }, certs);
  std::vector<std::string> savedCaFiles = hv::HttpClient::shared().extraCaFiles();
  // The test CA is added so HTTPS to the loopback server verifies; the earlier list is put back at
  // the end.
  hv::HttpClient::shared().addExtraCaFile(certs.caFile);
  hv::SimDesktop::shared().reset();
  std::string host = "localhost:" + std::to_string(server.port());

  OfflinePage store;
  store.checkInternetAvailability(host);
  // A 503 leaves the flag false.
  EXPECT_FALSE(store.isInternetActive());

  // With the network unreachable, even a 200 leaves the flag false; the count taken afterwards
  // lets the next step show exactly one request.
  hv::SimDesktop::shared().setNetworkReachable(false);
  status = 200;
  store.checkInternetAvailability(host);
  EXPECT_FALSE(store.isInternetActive());
  size_t sent = server.requestCount();

  hv::SimDesktop::shared().setNetworkReachable(true);
  store.checkInternetAvailability(host);
  EXPECT_TRUE(store.isInternetActive());
  ASSERT_EQ(server.requestCount(), sent + 1);
  auto request = server.requests().back();
  // The check is a HEAD request for the fixed check page.
  EXPECT_EQ(request.method, "HEAD");
  EXPECT_EQ(request.target, "/halvane/networkcheck.aspx");

  // A later failure keeps the flag.
  status = 500;
  store.checkInternetAvailability(host);
  EXPECT_TRUE(store.isInternetActive());

  // Restores the client's CA list and the shared desktop for later tests.
  hv::HttpClient::shared().clearExtraCaFiles();
  for (const std::string& file : savedCaFiles) hv::HttpClient::shared().addExtraCaFile(file);
  hv::SimDesktop::shared().reset();
}

}  // namespace
