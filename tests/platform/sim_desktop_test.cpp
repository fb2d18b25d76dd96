#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hv/alert.h"
#include "hv/application.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

class SimDesktopTest : public ::testing::Test {
 protected:
  // Events of earlier tests still queued on the main loop are let go first.
  SimDesktopTest() {
    hv::RunLoop::main().runFor(0);
    desktop.reset();
  }
  ~SimDesktopTest() override {
    hv::RunLoop::main().runFor(0);
    desktop.reset();
  }
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
};

TEST_F(SimDesktopTest, DefaultsDescribeOneMachineWithThisProgramInFront) {
  EXPECT_EQ(desktop.osVersion().string(), "14.0");
  EXPECT_EQ(desktop.screens().size(), 1u);
  auto self = desktop.selfApplication();
  EXPECT_EQ(self.name, "Halvane");
  EXPECT_EQ(self.pid, static_cast<int>(::getpid()));
  ASSERT_TRUE(desktop.frontmostApplication());
  EXPECT_EQ(desktop.frontmostApplication()->pid, self.pid);
  EXPECT_EQ(desktop.runningApplications().size(), 1u);
  EXPECT_TRUE(desktop.networkReachable());
  EXPECT_EQ(desktop.modifierFlags(), 0u);
}

TEST_F(SimDesktopTest, LoadsAWholeDescription) {
  auto status = desktop.loadFromJSON(R"({
    "osVersion": "13.6.1", "machineModel": "Macmini9,1",
    "screens": [ { "frame": [0, 0, 1920, 1080] },
                 { "frame": [1920, 0, 1280, 800], "mirrored": true, "visibleFrame": [1920, 0, 1280, 775] } ],
    "applications": [ { "name": "Finder", "bundleId": "com.apple.finder", "pid": 301 },
                      { "name": "Notes", "bundleId": "com.apple.Notes", "pid": 302, "hidden": true } ],
    "frontmostApplication": "com.apple.Notes",
    "alertAnswers": [ "Quit", 1, { "button": "OK", "text": "typed" } ],
    "modifierFlags": ["shift", "command"],
    "networkReachable": false,
    "launchURL": "halvane://example.com/x"
  })");
  ASSERT_TRUE(status) << status.error().description;
  EXPECT_EQ(desktop.osVersion(), (hv::OSVersion{13, 6, 1}));
  EXPECT_EQ(desktop.machineModel(), "Macmini9,1");
  auto screens = desktop.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].frame, (hv::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(screens[0].visibleFrame, screens[0].frame);
  EXPECT_FALSE(screens[0].mirrored);
  EXPECT_TRUE(screens[1].mirrored);
  EXPECT_EQ(screens[1].visibleFrame.height, 775);
  EXPECT_NE(screens[0].displayID, screens[1].displayID);

  auto apps = desktop.runningApplications();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].name, "Halvane");
  EXPECT_FALSE(apps[0].active);
  EXPECT_EQ(apps[2].bundleIdentifier, "com.apple.Notes");
  EXPECT_TRUE(apps[2].hidden);
  EXPECT_TRUE(apps[2].active);
  EXPECT_EQ(desktop.frontmostApplication()->pid, 302);

  EXPECT_EQ(desktop.pendingAlertAnswerCount(), 3u);
  EXPECT_EQ(desktop.modifierFlags(), hv::ModifierFlag::Shift | hv::ModifierFlag::Command);
  EXPECT_FALSE(desktop.networkReachable());
  EXPECT_EQ(desktop.takeLaunchURL(), "halvane://example.com/x");
  EXPECT_EQ(desktop.takeLaunchURL(), std::nullopt);
}

TEST_F(SimDesktopTest, BadDescriptionsChangeNothing) {
  const char* bad[] = {
      "not json",
      "[1, 2]",
      R"({"osVersion": "fourteen"})",
      R"({"screens": [ { "frame": [0, 0, 10] } ]})",
      R"({"applications": [ { "name": "A", "pid": 5 }, { "name": "B", "pid": 5 } ]})",
      R"({"frontmostApplication": "com.example.missing"})",
      R"({"modifierFlags": ["hyper"]})",
      R"({"machineModel": "X", "networkReachable": "yes"})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(desktop.loadFromJSON(text)) << text;
    EXPECT_EQ(desktop.machineModel(), "MacBookPro18,3") << text;
    EXPECT_TRUE(desktop.networkReachable()) << text;
    EXPECT_EQ(desktop.runningApplications().size(), 1u) << text;
  }
}

TEST_F(SimDesktopTest, LoadsTheFileNamedInTheEnvironment) {
  hvtest::TempDir dir;
  const std::string path = (dir.path() / "desktop.json").string();
  std::ofstream(path) << R"({"machineModel": "iMac21,1", "modifierFlags": 524288})";
  ::setenv("HV_SIM_DESKTOP", path.c_str(), 1);
  EXPECT_TRUE(desktop.loadFromEnvironment());
  EXPECT_EQ(desktop.machineModel(), "iMac21,1");
  EXPECT_EQ(desktop.modifierFlags(), hv::ModifierFlag::Option);

  ::setenv("HV_SIM_DESKTOP", (path + ".missing").c_str(), 1);
  EXPECT_FALSE(desktop.loadFromEnvironment());
  ::unsetenv("HV_SIM_DESKTOP");
  EXPECT_TRUE(desktop.loadFromEnvironment());
}

TEST_F(SimDesktopTest, AlertsAreAnsweredFromTheQueueAndRecorded) {
  desktop.enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Close"));
  desktop.enqueueAlertAnswer(hv::AlertAnswer::buttonAt(7));  // no such button: the first
  desktop.enqueueAlertAnswer(hv::AlertAnswer{std::nullopt, 1, "secret code"});

  hv::Alert alert;
  alert.messageText = "Virtual machine detected";
  alert.informativeText = "Close it and try again.";
  alert.addButton("Try Again");
  alert.addButton("Close");
  EXPECT_EQ(alert.runModal(), hv::kAlertSecondButtonReturn);
  EXPECT_EQ(alert.runModal(), hv::kAlertFirstButtonReturn);

  hv::Alert prompt;
  prompt.messageText = "Enter the code";
  prompt.hasTextField = true;
  prompt.addButton("OK");
  prompt.addButton("Cancel");
  EXPECT_EQ(prompt.runModal(), hv::kAlertSecondButtonReturn);
  EXPECT_EQ(prompt.textFieldValue(), "secret code");

  // An empty queue answers the first button; an alert without buttons has "OK".
  hv::Alert plain;
  plain.messageText = "Done";
  plain.alertStyle = hv::AlertStyle::Critical;
  plain.windowLevel = 121;
  EXPECT_EQ(plain.runModal(), hv::kAlertFirstButtonReturn);

  auto shown = desktop.shownAlerts();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].messageText, "Virtual machine detected");
  EXPECT_EQ(shown[0].informativeText, "Close it and try again.");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Try Again", "Close"}));
  EXPECT_EQ(shown[0].answeredIndex, 1u);
  EXPECT_EQ(shown[1].answeredIndex, 0u);
  EXPECT_TRUE(shown[2].hasTextField);
  EXPECT_EQ(shown[2].text, "secret code");
  EXPECT_EQ(shown[3].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(shown[3].style, hv::AlertStyle::Critical);
  EXPECT_EQ(shown[3].windowLevel, 121);
  EXPECT_EQ(desktop.pendingAlertAnswerCount(), 0u);
}

TEST_F(SimDesktopTest, SheetAnswersOnTheMainLoop) {
  desktop.enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Quit"));
  hv::Alert alert;
  alert.addButton("Stay");
  alert.addButton("Quit");
  long response = 0;
  alert.beginSheetModalForWindow(nullptr, [&](long r) { response = r; });
  EXPECT_EQ(response, 0);
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return response != 0; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(response, hv::kAlertSecondButtonReturn);
  EXPECT_TRUE(desktop.shownAlerts().at(0).sheet);
}

TEST_F(SimDesktopTest, FrontmostChangesReachTheApplication) {
  struct Delegate : hv::ApplicationDelegate {
    std::vector<std::string> calls;
    void applicationDidBecomeActive() override { calls.push_back("active"); }
    void applicationDidResignActive() override { calls.push_back("resign"); }
  };
  auto delegate = std::make_shared<Delegate>();
  hv::Application app;
  app.setDelegate(delegate);
  desktop.addRunningApplication(hv::SimApplication{"Finder", "com.apple.finder", 301});

  EXPECT_TRUE(app.isActive());
  EXPECT_TRUE(desktop.setFrontmostApplication(301));
  EXPECT_FALSE(app.isActive());
  EXPECT_FALSE(desktop.setFrontmostApplication(999));
  EXPECT_TRUE(desktop.setFrontmostApplication(301));  // no change for this program
  app.activateIgnoringOtherApps(true);
  EXPECT_TRUE(app.isActive());
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return delegate->calls.size() == 2; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"resign", "active"}));

  app.hide();
  EXPECT_TRUE(app.isHidden());
  EXPECT_TRUE(desktop.removeRunningApplication(301));
  EXPECT_FALSE(desktop.removeRunningApplication(301));
}

TEST(OSVersion, ParsesAndPrints) {
  EXPECT_EQ(hv::OSVersion::parse("14"), (hv::OSVersion{14, 0, 0}));
  EXPECT_EQ(hv::OSVersion::parse("10.15.7")->string(), "10.15.7");
  EXPECT_EQ(hv::OSVersion::parse("13.5")->string(), "13.5");
  for (const char* bad : {"", "14.", ".1", "14.1.2.3", "14a", "1 4"}) EXPECT_FALSE(hv::OSVersion::parse(bad)) << bad;
}

}  // namespace
