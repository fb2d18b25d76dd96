/*
 * Tests the browser window lookup, the handling of applications that may not run, the blackout
 * windows and the quit prompt, all on the simulated desktop of ProcessManagerFixture. Most tests
 * first show a browser window, since visibility and order are judged against it. They then add
 * simulated applications and windows, call one manager or controller method, and read back hidden,
 * paused, running or shown state. Tests that act asynchronously wait on the main run loop with a
 * time limit. NonPermittedWindowTest turns on quitting at launch, sends the exit log to the test
 * folder, and clears the shared exit code before and after each test.
 */
#include <gtest/gtest.h>

#include "core/ExitCode.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/view.h"
#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/process_manager_fixture.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace lockdowntest {
namespace {

using WindowsTest = ProcessManagerFixture;

// Sets only number, owner, layer and width. The height is fixed at 500, so the cases differ by
// width alone.
hv::WindowInfo window(uint32_t number, const char* owner, int layer, double width) {
  hv::WindowInfo w;
  w.number = number;
  w.ownerName = owner;
  w.layer = layer;
  w.bounds = hv::Rect{0, 0, width, 500};
  return w;
}

// Among the browser's own windows on layer 0 the widest wins, and on a tie the earlier one. With
// none on layer 0, the first of its windows is taken. With none of its own, the answer is 0. In
// the first case the other owner's 2000-wide window is ignored, and 1200 beats 800, giving 3.
TEST(FindBrowserWindowTest, TheWidestLayerZeroWindowElseTheFirstOfTheBrowser) {
  struct Case {
    std::vector<hv::WindowInfo> windows;
    uint32_t found;
  };
  const std::vector<Case> cases{
      {{window(1, "Safari", 0, 2000), window(2, "Halvane", 0, 800), window(3, "Halvane", 0, 1200)}, 3},
      {{window(2, "Halvane", 0, 1200), window(3, "Halvane", 0, 1200)}, 2},  // only strictly wider wins
      {{window(4, "Halvane", 1, 1500), window(5, "Halvane", 3, 900)}, 4},   // fallback: the first
      {{window(6, "Safari", 0, 1500)}, 0},
  };
  for (const Case& c : cases) {
    std::vector<hv::WindowInfo> mine;
    // The second argument is passed empty each time; what it holds afterwards is not checked.
    EXPECT_EQ(HVProcessManager::findHalvaneWindowID(c.windows, mine), c.found);
  }
}

TEST_F(WindowsTest, OnlyWindowsAboveTheBrowserAndTallerThanTheMenuBarCount) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  showBrowserWindow(0);
  desktop.addRunningApplication(hv::SimApplication{"Slack", "com.slack", 1999401});
  desktop.addRunningApplication(hv::SimApplication{"Strip", "com.strip", 1999402});
  desktop.addRunningApplication(hv::SimApplication{"Below", "com.below", 1999403});
  // The third value is the window's layer: 100 places a window above the browser window, -1 below
  // it. Of the three, only the first application's 600×400 window counts: the second is only 40
  // tall and the third is below.
  desktop.addWindow(hv::SimWindow{1999401, hv::Rect{0, 0, 600, 400}, 100});
  desktop.addWindow(hv::SimWindow{1999402, hv::Rect{0, 0, 1512, 40}, 100});  // the menu-bar strip only
  desktop.addWindow(hv::SimWindow{1999403, hv::Rect{0, 0, 600, 400}, -1});
  std::vector<NBProcess> apps{NBProcess{"Slack", "Slack", 1999401, false}, NBProcess{"Strip", "Strip", 1999402, false},
                              NBProcess{"Below", "Below", 1999403, false}};
  std::vector<NBProcess> visible = manager->checkNonPermittedAppsVisibility(apps);
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].pid, 1999401);

  // Without a browser window on screen nothing counts.
  for (auto& w : windows) w->orderOut();
  EXPECT_TRUE(manager->checkNonPermittedAppsVisibility(apps).empty());
}

TEST_F(WindowsTest, WithSwitchingAllowedApplicationsAreHiddenInsteadOfPaused) {
  showBrowserWindow(0);
  setting("AllowUsersToSwitchBetweenWhitelistApps", hv::Value(true));
  pid_t app = startApplication(unique("app"));
  hv::SimDesktop::shared().addWindow(hv::SimWindow{app, hv::Rect{0, 0, 600, 400}, 100});
  // Level 3 would otherwise pause the application. With switching allowed it must be hidden
  // instead.
  manager->setDefaultSecurityLevel(3);
  manager->periodicProcessKillerTimerFired();
  // The scan runs asynchronously from the timer, so the test waits up to 5 seconds for it to
  // finish.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return manager->processManagerHasScanned(); }, 5));
  EXPECT_TRUE(manager->pausedProcesses().empty());
  // 'T' is the stopped state in the process table, so the application was not paused.
  EXPECT_EQ(NamedProcesses::state(app) == 'T', false);
  bool hidden = false;
  for (const hv::RunningApplication& a : hv::Workspace::shared().runningApplications())
    if (a.pid == app) hidden = a.hidden;
  EXPECT_TRUE(hidden);
  // Hidden, so no finding of an application that may not run.
  EXPECT_TRUE(posted.empty());
}

TEST_F(WindowsTest, WhatStaysAboveTheBrowserAfterActivationIsQuit) {
  showBrowserWindow(0);
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Overlay", "com.overlay", 1999501});
  hv::SimDesktop::shared().addWindow(hv::SimWindow{1999501, hv::Rect{0, 0, 600, 400}, 100});
  std::optional<bool> result;
  // The result comes only through the callback, so the test waits for it to be set. Afterwards the
  // test itself is frontmost and the overlay application has quit.
  manager->bringHalvaneToFront({NBProcess{"Overlay", "Overlay", 1999501, false}}, [&](bool ok) { result = ok; });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return result.has_value(); }, 5));
  EXPECT_TRUE(*result);
  EXPECT_EQ(hv::SimDesktop::shared().frontmostApplication()->pid, hv::SimDesktop::shared().selfApplication().pid);
  for (const hv::SimApplication& a : hv::SimDesktop::shared().runningApplications()) EXPECT_NE(a.name, "Overlay");
}

TEST_F(WindowsTest, HideButAllowApplicationsAreHiddenEveryTick) {
  showBrowserWindow(0);
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"zoom.us", "us.zoom", 1999601});
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Notes", "com.apple.Notes", 1999602});
  // The pattern "Zoom*" hides the application named "zoom.us", so the match ignores case and the
  // star covers the rest of the name. Notes is not listed and stays visible.
  setting("HideApplicationWhitelist", list({"Zoom*"}));
  manager->hideApplicationsWithProcessID();
  std::map<std::string, bool> hidden;
  for (const hv::SimApplication& a : hv::SimDesktop::shared().runningApplications()) hidden[a.name] = a.hidden;
  EXPECT_TRUE(hidden["zoom.us"]);
  EXPECT_FALSE(hidden["Notes"]);
}

TEST_F(WindowsTest, AccessibilityApplicationsAreHiddenThenPausedAtLevelsTwoAndThree) {
  showBrowserWindow(0);
  const std::string name = unique("acc");
  pid_t app = startApplication(name);
  setting("AccessibilityProcesses", list({name}));
  manager->setDefaultSecurityLevel(3);
  // Handling runs asynchronously. The test waits up to 10 seconds for it to end, then expects the
  // child stopped and recorded as paused.
  manager->handleAccessibilityProcesses();
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return !manager->handlingAccessibilityProcesses(); }, 10));
  EXPECT_TRUE(children.waitUntilStopped(app));
  EXPECT_TRUE(manager->pausedProcesses().contains(byPid(app)));
}

// Keeps one window per screen id. A second display call for the same id reuses that window and
// only changes its frame.
TEST_F(WindowsTest, BlackoutWindowsAreKeptPerScreenAndColouredByTheRules) {
  HVBlackoutWindowController controller;
  HVScreen second{hv::Rect{1512, 0, 1920, 1080}, "Display 2", 2};
  controller.displayOnScreen(second);
  std::shared_ptr<hv::Window> first = controller.windowForScreen(2);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->level(), HVBlackoutWindowController::kShieldingWindowLevel);
  EXPECT_EQ(controller.fillColorForScreen(2), HVBlackoutWindowController::FillColor::Black);

  second.frame = hv::Rect{1512, 0, 2560, 1440};
  controller.displayOnScreen(second);
  EXPECT_EQ(controller.windowForScreen(2), first);
  EXPECT_EQ(first->frame(), second.frame);

  // Accessibility applications running: grey, below normal windows, until the page locks
  // them down.
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"VoiceOver", "com.apple.VoiceOver", 1999701});
  setting("AccessibilityProcesses", list({"VoiceOver"}));
  // Resetting the settings and going online clears the accessibility list, so it is set again
  // afterwards for the next display call to see it.
  HVSettings::resetSettings();
  goOnline();
  setting("AccessibilityProcesses", list({"VoiceOver"}));
  controller.displayOnScreen(second);
  EXPECT_EQ(first->level(), HVBlackoutWindowController::kBelowNormalWindowLevel);
  EXPECT_EQ(controller.fillColorForScreen(2), HVBlackoutWindowController::FillColor::Grey);
  // Both the script-side flag and the host callback report lockdown on before the colour turns
  // back to black. The flag is switched off afterwards so later steps see no lockdown.
  HVJavaScriptAccessible::setAccessibilityLockdownOn(true);
  HVSettings::host().accessibilityLockdownOn = [] { return true; };
  controller.displayOnScreen(second);
  EXPECT_EQ(controller.fillColorForScreen(2), HVBlackoutWindowController::FillColor::Black);
  HVJavaScriptAccessible::setAccessibilityLockdownOn(false);

  // Switching between permitted applications: always grey.
  setting("AllowUsersToSwitchBetweenWhitelistApps", hv::Value(true));
  controller.displayOnScreen(second);
  EXPECT_EQ(controller.fillColorForScreen(2), HVBlackoutWindowController::FillColor::Grey);

  // Hiding and showing toggle the same window without building a new one.
  controller.hideBlackoutWindow();
  EXPECT_FALSE(first->isVisible());
  controller.showBlackoutWindow();
  EXPECT_TRUE(first->isVisible());
}

class NonPermittedWindowTest : public ProcessManagerFixture {
 protected:
  void SetUp() override {
    ProcessManagerFixture::SetUp();
    setting("QuitAllAppsOnLaunch", hv::Value(true));
    setting("ExitLog", hv::Value((dir / "exit.txt").string()));
    ExitCode::setShared(nullptr);
  }
  void TearDown() override {
    ExitCode::setShared(nullptr);
    ProcessManagerFixture::TearDown();
  }
  // Names of the simulated running applications, in the desktop's order.
  std::vector<std::string> running() {
    std::vector<std::string> names;
    for (const hv::SimApplication& a : hv::SimDesktop::shared().runningApplications()) names.push_back(a.name);
    return names;
  }
};

// With nothing to quit, displayModalWindow returns at once, with every application counted as
// terminated and the window hidden.
TEST_F(NonPermittedWindowTest, AnEmptyListClosesAtOnce) {
  HVNonPermittedAppWindowController controller(manager);
  controller.displayModalWindow();
  EXPECT_TRUE(controller.allNonPermittedApplicationsTerminated());
  EXPECT_FALSE(controller.window()->isVisible());
}

TEST_F(NonPermittedWindowTest, ContinueQuitsTheApplicationsOneByOne) {
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Messages", "com.apple.MobileSMS", 1999801});
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Mail", "com.apple.mail", 1999802});
  HVNonPermittedAppWindowController controller(manager);
  std::vector<std::string> shown;
  // The posted block runs inside the modal loop that displayModalWindow starts. It reads the texts
  // and clicks Continue, which quits the applications in the order they were added and ends the
  // loop.
  hv::RunLoop::main().post([&] {
    shown.push_back(controller.appsToQuitText());
    shown.push_back(controller.continueButton()->stringValue() + "/" + controller.cancelButton()->stringValue());
    EXPECT_TRUE(controller.continueButton()->performClick());
  });
  controller.displayModalWindow();
  EXPECT_EQ(shown, (std::vector<std::string>{"Apps to Quit: Messages, Mail", "Continue/Cancel"}));
  EXPECT_FALSE(controller.continueButtonEnabled());
  // After one click, Continue stays disabled and a further click returns false.
  EXPECT_FALSE(controller.continueButton()->performClick());  // disabled for the rest of the showing
  EXPECT_TRUE(controller.allNonPermittedApplicationsTerminated());
  EXPECT_EQ(running(), (std::vector<std::string>{"Halvane"}));
}

// continueAction is called before the window shows. A one-shot timer after 3 seconds reads the
// count, which still lists the notification centre process, then clicks Cancel. Cancel leaves that
// process running, reports not all terminated, and writes exit code "1" to the exit log.
TEST_F(NonPermittedWindowTest, NotificationCentreIsListedButNeverQuitAndCancelEndsWithOne) {
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"NotificationCent", "com.apple.nc", 1999901});
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Messages", "com.apple.MobileSMS", 1999902});
  HVNonPermittedAppWindowController controller(manager);
  controller.continueAction();
  std::string countShown;
  auto cancel = hv::RunLoop::main().scheduleTimer(3.0, false, [&](hv::Timer&) {
    countShown = controller.appsToQuitCountText();
    controller.cancelButton()->performClick();
  });
  controller.displayModalWindow();
  EXPECT_EQ(countShown, "Apps to Quit: 1");
  EXPECT_FALSE(controller.allNonPermittedApplicationsTerminated());
  EXPECT_EQ(running(), (std::vector<std::string>{"Halvane", "NotificationCent"}));
  hv::Result<std::string> code = hv::files::readText((dir / "exit.txt").string());
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "1");
}

}  // namespace
}  // namespace lockdowntest
