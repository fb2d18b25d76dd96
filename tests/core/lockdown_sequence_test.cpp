// The lockdown and full-screen sequence of the real delegate on the simulated desktop:
// the order of its steps, media permissions, the quit-applications refusal, display
// configurations, the virtual-machine status, screen recorders and blackout windows.
#include <gtest/gtest.h>

#include "app/HVLockdownSequence.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/delegate_fixture.h"
#include "hv/run_loop.h"
#include "hv/user_defaults.h"
#include "support/lockdown_stand_ins.h"

namespace delegatetest {
namespace {

// Adds clean-up for the hooks and stored user defaults that these tests change, so that they do
// not carry over into later tests.
class LockdownSequenceTest : public DelegateFixture {
 protected:
  void TearDown() override {
    // The immediate-exit hook is reset and LeaveCurtainsOpen is removed, because user defaults
    // outlive a single test.
    HVLockdownSequence::setImmediateExit(nullptr);
    hv::UserDefaults::standard().removeObject("LeaveCurtainsOpen");
    DelegateFixture::TearDown();
  }

  // Replaces the simulated desktop's screens for the next launch.
  static void screens(std::vector<hv::SimScreen> list) { hv::SimDesktop::shared().setScreens(std::move(list)); }
  // Every screen is 1512 by 982 at y 0. x values of 0, 1512 and 3024 therefore place the screens
  // side by side.
  static hv::SimScreen screen(double x, bool mirrored = false) {
    hv::SimScreen s;
    s.frame = {x, 0, 1512, 982};
    s.mirrored = mirrored;
    return s;
  }

  // Finds the position of the first recorded call with this name, or -1 if it was never made. The
  // tests compare these positions to check order, and -1 to check that a call never happened.
  long indexOf(const std::string& call) const {
    auto calls = HVCallRecorder::shared().calls();
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
  }
};

TEST_F(LockdownSequenceTest, ANetworkStartLocksDownInOrder) {
  onlineSettings(hv::Dictionary{{"BlockScreenCapturesAndRecordings", true},
                                {"ExitOnScreenCapturesAndRecordings", true},
                                {"ShowSystemPanel", true}});
  ASSERT_FALSE(launch());

  // Each step must have been recorded and must come after the step before it. For example, the
  // process manager starts before the screen watcher is asked for.
  std::vector<std::string> order{kLockdownStarted,    "HVProcessManager.startProcessManager",
                                 kScreenWatcherAsked, "HVProcessManager.displayMonitor",
                                 kScreenSharingSet,   kPanelShown};
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_GE(indexOf(order[i]), 0) << order[i];
    if (i > 0) {
      EXPECT_LT(indexOf(order[i - 1]), indexOf(order[i])) << order[i];
    }
  }
  HVMenuItems& menu = delegate->context().menu;
  // During the lockdown these menu items lose their key equivalents.
  for (HVMenuItem* item : {&menu.cut, &menu.copy, &menu.paste, &menu.zoomIn, &menu.originalSizeText, &menu.refresh})
    EXPECT_EQ(item->keyEquivalent, "") << item->title;

  ASSERT_NE(controller(), nullptr);
  // The window's sharing type is None, exactly one power assertion is held, both media permissions
  // are granted, and no exit code is written.
  EXPECT_EQ(controller()->sharingType(), HVMainBrowserWindowController::SharingType::None);
  EXPECT_NE(delegate->context().assertionID, 0u);
  EXPECT_EQ(HVSystemServices::shared().heldPowerAssertions().size(), 1u);
  EXPECT_TRUE(delegate->context().micAccessGranted && delegate->context().cameraAccessGranted);
  EXPECT_FALSE(exitCode());
}

TEST_F(LockdownSequenceTest, DisplayConfigurations) {
  struct Case {
    const char* what;
    std::vector<hv::SimScreen> screens;
    int config;
    std::optional<std::string> code;
    const char* textStart;
  } cases[] = {
      {"two extended, duplicates refused", {screen(0), screen(1512)}, 2, std::nullopt, nullptr},
      {"two extended, extras refused", {screen(0), screen(1512)}, 3, "15", "You are not allowed to use mulitple"},
      {"mirrored, duplicates refused", {screen(0, true)}, 2, "15", "You are not allowed to use duplicated"},
      {"mirrored, anything allowed", {screen(0, true)}, 1, std::nullopt, nullptr},
      {"one display, extras refused", {screen(0)}, 3, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    // freshCase() resets the start before each case runs.
    freshCase();
    screens(c.screens);
    onlineSettings(hv::Dictionary{{"DisplayConfig", c.config}});
    // launch() must return true exactly when the case ends the run with a code.
    EXPECT_EQ(launch(), c.code.has_value()) << c.what;
    EXPECT_EQ(exitCode(), c.code) << c.what;
    if (!c.textStart) continue;
    ASSERT_EQ(alerts().size(), 1u) << c.what;
    EXPECT_EQ(alerts().front().messageText, "Halvane");
    // rfind from position 0 checks that the alert text begins with the expected prefix.
    EXPECT_EQ(alerts().front().informativeText.rfind(c.textStart, 0), 0u) << alerts().front().informativeText;
    EXPECT_EQ(alerts().front().windowLevel, 121);
  }
}

TEST_F(LockdownSequenceTest, VirtualMachineStatus) {
  struct Case {
    const char* model;
    bool allowed;
    bool ends;
  } cases[] = {{"MacBookPro18,3", false, false},
               {"VMware7,1", false, true},
               {"VirtualMac2,1", false, true},
               {"VMware7,1", true, false}};
  for (const Case& c : cases) {
    freshCase();
    hv::SimDesktop::shared().setMachineModel(c.model);
    onlineSettings(hv::Dictionary{{"AllowVirtualMachine", c.allowed}});
    EXPECT_EQ(launch(), c.ends) << c.model;
    if (!c.ends) {
      EXPECT_FALSE(exitCode()) << c.model;
      continue;
    }
    EXPECT_EQ(exitCode(), std::optional<std::string>("7")) << c.model;
    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(alerts().back().messageText, "Halvane denied");
    EXPECT_EQ(alerts().back().informativeText, "Accessing Halvane from Virtual Machine is not allowed");
    // A denied start stays on the loading page.
    EXPECT_EQ(controller()->currentPage(), "loading") << c.model;
  }
}

// An offline start goes on even with a virtual-machine model. With three screens it shows the
// stored page, covers the two screens that do not show the browser with blackout windows, and
// keeps a background window.
TEST_F(LockdownSequenceTest, AnOfflineStartSkipsTheMachineCheckButCoversTheOtherScreens) {
  hv::SimDesktop::shared().setMachineModel("VMware7,1");
  screens({screen(0), screen(1512), screen(3024)});
  offlineSettings(hv::Dictionary{{"FullScreenBrowserWindow", true}});
  ASSERT_FALSE(launch());
  ASSERT_NE(controller(), nullptr);
  EXPECT_EQ(controller()->shownHTML(), std::optional<std::string>(kStoredPage));
  EXPECT_EQ(HVStartupState::shared().blackoutWindows.size(), 2u);
  EXPECT_NE(delegate->context().backgroundWindowController, nullptr);
  EXPECT_FALSE(exitCode());
}

TEST_F(LockdownSequenceTest, LeaveCurtainsOpenShowsNoBlackoutWindows) {
  // With LeaveCurtainsOpen set, no blackout window is made or displayed, although there are two
  // screens.
  hv::UserDefaults::standard().setBool("LeaveCurtainsOpen", true);
  screens({screen(0), screen(1512)});
  offlineSettings(hv::Dictionary{{"FullScreenBrowserWindow", true}});
  ASSERT_FALSE(launch());
  EXPECT_TRUE(HVStartupState::shared().blackoutWindows.empty());
  EXPECT_EQ(indexOf("HVBlackoutWindowController.displayOnScreen"), -1);
}

TEST_F(LockdownSequenceTest, ADeniedMicrophoneAsksAndEitherGoesOnOrEndsAtOnce) {
  // Both media report status 2, and asking grants only video. The microphone alert appears, and
  // answering Ok lets the start go on with a window.
  HVLockdownSequence::setMediaAuthorization(
      HVMediaAuthorization{[](HVMediaAuthorization::Media) { return 2; },
                           [](HVMediaAuthorization::Media media, std::function<void(bool)> answer) {
                             answer(media == HVMediaAuthorization::Media::Video);
                           }});
  onlineSettings(hv::Dictionary{{"CheckMicrophonePermissions", true}, {"CheckCameraPermissions", true}});
  answerAlerts({"Ok"});
  ASSERT_FALSE(launch());
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().front().messageText, hv::Bundle::main().localizedString("Microphone access disabled"));
  EXPECT_NE(controller(), nullptr);

  freshCase();
  // Both requests are refused. Answering Quit ends the run at once with code 0, removes the guard
  // and makes no window. Because the process manager is never stopped, the normal termination
  // clean-up did not run.
  HVLockdownSequence::setMediaAuthorization(
      HVMediaAuthorization{[](HVMediaAuthorization::Media) { return 2; },
                           [](HVMediaAuthorization::Media, std::function<void(bool)> answer) { answer(false); }});
  onlineSettings(hv::Dictionary{{"CheckMicrophonePermissions", true}});
  answerAlerts({"Quit"});
  ASSERT_TRUE(launch());
  EXPECT_EQ(exitCode(), std::optional<std::string>("0"));
  EXPECT_FALSE(hv::files::exists(guardPath()));
  EXPECT_EQ(controller(), nullptr);
  // Ended at once: none of the termination clean-up ran.
  EXPECT_EQ(indexOf("HVProcessManager.stopProcessManager"), -1);
}

// Quit at the denied alert while a restore file still holds values to put back (left by a
// run whose guard is gone): the guard this start wrote stays, so the next start puts them back.
TEST_F(LockdownSequenceTest, QuitAtADeniedCameraKeepsTheGuardWhileValuesWaitToGoBack) {
  const std::string restoreFile = hv::Paths::expandTilde("~/Library/Application Support/ORN/restoreFile.plist");
  // An empty restore file is written before the start. After Quit, both that file and this start's
  // guard must still exist.
  write(restoreFile, hv::Value(hv::Array{}).toXMLPropertyList());
  HVLockdownSequence::setMediaAuthorization(
      HVMediaAuthorization{[](HVMediaAuthorization::Media) { return 2; },
                           [](HVMediaAuthorization::Media, std::function<void(bool)> answer) { answer(false); }});
  onlineSettings(hv::Dictionary{{"CheckCameraPermissions", true}});
  answerAlerts({"Quit"});
  ASSERT_TRUE(launch());
  EXPECT_EQ(exitCode(), std::optional<std::string>("0"));
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().back().messageText, hv::Bundle::main().localizedString("Camera access disabled"));
  EXPECT_TRUE(hv::files::exists(guardPath()));
  EXPECT_TRUE(hv::files::exists(restoreFile));
}

// Records that it was shown and always reports that the non-permitted applications were not quit.
class RefusingNonPermittedWindow : public HVNonPermittedAppWindowController {
 public:
  void displayModalWindow() override { HVCallRecorder::shared().record("RefusingNonPermittedWindow.shown"); }
  bool allNonPermittedApplicationsTerminated() override { return false; }
};

TEST_F(LockdownSequenceTest, AnApplicationLeftOpenAtLaunchEndsTheRun) {
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Messages", "com.apple.MobileSMS", 4242});
  HVNonPermittedAppWindowController::setFactory(
      [](std::shared_ptr<HVProcessManager>) { return std::make_shared<RefusingNonPermittedWindow>(); });
  onlineSettings(hv::Dictionary{{"QuitAllAppsOnLaunch", true}, {"ProcessesToQuitOnLaunch", hv::Array{"Messages"}}});
  // Messages is in ProcessesToQuitOnLaunch but is not quit, so the start ends with code 0 and
  // makes no window.
  ASSERT_TRUE(launch());
  EXPECT_GE(indexOf("RefusingNonPermittedWindow.shown"), 0);
  EXPECT_EQ(controller(), nullptr);
  EXPECT_EQ(exitCode(), std::optional<std::string>("0"));

  // In assessment mode nothing is quit and the window comes up.
  freshCase();
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Messages", "com.apple.MobileSMS", 4242});
  HVNonPermittedAppWindowController::setFactory(
      [](std::shared_ptr<HVProcessManager>) { return std::make_shared<RefusingNonPermittedWindow>(); });
  onlineSettings(hv::Dictionary{{"QuitAllAppsOnLaunch", true}, {"ProcessesToQuitOnLaunch", hv::Array{"Messages"}}});
  // In assessment mode the refusing window is never shown and the window controller is made.
  HVSettings::settings().setIsAssementEnabled(true);
  ASSERT_FALSE(launch());
  EXPECT_EQ(indexOf("RefusingNonPermittedWindow.shown"), -1);
  EXPECT_NE(controller(), nullptr);
}

TEST_F(LockdownSequenceTest, AScreenWatcherEndsTheRunWith76) {
  // When the screen-watcher hook reports a watcher, the run ends with code 76. The alert text
  // comes from messageForKey for "ScreenCapturesAndRecordings", with the given default.
  HVLockdownSequence::setScreenWatcherPresent([] { return true; });
  onlineSettings(hv::Dictionary{{"ExitOnScreenCapturesAndRecordings", true}});
  ASSERT_TRUE(launch());
  EXPECT_EQ(exitCode(), std::optional<std::string>("76"));
  ASSERT_FALSE(alerts().empty());
  EXPECT_EQ(alerts().back().informativeText,
            HVDisplayableTextMessages::sharedTextMessages().messageForKey(
                "ScreenCapturesAndRecordings",
                std::string("A screen recorder or wireless monitor has been detected. The Halvane will now close.")));
}

TEST_F(LockdownSequenceTest, PresentationOptionsFollowTheSwitchingRules) {
  struct Case {
    bool switching, panel;
    uint64_t options;
  } cases[] = {{true, true, 378}, {true, false, 346}, {false, false, 378}};
  for (const Case& c : cases) {
    freshCase();
    onlineSettings(hv::Dictionary{{"FullScreenBrowserWindow", true},
                                  {"AllowUsersToSwitchBetweenWhitelistApps", c.switching},
                                  {"ShowSystemPanel", c.panel}});
    ASSERT_FALSE(launch());
    // The options are set again each time the program comes back to the front.
    hv::SimDesktop& desktop = hv::SimDesktop::shared();
    desktop.addRunningApplication({"Calculator", "com.apple.calculator", 501});
    // The options are reset to 0 while another application is in front. After the program comes
    // back to the front, the value checked can only be one that the program set again.
    HVSystemServices::shared().setPresentationOptions(0);
    ASSERT_TRUE(desktop.setFrontmostApplication(501));
    // Running the main loop for no time lets the change of front application be handled before the
    // next step.
    hv::RunLoop::main().runFor(0);
    ASSERT_TRUE(desktop.setFrontmostApplication(desktop.selfApplication().pid));
    hv::RunLoop::main().runFor(0);
    EXPECT_EQ(HVSystemServices::shared().presentationOptions(), c.options) << c.switching << c.panel;
  }
}

}  // namespace
}  // namespace delegatetest
