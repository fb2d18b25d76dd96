// The lid watcher: the clamshell state from the simulated lid, the run's end through the
// exit path, the error report to the fake service.
#include "core/ExitCode.h"
#include "core/HVExitPath.h"
#include "core/service_fixture.h"
#include "hv/alert.h"
#include "hv/run_loop.h"
#include "hv/sim/devices.h"
#include "lockdown/HVLidCloseDetection.h"
#include "support/lockdown_stand_ins.h"

namespace {

// Test double for the exit path. It records each exit code, alert, wait and termination instead of
// acting on them, so a test can check the whole exit sequence afterwards.
class RecordingExitPath : public HVExitPath {
 public:
  void setExitCodeAndNotify(int32_t code) override { codes.push_back(code); }
  long runAlert(hv::Alert& alert) override {
    alerts.push_back(alert);
    // Always answering with the first button lets the exit sequence go on as if OK had been
    // pressed.
    return hv::kAlertFirstButtonReturn;
  }
  void wait(double seconds) override { waits.push_back(seconds); }
  void terminate() override { ++terminations; }
  std::vector<int32_t> codes;
  std::vector<hv::Alert> alerts;
  std::vector<double> waits;
  int terminations = 0;
};

class LidCloseTest : public servicetest::ServiceFixture {
 protected:
  std::shared_ptr<RecordingExitPath> exit = std::make_shared<RecordingExitPath>();
  hv::sim::SimDevices& devices = hv::sim::SimDevices::shared();
  std::vector<std::string> loaded;
  // A watcher built directly by the fixture. TearDown tears its notifications down whether or not
  // the test armed it.
  HVLidCloseDetection lid;

  void SetUp() override {
    ServiceFixture::SetUp();
    // Clears the static lid state, such as the lidClosed flag, that an earlier test may have left
    // set.
    HVLidCloseDetection::resetProcessStateForTesting();
    // The provider captures the fixture, so every exit taken during the test lands in `exit`.
    HVExitPath::setProvider([this] { return exit; });
    LidCloseDetection::setFactory([] { return std::make_shared<HVLidCloseDetection>(); });
    // Records the blank page and reports success, standing in for blanking the browser's main
    // page.
    LidCloseDetection::setMainPageBlanker([this] {
      loaded.push_back("about:blank");
      return true;
    });
    // The test without an error URL removes this key again.
    HVSettings::settings().mutableDictionary().set("RemoteErrorURL", fake->errorReportUrl());
    // Hands the fixture's client to the shared service interface. resetSharedInstance in TearDown
    // undoes this.
    HVServiceInterface::setSharedInstance(std::move(client));
  }

  void TearDown() override {
    lid.teardownLidNotifications();
    HVLidCloseDetection::resetProcessStateForTesting();
    HVExitPath::setProvider(nullptr);
    LidCloseDetection::setFactory([] { return std::make_shared<HVStandInLidCloseDetection>(); });
    LidCloseDetection::setMainPageBlanker(nullptr);
    HVServiceInterface::resetSharedInstance();
    ServiceFixture::TearDown();
  }

  void twoScreens() {
    // The second screen starts at x = 1512, where the first one's 1512-pixel width ends, so the
    // two sit side by side.
    hv::SimDesktop::shared().setScreens({hv::Screen{{0, 0, 1512, 982}}, hv::Screen{{1512, 0, 1920, 1080}}});
  }
  // A nullopt state simulates a message without the clamshell property. runFor(0) delivers the
  // pending notifications before the checks.
  void closeLid(std::optional<bool> closed = true) {
    devices.setClamshellState(closed);
    hv::RunLoop::main().runFor(0);
  }
};

// With a single display, a close runs the full exit: code 80, a blanked page, one report with
// ErrorType 31, an OK alert, a 3-second wait and one termination. The flag is false again
// afterwards.
TEST_F(LidCloseTest, ClosingWithOneDisplayEndsTheRun) {
  lid.setupLidNotifications();
  closeLid();
  EXPECT_EQ(exit->codes, std::vector<int32_t>{80});
  EXPECT_EQ(loaded, std::vector<std::string>{"about:blank"});
  ASSERT_EQ(fake->sentErrorReports().size(), 1u);
  EXPECT_EQ(fake->sentErrorReports()[0].param("ErrorType"), "31");
  ASSERT_EQ(exit->alerts.size(), 1u);
  EXPECT_EQ(exit->alerts[0].messageText, "Halvane Request Denied");
  EXPECT_EQ(exit->alerts[0].informativeText,
            "Closing the laptop while the Halvane is running is not permitted. The Halvane will now close.");
  EXPECT_EQ(exit->alerts[0].buttons(), std::vector<std::string>{"OK"});
  EXPECT_EQ(exit->waits, std::vector<double>{3.0});
  EXPECT_EQ(exit->terminations, 1);
  EXPECT_FALSE(LidCloseDetection::lidClosed());
}

// With a second display, a close only sets the flag. Repeating the same state sends nothing, and
// reopening the lid does not clear the flag.
TEST_F(LidCloseTest, ClosingWithAnotherDisplayOnlySetsTheFlag) {
  twoScreens();
  lid.setupLidNotifications();
  closeLid();
  closeLid();  // the same state again: nothing
  EXPECT_TRUE(LidCloseDetection::lidClosed());
  EXPECT_TRUE(exit->codes.empty());
  closeLid(false);
  EXPECT_TRUE(LidCloseDetection::lidClosed());  // reopening keeps it for the delegate
  EXPECT_EQ(exit->terminations, 0);
  // The screens shrink to the built-in display: the delegate runs the exit path.
  hv::SimDesktop::shared().reset();
  // Called directly, the delegate's handler takes the same exit as a direct close with one
  // display.
  lid.handleLidClosedWithSingleDisplay();
  EXPECT_EQ(exit->codes, std::vector<int32_t>{80});
}

// The state is set before setup, so the first delivery is the initial state. That sets the flag
// but ends nothing.
TEST_F(LidCloseTest, ALidClosedAtStartSetsTheFlagWithoutEndingTheRun) {
  devices.setClamshellState(true);
  lid.setupLidNotifications();
  hv::RunLoop::main().runFor(0);
  EXPECT_TRUE(LidCloseDetection::lidClosed());
  EXPECT_TRUE(exit->codes.empty());
  // A message without the property counts as open.
  closeLid(std::nullopt);
  // lastKnownClosed follows the latest message, unlike the lidClosed flag.
  EXPECT_FALSE(HVLidCloseDetection::lastKnownClosed());
}

// Without a blanker or error URL, no report is sent, yet the run still exits with code 80 and one
// termination.
TEST_F(LidCloseTest, WithoutABrowserWindowOrErrorURLTheRunStillEnds) {
  LidCloseDetection::setMainPageBlanker(nullptr);
  HVSettings::settings().mutableDictionary().remove("RemoteErrorURL");
  hv::SystemLog::clearCaptured();
  lid.setupLidNotifications();
  closeLid();
  EXPECT_TRUE(fake->sentErrorReports().empty());
  EXPECT_EQ(exit->codes, std::vector<int32_t>{80});
  EXPECT_EQ(exit->terminations, 1);
}

// Without the root domain, setup logs the failure and never arms, so a later close changes
// nothing.
TEST_F(LidCloseTest, NoRootDomainLeavesTheWatcherUnarmed) {
  devices.setRootDomainAvailable(false);
  lid.setupLidNotifications();
  closeLid();
  EXPECT_TRUE(exit->codes.empty());
  EXPECT_FALSE(LidCloseDetection::lidClosed());
  const auto lines = hv::SystemLog::captured();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to get IOPMrootDomain"), lines.end());
}

}  // namespace
