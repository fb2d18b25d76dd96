// The monitor as a real process, started through its launch agent by a stand-in browser
// that is killed with SIGKILL at several points of its run: each time the monitor puts back
// every preference (byte for byte), removes the browser's files, zips and uploads the logs
// to the fake service and unloads its agent.
#include <gtest/gtest.h>

#include <map>

#include "companions/companion_process.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/user_defaults.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"

namespace {

using hv::Array;
using hv::Dictionary;
using hv::Value;

std::string monitorSalt() {
  hv::Result<hv::Data> bytes = hv::files::readFile(std::string(HV_SOURCE_DIR) + "/resources/monitor/Settings.plist");
  hv::Result<Value> plist = hv::Value::fromPropertyList(*bytes);
  return *(*plist)["LogUploadSalt"].asString();
}

// Every preference the lockdown changes: its value before the run, the restore-file entry
// that records it, and the value the lockdown sets.
struct Setting {
  std::string domain;
  std::string key;
  Value before;  // null: absent before the run
  Value locked;
  std::string restoreKey;
  Value restoreValue;
};

std::vector<Setting> settings() {
  const Dictionary services{{"com.apple.Terminal - New Window", Value(Dictionary{{"enabled_context_menu", true}})}};
  return {
      {"com.apple.dashboard", "mcx-disabled", Value(), 1, "com.apple.dashboard mcx-disabled", "Remove"},
      {"com.apple.dock", "mcx-expose-disabled", Value(), 1, "com.apple.dock mcx-expose-disabled", "Remove"},
      {".GlobalPreferences", "com.apple.trackpad.forceClick", true, false, "com.apple.trackpad.forceClick", true},
      {"com.apple.dock", "wvous-tl-corner", 5, 1, "topLeftValue", 5},
      {"com.apple.dock", "wvous-tr-corner", 1, 1, "topRightValue", 1},
      {"com.apple.dock", "wvous-br-corner", 13, 1, "bottomRightValue", 13},
      {"com.apple.dock", "wvous-bl-corner", 1, 1, "bottomLeftValue", 1},
      {"com.apple.dock", "autohide", false, true, "autohide", false},
      {"com.apple.dock", "autohide-delay", 0.5, 1000.0, "autohide-delay", 0.5},
      {"com.apple.dock", "no-bouncing", false, true, "no-bouncing", false},
      {"com.apple.screencapture", "show-thumbnail", true, false, "com.apple.screencapture show-thumbnail", true},
      {"com.apple.screencapture", "target", "clipboard", "file", "com.apple.screencapture target", "clipboard"},
      {"ByHost.com.apple.coreservices.useractivityd", "ActivityReceivingAllowed", true, false, "handoffEnabled1", true},
      {"ByHost.com.apple.coreservices.useractivityd", "ActivityAdvertisingAllowed", true, false, "handoffEnabled2", true},
      {"com.apple.dock", "showDesktopGestureEnabled", true, false, "com.apple.dock showDesktopGestureEnabled", true},
      {"com.apple.dock", "showLaunchpadGestureEnabled", true, false, "com.apple.dock showLaunchpadGestureEnabled", true},
      {"com.apple.dock", "showAppExposeGestureEnabled", true, false, "com.apple.dock showAppExposeGestureEnabled", true},
      {"com.apple.dock", "showMissionControlGestureEnabled", true, false,
       "com.apple.dock showMissionControlGestureEnabled", true},
      {"com.apple.HIToolbox", "AppleFnUsageType", 2, 0, "com.apple.dock HIToolbox", 2},
      {"pbs", "NSServicesStatus", Value(services), Value(Dictionary{}), "pbs", Value(services)},
      {"com.apple.AppleMultitouchTrackpad", "TrackpadFourFingerVertSwipeGesture", 2, 0,
       "com.apple.AppleMultitouchTrackpad TrackpadFourFingerVertSwipeGesture", 2},
      {"com.apple.AppleMultitouchTrackpad", "TrackpadThreeFingerHorizSwipeGesture", 1, 0,
       "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerHorizSwipeGesture", 1},
      {"com.apple.driver.AppleBluetoothMultitouch.trackpad", "TrackpadTwoFingerFromRightEdgeSwipeGesture", 3, 0,
       "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadTwoFingerFromRightEdgeSwipeGesture", 3},
      {"com.apple.AppleMultitouchTrackpad", "TrackpadThreeFingerTapGesture", 2, 0,
       "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerTapGesture", 2},
      {"com.apple.WindowManager", "GloballyEnabled", true, false, "com.apple.WindowManager GloballyEnabled", true},
      {"com.apple.touchbar.agent", "PresentationModeGlobal", "app", "fullControlStrip", "PresentationModeGlobal", "app"},
      {"com.apple.touchbar.agent", "PresentationModeFnModes", Value(Dictionary{{"functionKeys", "appWithControlStrip"}}),
       Value(Dictionary{{"functionKeys", "functionKeys"}}), "PresentationModeFnModes_functionKeys", "appWithControlStrip"},
  };
}

class MonitorKillPoints : public ::testing::TestWithParam<std::string> {
 protected:
  hvtest::TempHome home;
  hvtest::FakeProviderService service{
      hvtest::FakeProviderService::Secrets{"shared", "cep", "salt", monitorSalt()}, hvtest::TestCertificates::shared()};

  std::string monitorExecutable() const {
    return hv::Paths::join(hv::Paths::applicationSupport(), "ORN Monitor/Halvane Monitor.app/Contents/MacOS/Halvane Monitor");
  }
  std::string orn(const std::string& name) const {
    return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name);
  }
  void TearDown() override { hvtest::killAll(hvtest::processesRunning(monitorExecutable())); }
};

TEST_P(MonitorKillPoints, MonitorPutsEverythingBackAfterTheBrowserIsKilled) {
  const std::string point = GetParam();
  // The preferences as they are before the run, written by the desktop's own writer.
  Dictionary restore{{"CGSIsSymbolicHotKeyEnabled", "YES"}, {"TouchBarPlistExisted", true}};
  Dictionary locked, before;
  hv::UserDefaults("com.apple.dashboard").setObject("layer-gadgets", Value(Array{}));
  hv::UserDefaults("com.apple.symbolichotkeys")
      .setObject("AppleSymbolicHotKeys", Value(Dictionary{{"184", Value(Dictionary{{"enabled", true}})}}));
  for (const Setting& s : settings()) {
    if (!s.before.isNull()) hv::UserDefaults(s.domain).setObject(s.key, s.before);
    restore.set(s.restoreKey, s.restoreValue);
    auto put = [&](Dictionary& into, const Value& value) {
      Value* domain = into.find(s.domain);
      if (!domain) into.set(s.domain, Value(Dictionary{})), domain = into.find(s.domain);
      domain->asDictionary()->set(s.key, value);
    };
    put(locked, s.locked);
    if (!s.before.isNull()) put(before, s.before);
  }
  std::map<std::string, std::string> beforeBytes;
  hv::Result<std::vector<std::string>> prefs = hv::files::listDirectory(hv::Paths::preferences());
  ASSERT_TRUE(prefs.ok());
  for (const std::string& name : *prefs) beforeBytes[name] = hvtest::readText(hv::Paths::join(hv::Paths::preferences(), name));

  const std::string plan = (home / "plan.plist").string();
  hvtest::writePlist(plan, Value(Dictionary{{"restore", Value(restore)}, {"locked", Value(locked)},
                                            {"before", Value(before)}, {"hotKeysBackup", true}}));
  auto browser = hvtest::ChildProcess::start(
      hvtest::standInBrowserExecutable(),
      {"--monitor", hvtest::builtBundle() + "/Contents/MacOS/Halvane Monitor.app", "--endpoint", service.logUploadUrl(),
       "--plan", plan, "--stop-at", point},
      {"HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile});
  ASSERT_TRUE(browser);
  ASSERT_TRUE(hvtest::waitUntil([&] { return hv::files::exists((home / ("at-" + point)).string()); }, 60))
      << "the stand-in browser did not reach " << point;
  ASSERT_TRUE(hvtest::waitUntil([&] { return hvtest::logsOf("Halvane Monitor").find("Halvane is running.") != std::string::npos; }, 60));

  browser->kill(SIGKILL);
  EXPECT_EQ(browser->waitForExit(10), -SIGKILL);
  ASSERT_TRUE(hvtest::waitUntil(
      [&] {
        return hvtest::logsOf("Halvane Monitor").find("Application termination cleanup completed") != std::string::npos &&
               hvtest::processesRunning(monitorExecutable()).empty();
      },
      120))
      << hvtest::logsOf("Halvane Monitor");

  // Every preference file is what it was before the run, byte for byte.
  for (const auto& [name, bytes] : beforeBytes)
    EXPECT_EQ(hvtest::readText(hv::Paths::join(hv::Paths::preferences(), name)), bytes) << name << " at " << point;
  const std::string monitorLog = hvtest::logsOf("Halvane Monitor");
  EXPECT_NE(monitorLog.find("These entries are not restored"), std::string::npos);

  // The browser's files, the agent and the monitor's copy are gone.
  for (const char* gone : {"restoreFile.plist", "halvane.plist", "HVlaunched.plist", "com.quorvel.HVMonitor.plist",
                           "com.apple.symbolichotkeys.plist"})
    EXPECT_FALSE(hv::files::existsNoFollow(orn(gone))) << gone;
  EXPECT_FALSE(hv::files::existsNoFollow(hv::Paths::join(hv::Paths::applicationSupport(), "ORN Monitor")));
  EXPECT_EQ(hvtest::readText((home / ".hv-sim/launchd.plist").string()).find("com.quorvel.HVMonitor"), std::string::npos);

  // Every log reached the service, signed, and nothing is left in the log folder.
  std::vector<std::string> uploaded;
  for (const hvtest::ReceivedLogUpload& upload : service.logUploads()) {
    EXPECT_TRUE(upload.signatureValid);
    EXPECT_EQ(upload.param("candidate-id"), "CAND-7");
    EXPECT_EQ(upload.archive.substr(0, 2), "PK");
    uploaded.push_back(upload.fileName);
  }
  EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), "Halvane 2026-12-12--10-00-00-000.log.zip"), uploaded.end());
  if (point == "test-running" || point == "shutting-down")
    EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), "Halvane 2026-12-12--10-05-00-000.log.zip"), uploaded.end());
  hv::Result<std::vector<std::string>> left = hv::files::listDirectory(hv::Paths::join(hv::Paths::logs(), "Halvane"));
  EXPECT_TRUE(left.ok() && left->empty()) << (left.ok() && !left->empty() ? left->front() : "");
}

INSTANTIATE_TEST_SUITE_P(Points, MonitorKillPoints,
                         ::testing::Values("lockdown-started", "lockdown-midway", "test-running", "shutting-down"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace

namespace {

class MonitorAlone : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  std::string monitor = hvtest::builtBundle() + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor";
  std::string orn(const std::string& name) const { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name); }
  void TearDown() override { hvtest::killAll(hvtest::processesRunning(monitor)); }
};

// Started while the browser is not running, without an upload endpoint and without its
// agent loaded: it restores at once, keeps the logs it cannot send, loads its agent again
// for the upload wait (the monitor that agent starts never runs the sequence twice) and
// unloads it.
TEST_F(MonitorAlone, WithoutTheBrowserItFinishesAtOnceAndKeepsWhatItCannotSend) {
  hv::UserDefaults("com.apple.dock").setBool("autohide", true);
  hvtest::writePlist(orn("restoreFile.plist"), Value(Dictionary{{"autohide", false}}));
  hvtest::writePlist(orn("halvane.plist"), Value(Dictionary{{"appName", "Halvane"}, {"programId", "P"}}));
  hvtest::writePlist(orn("HVlaunched.plist"), Value(Dictionary{}));
  const std::string agent = orn("com.quorvel.HVMonitor.plist");
  hvtest::writePlist(agent, Value(Dictionary{{"Label", "com.quorvel.HVMonitor"},
                                             {"ProgramArguments", Array{Value(monitor)}},
                                             {"RunAtLoad", true}}));
  const std::string logFolder = hv::Paths::join(hv::Paths::logs(), "Halvane");
  ASSERT_TRUE(hv::files::createDirectory(logFolder).ok());
  ASSERT_TRUE(hv::files::writeFile(logFolder + "/Halvane 1.log", std::string("kept")).ok());
  ASSERT_TRUE(hv::files::writeFile(logFolder + "/Halvane 0.log.zip", std::string("PK kept")).ok());

  auto process = hvtest::ChildProcess::start(monitor, {});
  ASSERT_TRUE(process);
  EXPECT_EQ(process->waitForExit(60), 0);
  ASSERT_TRUE(hvtest::waitUntil([&] { return hvtest::processesRunning(monitor).empty(); }, 30));

  EXPECT_FALSE(hv::UserDefaults("com.apple.dock").boolForKey("autohide"));
  for (const char* gone : {"restoreFile.plist", "halvane.plist", "HVlaunched.plist", "com.quorvel.HVMonitor.plist"})
    EXPECT_FALSE(hv::files::existsNoFollow(orn(gone))) << gone;
  EXPECT_EQ(hvtest::readText(logFolder + "/Halvane 1.log"), "kept");
  EXPECT_EQ(hvtest::readText(logFolder + "/Halvane 0.log.zip"), "PK kept");
  const std::string log = hvtest::logsOf("Halvane Monitor");
  for (const char* line : {"Halvane is not running. Terminating application...", "Upload aborted: endPointURL is nil or empty",
                           "Agent loaded successfully", "Successfully unloaded HVMonitor agent",
                           "Application termination cleanup completed"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The monitor its agent started again either gave way or was ended by the unload.
  const std::string done = "Application termination cleanup completed";
  EXPECT_EQ(log.find(done), log.rfind(done)) << log;
  EXPECT_EQ(hvtest::readText((home / ".hv-sim/launchd.plist").string()).find("com.quorvel.HVMonitor"), std::string::npos);
}

}  // namespace
