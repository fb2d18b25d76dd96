// The end of a run of the real application delegate: the clean-up at termination in its
// fixed order, exit codes, the error shut-down requested by the window controller, the
// user-session switch, display changes and the exit notification to the page.
#include <gtest/gtest.h>

#include "app/HVShutdownSequence.h"
#include "core/delegate_fixture.h"
#include "hv/command_runner.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "restore/HVRestoreFile.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/lockdown_stand_ins.h"

namespace delegatetest {
namespace {

// Stand-ins that also note whether the relaunch guard is still there when they are asked.
class GuardWatchingLid : public HVStandInLidCloseDetection {
 public:
  // After the base teardown, records whether the relaunch guard file still exists. The quit test
  // expects it present here and gone by the snapshot stop, which pins its removal between those
  // two steps.
  void teardownLidNotifications() override {
    HVStandInLidCloseDetection::teardownLidNotifications();
    HVCallRecorder::shared().record(std::string("guard at lid teardown: ") +
                                    (hv::files::exists(HVStartupSequence::relaunchGuardPath()) ? "present" : "gone"));
  }
};

class GuardWatchingSnapshots : public HVStandInSnapshotManager {
 public:
  // The matching check one step later in the quit sequence.
  void stopWatching() override {
    HVStandInSnapshotManager::stopWatching();
    HVCallRecorder::shared().record(std::string("guard at snapshot stop: ") +
                                    (hv::files::exists(HVStartupSequence::relaunchGuardPath()) ? "present" : "gone"));
  }
};

// Records start and stop without doing any cache work, so the quit order can show when the cache
// manager is stopped.
class RecordingCacheManager : public HVCacheManager {
 public:
  void startCacheManager() override { HVCallRecorder::shared().record("HVCacheManager.startCacheManager"); }
  void stopCacheManager() override { HVCallRecorder::shared().record("HVCacheManager.stopCacheManager"); }
};

// A page that registered exit callbacks and describes every code.
class DescribingPage : public HVJavaScriptAccessible {
 public:
  // The base call keeps the request on record, which exitDescriptionRequests reads later. The
  // returned JSON gives exitCode and the description "code N" for code N; the doubled braces are
  // literal braces in the format string.
  std::string exitDescriptionForCode(int32_t code) override {
    HVJavaScriptAccessible::exitDescriptionForCode(code);
    return fmt::format(R"({{"exitCode":{},"description":"code {}","timeUTC":"2024-01-01 00:00:00"}})", code, code);
  }
};

class ShutdownTest : public DelegateFixture {
 protected:
  // Made again in SetUp. The factory captures this and reads page only when a controller is made,
  // so every controller of a test gets that test's page.
  std::shared_ptr<DescribingPage> page = std::make_shared<DescribingPage>();

  void SetUp() override {
    DelegateFixture::SetUp();
    page = std::make_shared<DescribingPage>();
    HVMainBrowserWindowController::setFactory([this](HVBrowserEngine engine) {
      auto controller = std::make_shared<HVStandInBrowserWindowController>(engine);
      controller->setJSController(page);
      return controller;
    });
  }

  void TearDown() override {
    // The simulated script tool is unregistered in every test, whether or not recordScripts ran.
    hv::CommandRunner::shared().unregisterSimulated("osascript");
    DelegateFixture::TearDown();
  }

  // The session scripts run through the desktop's script tool; each run is recorded as
  // "osascript <script>" and answers nothing.
  static void recordScripts() {
    hv::CommandRunner::shared().registerSimulated("osascript", [](const hv::SimulatedInvocation& call) {
      // Only the last argument is kept: a script file path or the inline script text, as the quit
      // test expects.
      HVCallRecorder::shared().record("osascript " + (call.arguments.empty() ? "" : call.arguments.back()));
      return hv::CommandResult{};
    });
  }

  // Returns the recorded calls from the first one equal to first onward; if first was never
  // recorded, the result is empty.
  std::vector<std::string> callsFrom(const std::string& first) const {
    std::vector<std::string> calls = HVCallRecorder::shared().calls();
    auto start = std::find(calls.begin(), calls.end(), first);
    return std::vector<std::string>(start, calls.end());
  }

  void runUntilTerminated() {
    try {
      // Waits, with a limit of 60, for termination. Termination may also arrive as
      // ApplicationTerminated thrown out of the run loop, and is then noted in terminated.
      hv::RunLoop::main().runUntil([this] { return app->isTerminated(); }, 60);
    } catch (const hv::ApplicationTerminated&) {
      terminated = true;
    }
  }
};

TEST_F(ShutdownTest, QuitUndoesEverythingInItsFixedOrder) {
  LidCloseDetection::setFactory([] { return std::make_shared<GuardWatchingLid>(); });
  HVSnapshotManager::setFactory([] { return std::make_shared<GuardWatchingSnapshots>(); });
  HVCacheManager::setFactory([] { return std::make_shared<RecordingCacheManager>(); });
  const std::string resources = bundle + "/Contents/Resources/";
  write(resources + "After.scpt", "compiled");
  write(resources + "ForceLogout.scpt", "compiled");
  // The three scripts at the end of the expected order come from these options.
  onlineSettings(hv::Dictionary{{"PostflightAppleScript", "After.scpt"},
                                {"QuitFinderOnLaunch", true},
                                {"AutomaticallyLogoutOnQuit", true},
                                {"ForceLogoutOnQuit", true}});
  ASSERT_FALSE(launch());
  // Launch left a restore file and the Always cookie policy; quit must remove the one and restore
  // the other.
  ASSERT_TRUE(hv::files::exists(HVRestoreFile::path()));
  ASSERT_EQ(HVSystemServices::shared().cookieAcceptPolicy(), HVCookieAcceptPolicy::Always);
  // The display kept awake during the run.
  if (delegate->context().assertionID == 0) {
    ASSERT_EQ(HVSystemServices::shared().createPowerAssertion("NoDisplaySleepAssertion", 255, "Describe Activity Type",
                                                              &delegate->context().assertionID),
              0);
  }
  const double before = clock->monotonic();

  // Registered only after launch, so the scripts recorded are those run by quit.
  recordScripts();
  quit();
  ASSERT_TRUE(terminated);

  // The lockdown stops before the lid and snapshot teardowns, and the scripts run last, after the
  // cache manager.
  EXPECT_EQ(callsFrom("HVProcessManager.processKillLOnExlitList"),
            (std::vector<std::string>{"HVProcessManager.processKillLOnExlitList", "HVMainBrowserWindowController.close",
                                      "HVProcessManager.stopProcessManager", "HVSystemLockdown.stopLockdown",
                                      "LidCloseDetection.teardownLidNotifications", "guard at lid teardown: present",
                                      "HVSnapshotManager.stopWatching", "guard at snapshot stop: gone",
                                      "HVCacheManager.stopCacheManager", "osascript " + resources + "After.scpt",
                                      "osascript tell application \"Finder\" to launch",
                                      "osascript " + resources + "ForceLogout.scpt"}));
  // The virtual clock sums its steps in floating point: the pause may come back an ulp short.
  EXPECT_GE(clock->monotonic() - before, HVShutdownSequence::kTerminationPause - 1e-9);
  // No code was set during the run, so the written exit code is 0.
  EXPECT_EQ(exitCode(), "0");
  EXPECT_FALSE(hv::files::exists(guardPath()));
  EXPECT_FALSE(hv::files::exists(HVRestoreFile::path()));
  EXPECT_EQ(HVSystemServices::shared().cookieAcceptPolicy(), HVCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  EXPECT_TRUE(HVSystemServices::shared().heldPowerAssertions().empty());
  EXPECT_TRUE(alerts().empty());
}

TEST_F(ShutdownTest, AnEarlierCodeIsKeptAndTheLockdownLeftByACrashIsUndone) {
  // An offline run never starts the lockdown; a restore file from a crashed run is still
  // restored at the end, and one that cannot be read is kept as it is (the only record of
  // the values from before).
  offlineSettings();
  write(HVRestoreFile::path(), "left by a crashed run");
  ASSERT_FALSE(launch());
  // Set before quit, which keeps it instead of writing 0.
  ExitCode::init().setExitCode(15);
  quit();
  EXPECT_EQ(exitCode(), "15");
  EXPECT_TRUE(recorded("HVSystemLockdown.stopLockdown"));
  const std::string_view left = "left by a crashed run";
  EXPECT_EQ(hv::files::readFile(HVRestoreFile::path()).value(), hv::Data(left.begin(), left.end()));
}

TEST_F(ShutdownTest, TheAssessmentModeLeavesTheLockdownAlone) {
  // With this option on, the run never touches the lockdown, yet still ends with code 0.
  onlineSettings(hv::Dictionary{{"EnableAutomaticAssessmentConfiguration", true}});
  ASSERT_FALSE(launch());
  quit();
  EXPECT_FALSE(recorded("HVSystemLockdown.startLockdown"));
  EXPECT_FALSE(recorded("HVSystemLockdown.stopLockdown"));
  EXPECT_EQ(exitCode(), "0");
}

TEST_F(ShutdownTest, AnErrorShutdownShowsTheControllersTextBeforeEnding) {
  // Both ways of showing the error: a modal alert, or, with a cover window on the second screen, a
  // sheet attached to it.
  for (bool blackout : {false, true}) {
    SCOPED_TRACE(blackout ? "sheet on the cover window" : "modal alert");
    freshCase();
    offlineSettings();
    if (blackout)
      hv::SimDesktop::shared().setScreens({hv::SimScreen{{0, 0, 1512, 982}}, hv::SimScreen{{1512, 0, 1920, 1080}}});
    ASSERT_FALSE(launch());
    HVStandInBrowserWindowController* c = controller();
    ASSERT_NE(c, nullptr);
    if (blackout) {
      // Shows the cover windows directly, with the first screen as the main one, so a background
      // window controller exists before quit.
      delegate->shutdown().showBlackoutWindowsOnNonMainScreens(HVSystemServices::shared().screens(),
                                                               HVSystemServices::shared().screens().front());
      ASSERT_NE(delegate->context().backgroundWindowController, nullptr);
    }
    // The controller asks for the error shut-down and gives the text that quit must show.
    c->setAppShutdownRequested(true);
    c->setErrorMsg("A forbidden application was found.");
    quit();
    ASSERT_TRUE(terminated);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].messageText, "A forbidden application was found.");
    EXPECT_EQ(alerts()[0].style, hv::AlertStyle::Critical);
    EXPECT_EQ(alerts()[0].windowLevel, HVShutdownSequence::kAlertWindowLevel);
    // There is only one critical alert, at the shutdown's alert level, and it is a sheet exactly
    // when a cover window exists; the cover window is then dropped to level 0.
    EXPECT_EQ(alerts()[0].sheet, blackout);
    if (blackout) {
      EXPECT_EQ(c->coverWindow()->level(), 0);
    }
    EXPECT_EQ(exitCode(), "0");
    EXPECT_FALSE(hv::files::exists(guardPath()));
  }
}

TEST_F(ShutdownTest, SwitchingTheUserSessionAwayEndsTheTestOnlyWithAnErrorURL) {
  for (bool withErrorURL : {true, false}) {
    SCOPED_TRACE(withErrorURL ? "error URL" : "no error URL");
    freshCase();
    hv::Dictionary configuration;
    onlineSettings();
    if (withErrorURL) {
      // The service now sends an exit log and an error report URL. The client and the settings are
      // reset so that launch fetches this configuration.
      fake->setConfiguration(hv::Dictionary{{"ExitLog", exitLog}, {"RemoteErrorURL", fake->errorReportUrl()}});
      HVServiceInterface::resetSharedInstance();
      HVSettings::resetSettings();
    }
    ASSERT_FALSE(launch());
    // The session resign notice starts the error shut-down only when an error URL is configured.
    HVSystemServices::workspaceNotificationCenter().post(kWorkspaceSessionDidResignActiveNotification);
    if (withErrorURL) {
      runUntilTerminated();
      EXPECT_TRUE(terminated);
      // Code 7 ends the test: one error report reaches the fake, and 7 is the first code the page
      // is asked to describe.
      EXPECT_EQ(exitCode(), "7");
      ASSERT_EQ(fake->sentErrorReports().size(), 1u);
      EXPECT_EQ(page->exitDescriptionRequests().front(), 7);
    } else {
      // A second of run loop gives the notice time to act; without an error URL nothing ends and
      // no code is written.
      hv::RunLoop::main().runFor(1.0);
      EXPECT_FALSE(app->isTerminated());
      EXPECT_TRUE(fake->sentErrorReports().empty());
      EXPECT_FALSE(exitCode());
    }
  }
}

TEST_F(ShutdownTest, ExitNotificationHandsTheParsedDescriptionToThePage) {
  offlineSettings();
  ASSERT_FALSE(launch());
  // Sets 15 and hands the page's description to the exit callbacks as a parsed value, whose fields
  // are read below.
  delegate->shutdown().setExitCodeAndNotify(15);
  ASSERT_EQ(page->exitCallbackDescriptions().size(), 1u);
  const hv::Value description = page->exitCallbackDescriptions()[0];
  EXPECT_EQ(description["exitCode"].intValue(), 15);
  EXPECT_EQ(description["description"], hv::Value("code 15"));
  EXPECT_EQ(exitCode(), "15");
}

TEST_F(ShutdownTest, DisplayChangesMoveTheBlackoutWindowsAndHandTheLidOver) {
  offlineSettings();
  ASSERT_FALSE(launch());
  auto& desktop = hv::SimDesktop::shared();
  // Posts the screen change and runs the loop once, with no wait, so the handlers take it in.
  auto notify = [] {
    hv::NotificationCenter::defaultCenter().post(kApplicationDidChangeScreenParametersNotification);
    hv::RunLoop::main().runFor(0);
  };

  desktop.setScreens({hv::SimScreen{{0, 0, 1512, 982}}, hv::SimScreen{{1512, 0, 1920, 1080}}});
  notify();
  auto blackout =
      std::dynamic_pointer_cast<HVStandInBlackoutWindowController>(delegate->context().backgroundWindowController);
  ASSERT_NE(blackout, nullptr);
  EXPECT_TRUE(blackout->window()->isVisible());
  // The cover window is filed under a key made from the second screen's origin, size and display
  // name.
  EXPECT_EQ(HVStartupState::shared().blackoutWindows.count("screen-1512-0-1920-1080-Display 2"), 1u);
  EXPECT_TRUE(recorded("HVMainBrowserWindowController.resizeFullscreenWindowForScreen"));

  // The same screen again: the window is shown again, not made anew.
  notify();
  EXPECT_EQ(delegate->context().backgroundWindowController, blackout);

  desktop.setScreens({hv::SimScreen{{0, 0, 1512, 982}}});
  notify();
  // Back to one screen: the cover window is hidden and the run goes on.
  EXPECT_FALSE(blackout->window()->isVisible());
  EXPECT_FALSE(app->isTerminated());

  // With the lid closed, a screen change ends the run with code 80; the termination is thrown out
  // of notify and caught here.
  LidCloseDetection::setLidClosed(true);
  try {
    notify();
  } catch (const hv::ApplicationTerminated&) {
    terminated = true;
  }
  EXPECT_TRUE(terminated);
  EXPECT_EQ(exitCode(), "80");
}

TEST_F(ShutdownTest, LeavingForAnApplicationThatIsNotPermittedComesBack) {
  offlineSettings(hv::Dictionary{{"PermittedApplications", hv::Array{hv::Value("Calculator")}}});
  ASSERT_FALSE(launch());
  auto& desktop = hv::SimDesktop::shared();
  desktop.addRunningApplication({"Calculator", "com.apple.calculator", 501});
  desktop.addRunningApplication({"Terminal", "com.apple.Terminal", 502});
  // Terminal (502) is not permitted, so bringing it to the front makes the app active again;
  // Calculator (501) is permitted and is left in front.
  for (auto [pid, comesBack] : {std::pair{502, true}, std::pair{501, false}}) {
    ASSERT_TRUE(desktop.setFrontmostApplication(pid));
    hv::RunLoop::main().runFor(0);
    EXPECT_EQ(app->isActive(), comesBack) << pid;
  }
}

}  // namespace
}  // namespace delegatetest
