// The start-up of the real application delegate on the simulated desktop: with and without
// network, the relaunch guard, the early ends, the virtual-machine applications and the
// local server address window.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <utility>

#include "core/HVRelaunchGuard.h"
#include "core/delegate_fixture.h"
#include "hv/clock.h"
#include "hv/event.h"
#include "hv/files.h"
#include "hv/notification_center.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "hv/user_defaults.h"
#include "hv/window.h"
#include "lockdown/desktop_states.h"
#include "restore/HVRestoreFile.h"
#include "support/child_process.h"
#include "support/lockdown_stand_ins.h"
#include "support/wait_bounds.h"

namespace delegatetest {
namespace {

using hvtest::ServiceFault;
using StartupTest = DelegateFixture;

TEST_F(StartupTest, OfflineStartShowsTheStoredPageAndSkipsTheNetworkSteps) {
  offlineSettings();
  ASSERT_FALSE(launch());

  // The guard of this run is written.
  ASSERT_TRUE(hv::files::exists(guardPath()));
  auto guard = hv::Value::fromPropertyList(*hv::files::readFile(guardPath()));
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(guard->asDictionary()->get("Halvane Launched"), hv::Value(true));

  ASSERT_NE(controller(), nullptr);
  EXPECT_EQ(controller()->shownHTML(), std::optional<std::string>(kStoredPage));
  EXPECT_EQ(HVStartupState::shared().offlinePageText, std::optional<std::string>(kStoredPage));
  EXPECT_EQ(controller()->processManager(), nullptr);

  // Nothing that needs the network ran.
  EXPECT_FALSE(recorded(kSecuritySetupRan));
  EXPECT_FALSE(recorded(kMediaPermissionsAsked));
  EXPECT_FALSE(recorded("HVProcessManager.enableSecurityWithAAC"));
  EXPECT_FALSE(recorded("LidCloseDetection.setupLidNotifications"));
  EXPECT_FALSE(hv::files::exists(hv::Paths::expandTilde("~/Library/Application Support/ORN Monitor")));
  EXPECT_EQ(storeCalls, 0);
  EXPECT_TRUE(alerts().empty());
  EXPECT_FALSE(exitCode());
}

TEST_F(StartupTest, NetworkStartRunsEveryStepAgainstTheFakeService) {
  // An old staged updater is cleared away; the monitor is copied fresh.
  const std::string updater = hv::Paths::expandTilde("~/Library/Application Support/ORN Updater");
  write(updater + "/Halvane Updater.app/Contents/Info.plist", "old");
  write(updater + "/HVWatcher", "old");
  onlineSettings(
      hv::Dictionary{{"HomePage", "https://exam.test/start"}, {"LoggingEnabled", true}, {"ShowSystemPanel", true}});
  ASSERT_FALSE(launch());

  EXPECT_EQ(fake->requestsTo(hvtest::FakeProviderService::kConfigurationPath).size(), 1u);
  EXPECT_TRUE(hv::files::exists(guardPath()));
  EXPECT_TRUE(hv::files::exists(hv::Paths::expandTilde(
      "~/Library/Application Support/ORN Monitor/Halvane Monitor.app/Contents/MacOS/Halvane Monitor")));
  EXPECT_FALSE(hv::files::exists(updater));

  auto calls = HVCallRecorder::shared().calls();
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // Security set-up before the lockdown; permissions, assessment, lockdown, lid, panel in order.
  std::vector<std::string> order{kSecuritySetupRan,
                                 kMediaPermissionsAsked,
                                 "HVProcessManager.enableSecurityWithAAC",
                                 kLockdownStarted,
                                 "LidCloseDetection.setupLidNotifications",
                                 kPanelShown};
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_LT(at(order[i]), static_cast<long>(calls.size())) << order[i];
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
    }
  }

  ASSERT_NE(controller(), nullptr);
  EXPECT_EQ(controller()->shownHTML(), std::nullopt);
  EXPECT_EQ(controller()->processManager(), delegate->processManager());
  EXPECT_FALSE(HVStartupState::shared().offlinePageText);
  EXPECT_EQ(storeCalls, 1);
  EXPECT_TRUE(alerts().empty());
}

// Who wrote the guard that a start finds.
enum class GuardWriter { Running, Ended, OlderFormat, Unreadable };

struct GuardCase {
  const char* name;
  GuardWriter writer;
  bool runStillGoing;
};

class StartupGuardTest : public DelegateFixture, public ::testing::WithParamInterface<GuardCase> {};

// A start that finds the guard asks for a relaunch and ends with 0. While the run that wrote
// the guard still goes, nothing of it is touched; once it has ended without its clean-up (a
// crash of browser and monitor), this start's exit puts its settings back and removes the
// restore file and the guard, so the next start runs.
TEST_P(StartupGuardTest, AGuardAsksForARelaunchAndOnlyAnEndedRunsSettingsComeBack) {
  const GuardCase& c = GetParam();
  offlineSettings();
  auto writer = hvtest::ChildProcess::start("/bin/sleep", {"600"});
  ASSERT_TRUE(writer);
  const std::optional<unsigned long long> started = hv::ProcessTable::startTime(writer->pid());
  ASSERT_TRUE(started);
  if (c.writer != GuardWriter::Running) {
    writer->kill(SIGKILL);
    ASSERT_TRUE(writer->waitForExit(hvtest::kHangGuardSeconds));
  }
  hv::Dictionary guard{{"Halvane Launched", true}};
  if (c.writer == GuardWriter::Running || c.writer == GuardWriter::Ended) {
    guard.set("WriterProcessIdentifier", hv::Value(static_cast<long long>(writer->pid())));
    guard.set("WriterProcessStartTime", hv::Value(static_cast<long long>(*started)));
  }
  write(guardPath(), c.writer == GuardWriter::Unreadable ? std::string("not a property list")
                                                         : hv::Value(guard).toXMLPropertyList());
  // The run switched the Dock's auto-hide on; it was off before.
  hv::UserDefaults("com.apple.dock").setBool("autohide", true);
  ASSERT_TRUE(HVRestoreFile::write(hv::Dictionary{{"autohide", false}}).ok());
  ASSERT_TRUE(launch());

  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].messageText, "Relaunch Required");
  EXPECT_EQ(alerts()[0].informativeText, "The application needs to be relaunched.");
  EXPECT_EQ(exitCode(), "0");
  EXPECT_EQ(delegate->context().mainBrowserWindowController, nullptr);
  EXPECT_EQ(hv::files::exists(guardPath()), c.runStillGoing);
  EXPECT_EQ(hv::files::exists(HVRestoreFile::path()), c.runStillGoing);
  EXPECT_EQ(hv::UserDefaults("com.apple.dock").boolForKey("autohide"), c.runStillGoing);
  EXPECT_EQ(recorded("HVSystemLockdown.stopLockdown"), !c.runStillGoing);
  if (c.writer == GuardWriter::Running) writer->kill(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Writers, StartupGuardTest,
                         ::testing::Values(GuardCase{"WriterRunning", GuardWriter::Running, true},
                                           GuardCase{"WriterEnded", GuardWriter::Ended, false},
                                           GuardCase{"OlderFormatNoOtherStart", GuardWriter::OlderFormat, false},
                                           GuardCase{"UnreadableNoOtherStart", GuardWriter::Unreadable, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A virtual clock that runs a step once, when the shut-down pauses before it puts settings
// back: what other programs do meanwhile.
class PauseStepClock : public hv::VirtualClock {
 public:
  std::function<void()> atTerminationPause;
  void sleepFor(double seconds) override {
    if (seconds == HVShutdownSequence::kTerminationPause && atTerminationPause)
      std::exchange(atTerminationPause, nullptr)();
    hv::VirtualClock::sleepFor(seconds);
  }
};

// A start stopped at the guard of a run that ended (its browser killed). While its alert is
// up, that run's monitor puts its settings back and removes its guard, and a newer run locks
// down: this start's exit leaves every value of the newer run switched, with its restore file
// and guard.
TEST_F(StartupTest, AStartStoppedAtAnEndedRunsGuardLeavesANewerRunsLockdownAlone) {
  offlineSettings();
  lockdowntest::featuresOn();
  auto desktop = [] {
    lockdowntest::PreferenceSnapshot snapshot = lockdowntest::snapshotPreferences();
    snapshot.erase("com.orn.halvane.plist");
    return snapshot;
  };
  const lockdowntest::PreferenceSnapshot before = desktop();
  auto writeGuard = [this](const hvtest::ChildProcess& writer) {
    hv::Dictionary guard{
        {"Halvane Launched", true},
        {"WriterProcessIdentifier", static_cast<long long>(writer.pid())},
        {"WriterProcessStartTime", static_cast<long long>(hv::ProcessTable::startTime(writer.pid()).value_or(0))}};
    write(guardPath(), hv::Value(guard).toXMLPropertyList());
  };
  auto ended = hvtest::ChildProcess::start("/bin/sleep", {"600"});
  auto newer = hvtest::ChildProcess::start("/bin/sleep", {"600"});
  ASSERT_TRUE(ended && newer);
  writeGuard(*ended);
  HVSystemLockdown::create()->startLockdown();
  ended->kill(SIGKILL);
  ASSERT_TRUE(ended->waitForExit(hvtest::kHangGuardSeconds));

  lockdowntest::PreferenceSnapshot newerLocked;
  std::string newerRestoreFile, newerGuard;
  auto pauseClock = std::make_shared<PauseStepClock>();
  hv::ScopedClock scopedPauseClock(pauseClock);
  pauseClock->atTerminationPause = [&] {
    // The ended run's monitor: every value back, then its guard goes.
    auto monitor = HVSystemLockdown::create();
    monitor->stopLockdown();
    ASSERT_TRUE(monitor->restoreComplete());
    ASSERT_TRUE(hv::files::remove(guardPath()).ok());
    ASSERT_EQ(desktop(), before);
    // The newer run: its guard, then its lockdown under the settings lock.
    writeGuard(*newer);
    auto lock = HVRelaunchGuard::lockSettings();
    ASSERT_TRUE(lock.ok()) << lock.error().description;
    HVSystemLockdown::create()->startLockdown();
    newerLocked = desktop();
    newerRestoreFile = *hv::files::readText(HVRestoreFile::path());
    newerGuard = *hv::files::readText(guardPath());
  };
  ASSERT_TRUE(launch());

  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].messageText, "Relaunch Required");
  EXPECT_EQ(exitCode(), "0");
  ASSERT_FALSE(pauseClock->atTerminationPause);
  EXPECT_NE(newerLocked, before);
  EXPECT_EQ(desktop(), newerLocked);
  hv::Result<std::string> restoreFile = hv::files::readText(HVRestoreFile::path());
  hv::Result<std::string> guard = hv::files::readText(guardPath());
  ASSERT_TRUE(restoreFile.ok() && guard.ok());
  EXPECT_EQ(*restoreFile, newerRestoreFile);
  EXPECT_EQ(*guard, newerGuard);
  newer->kill(SIGKILL);
}

TEST_F(StartupTest, AStartThatWroteTheGuardRemovesItAtItsEnd) {
  offlineSettings();
  ASSERT_FALSE(launch());
  ASSERT_TRUE(hv::files::exists(guardPath()));
  quit();
  EXPECT_FALSE(hv::files::exists(guardPath()));
  EXPECT_TRUE(recorded("HVSystemLockdown.stopLockdown"));
}

// A stop that could not put every value back (a full disk) keeps the guard: the monitor
// or the next start tries again.
TEST_F(StartupTest, AStopThatCouldNotPutEverythingBackKeepsTheGuard) {
  class IncompleteLockdown : public RecordingSystemLockdown {
   public:
    bool restoreComplete() const override { return false; }
  };
  HVSystemLockdown::setFactory([] { return std::make_shared<IncompleteLockdown>(); });
  offlineSettings();
  ASSERT_FALSE(launch());
  quit();
  EXPECT_TRUE(recorded("HVSystemLockdown.stopLockdown"));
  EXPECT_TRUE(hv::files::exists(guardPath()));
}

TEST_F(StartupTest, AGuardIsIgnoredWhenTheNetworkCameBack) {
  offlineSettings();
  write(guardPath(), "this run's own guard");
  HVStartupState::shared().setInternetRestored(true);
  EXPECT_FALSE(launch());
  EXPECT_TRUE(alerts().empty());
}

TEST_F(StartupTest, QuitAfterConfigurationShowsCompletionAndEndsWithCodeZero) {
  arguments.push_back("-deleteOnly");
  onlineSettings();
  ASSERT_TRUE(launch());
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].informativeText, "Installation Complete. Shortcut added to your desktop.");
  EXPECT_EQ(exitCode(), "0");
  EXPECT_FALSE(recorded(kSecuritySetupRan));
  EXPECT_FALSE(recorded(kLockdownStarted));
  EXPECT_EQ(delegate->context().mainBrowserWindowController, nullptr);
}

struct ConfigFailureCase {
  const char* name;
  const char* identity;
  std::vector<ServiceFault> faults;
  const char* title;
  const char* text;  // a part of the informative text
};

TEST_F(StartupTest, ConfigurationFailuresEndWithCodeOneAndTheirTexts) {
  const std::vector<ConfigFailureCase> cases{
      // No launch identity: the store keeps its own texts for all three kinds.
      {"configuration", nullptr, {}, "Configuration Error", "does not have the required configuration parameters"},
      // The network check answers; both tries answered 503.
      {"server",
       "PRG-ENV-INST-CAND",
       {ServiceFault::none(), ServiceFault::withStatus(503), ServiceFault::withStatus(503)},
       "Server Error",
       "The test server could not be reached."},
      // The network check answers; secure tries fail, plain http answers.
      {"tls",
       "PRG-ENV-INST-CAND",
       {ServiceFault::none(), ServiceFault::close(), ServiceFault::close()},
       "TLS Error",
       "A secure connection to 127.0.0.1 could not be established."},
  };
  for (const ConfigFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    onlineSettings({}, c.identity, c.faults);
    ASSERT_TRUE(launch());
    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(alerts()[0].messageText, c.title);
    EXPECT_NE(alerts()[0].informativeText.find(c.text), std::string::npos) << alerts()[0].informativeText;
    EXPECT_EQ(exitCode(), "1");
    EXPECT_FALSE(recorded(kSecuritySetupRan));
    EXPECT_FALSE(hv::files::exists(guardPath()));
  }
}

TEST_F(StartupTest, AConfigurationFailureReportedLaterEndsTheRunWithItsText) {
  offlineSettings();
  ASSERT_FALSE(launch());
  hv::NotificationCenter::defaultCenter().post(
      kHVSettingsServerError, nullptr,
      hv::Value(hv::Dictionary{{"ErrorTitle", "Service down"}, {"ErrorText", "Try again at noon."}}));
  try {
    hv::RunLoop::main().runUntil([this] { return app->isTerminated(); }, 30);
  } catch (const hv::ApplicationTerminated&) {
  }
  ASSERT_TRUE(app->isTerminated());
  ASSERT_FALSE(alerts().empty());
  EXPECT_EQ(alerts()[0].messageText, "Service down");
  EXPECT_EQ(alerts()[0].informativeText, "Try again at noon.");
  // The controller was asked for an error shut-down, so its own alert follows.
  EXPECT_TRUE(controller()->appShutdownRequested());
  EXPECT_EQ(exitCode(), "1");
}

// A process list that shows the virtual-machine application for the first `times` looks.
class VanishingProcessInfo : public NBProcessInfo {
 public:
  VanishingProcessInfo(std::string name, int times) : name_(std::move(name)), times_(times) {}
  std::vector<NBProcess> allProcesses() override {
    std::vector<NBProcess> list{{"Finder", "Finder", 300, false}};
    if (times_-- > 0) list.push_back({name_, name_, 400, false});
    return list;
  }

 private:
  std::string name_;
  int times_;
};

TEST_F(StartupTest, VirtualMachineApplicationsBlockTheStart) {
  struct Case {
    const char* process;
    int visibleFor;
    std::vector<const char*> answers;
    size_t alertsShown;
    std::optional<std::string> code;
    const char* product;
  };
  const std::vector<Case> cases{
      {"Parallels", 99, {"Try Again", "Close"}, 2, "5", "Parallels"},
      {"VirtualBox", 1, {"Try Again"}, 1, std::nullopt, "Sun VirtualBox"},  // quit before the retry
      {"vmware", 99, {"Close"}, 1, "5", "VMware Fusion"},
      {"vmware-tools", 99, {}, 0, std::nullopt, nullptr},  // only exact names count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    freshCase();
    onlineSettings(hv::Dictionary{{"QuitAllAppsOnLaunch", true}});
    NBProcessInfo::setShared(std::make_shared<VanishingProcessInfo>(c.process, c.visibleFor));
    for (const char* a : c.answers) answerAlerts({a});
    bool ended = launch();
    EXPECT_EQ(ended, c.code.has_value());
    ASSERT_EQ(alerts().size(), c.alertsShown);
    if (c.product) {
      EXPECT_EQ(alerts()[0].messageText, "Virtual Machine is Active");
      EXPECT_NE(alerts()[0].informativeText.find(std::string("please quit ") + c.product + " properly"),
                std::string::npos);
      EXPECT_EQ(alerts()[0].buttons, (std::vector<std::string>{"Try Again", "Close"}));
    }
    EXPECT_EQ(exitCode(), c.code);
    EXPECT_EQ(recorded(kSecuritySetupRan), !c.code.has_value());
  }
}

TEST_F(StartupTest, OptionAloneAtLaunchStopsForTheLocalServerAddressWindow) {
  struct Case {
    uint64_t flags;
    bool stops;
  };
  for (const Case& c :
       {Case{hv::ModifierFlag::Option, true}, Case{hv::ModifierFlag::Option | hv::ModifierFlag::Command, false},
        Case{hv::ModifierFlag::Option | hv::ModifierFlag::Control, false}}) {
    SCOPED_TRACE(c.flags);
    freshCase();
    onlineSettings();
    hv::SimDesktop::shared().setModifierFlags(c.flags);
    ASSERT_FALSE(launch());
    EXPECT_EQ(delegate->context().isShowingLocalServerAddressWindow, c.stops);
    const auto windows = hv::Window::windows();
    EXPECT_EQ(std::any_of(windows.begin(), windows.end(),
                          [](const auto& w) { return w->title() == "Local Server Address" && w->isVisible(); }),
              c.stops);
    EXPECT_EQ(recorded(kSecuritySetupRan), !c.stops);
    EXPECT_EQ(delegate->context().mainBrowserWindowController != nullptr, !c.stops);
  }
}

TEST_F(StartupTest, AQuarantinedCopyOutsideItsInstallationIsRefused) {
  struct Case {
    const char* attribute;
    bool refused;
  };
  for (const Case& c : {Case{"0181;65a1b2c3;Safari;", false}, Case{"03c1;65a1b2c3;;", false},
                        Case{"0083;65a1b2c3;Safari;", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.attribute);
    freshCase();
    offlineSettings(hv::Dictionary{{"Properties", hv::Dictionary{{"ExitOnGateKeeperNotarized", "true"}}}});
    std::string text = c.attribute;
    ASSERT_TRUE(hv::files::setXattr(bundle, "com.apple.quarantine", hv::Data(text.begin(), text.end())).ok());
    HVSystemServices::shared().registerApplicationPath("com.orn.halvane", "/Applications/Halvane.app");
    EXPECT_EQ(launch(), c.refused);
    if (c.refused) {
      ASSERT_FALSE(alerts().empty());
      EXPECT_EQ(alerts()[0].messageText, "Attention Required");
      EXPECT_NE(alerts()[0].informativeText.find("/Applications/Halvane.app"), std::string::npos);
      EXPECT_EQ(alerts()[0].buttons, std::vector<std::string>{"Quit"});
      EXPECT_EQ(exitCode(), "0");
    } else {
      EXPECT_TRUE(alerts().empty());
    }
  }
}

TEST_F(StartupTest, TheInitialisationRunsAgainWhenTheNetworkReturns) {
  offlineSettings();
  ASSERT_FALSE(launch());
  auto first = delegate->context().mainBrowserWindowController;

  online = true;
  HVStartupState::shared().setInternetRestored(true);
  delegate->performApplicationInitialization();

  // The same window, reconfigured; no second guard check, observers not doubled.
  EXPECT_EQ(delegate->context().mainBrowserWindowController, first);
  EXPECT_TRUE(recorded("HVMainBrowserWindowController.reconfigureWKWebView"));
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(storeCalls, 1);
}

// The network comes back just after the start looked at it: the start goes on offline as a
// whole. A start that left out the network's steps (the security set-up among them) must not
// then lock down and show the page as an online one.
TEST_F(StartupTest, TheNetworkComingBackDuringTheStartLeavesItOffline) {
  offlineSettings();
  int looks = 0;
  HVOfflineStoreAccess access;
  access.isNetworkActive = [&looks] { return looks++ > 0; };
  access.offlinePageText = [this](const HVLaunchIdentity&) { return storedPage; };
  access.storeOfflinePage = [this] { ++storeCalls; };
  HVOfflineStoreAccess::set(std::move(access));
  ASSERT_FALSE(launch());

  EXPECT_GE(looks, 1);
  EXPECT_FALSE(recorded(kSecuritySetupRan));
  EXPECT_FALSE(recorded("HVProcessManager.enableSecurityWithAAC")) << "online lockdown without the security set-up";
  EXPECT_EQ(storeCalls, 0);
  EXPECT_EQ(HVStartupState::shared().offlinePageText, std::optional<std::string>(kStoredPage));
  // The lock-down and the window go on offline too: no online lock-down, the stored page.
  EXPECT_FALSE(recorded(kLockdownStarted)) << "online lockdown of a start that went on offline";
  ASSERT_NE(controller(), nullptr);
  EXPECT_EQ(controller()->shownHTML(), std::optional<std::string>(kStoredPage));
  EXPECT_EQ(controller()->processManager(), nullptr);
}

}  // namespace
}  // namespace delegatetest
