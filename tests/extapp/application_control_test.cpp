/*
 * Tests HVApplicationControl against a simulated script tool. SetUp writes three script resources
 * into the bundle, each holding the AppPlaceHolder token. It then gives "osascript" an answer that
 * records the script text and fails with failWith whenever that is set. The tests check how the
 * application name is escaped into the script, the alerts shown for a failing or missing script,
 * the screen size written into the maximise script, and the monitor's ticks. Those ticks keep one
 * script in flight at a time and keep using the name prepared first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/HVChildProcesses.h"
#include "extapp/extapp_fixture.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "services/HVApplicationControl.h"
#include "support/wait_bounds.h"

namespace extapptest {
namespace {

class ApplicationControlTest : public ExtAppFixture {
 protected:
  // The script texts in call order, each taken from the tool's second argument.
  std::vector<std::string> scripts;
  std::string failWith;  // the script tool fails with this message when set

  void SetUp() override {
    ExtAppFixture::SetUp();
    writeResource("ActivateApp", "activate \"AppPlaceHolder\"");
    writeResource("ActivateAppWithoutLaunching", "front \"AppPlaceHolder\"");
    writeResource("LaunchAndMaximizeApp", "open \"AppPlaceHolder\" Width x Height");
    // Takes over "osascript" from the fixture's version answer, so these tests see only their own
    // scripts.
    runner->registerSimulated("osascript", [this](const hv::SimulatedInvocation& call) {
      scripts.push_back(call.arguments.at(1));
      hv::CommandResult result;
      // With failWith empty the call is answered with a default result, which the code under test
      // treats as success.
      if (!failWith.empty()) {
        result.exitStatus = 1;
        result.standardError = failWith;
      }
      return result;
    });
  }
  void writeResource(const std::string& name, const std::string& text) {
    // The tests delete these same files to reach the unable-to-find-script path.
    servicetest::writeText(bundle + "/Contents/Resources/" + name + ".applescripttxt", text);
  }
};

TEST_F(ApplicationControlTest, ActivateEscapesTheNameAndShowsScriptErrors) {
  HVApplicationControl control;
  control.activateApplication("Bad\"App\\");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "activate \"Bad\\\"App\\\\\"");
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
  // The raw, unescaped name is the one added to the permitted applications.
  const std::vector<std::string> permitted = HVSettings::settings().permittedApplications();
  EXPECT_NE(std::find(permitted.begin(), permitted.end(), "Bad\"App\\"), permitted.end());

  // From here on each script fails, and the alert text is "Activate error, " followed by the
  // tool's standard error.
  failWith = "not allowed";
  control.activateApplication("Tool");
  ASSERT_EQ(hv::SimDesktop::shared().shownAlerts().size(), 1u);
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts()[0].informativeText, "Activate error, not allowed");
}

TEST_F(ApplicationControlTest, MissingResourcesRunNothing) {
  // With both resources gone, neither call runs a script, and each shows its own alert in call
  // order.
  std::filesystem::remove(bundle + "/Contents/Resources/ActivateApp.applescripttxt");
  std::filesystem::remove(bundle + "/Contents/Resources/LaunchAndMaximizeApp.applescripttxt");
  HVApplicationControl control;
  control.activateApplication("Tool");
  control.launchAndMaximizeApplication("Tool");
  EXPECT_TRUE(scripts.empty());
  std::vector<hv::ShownAlert> alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].informativeText, "Activate error, unable to find script");
  EXPECT_EQ(alerts[1].informativeText, "Maximize error, unable to find script");
}

TEST_F(ApplicationControlTest, MaximiseUsesTheMainScreenSizeWithoutDecimals) {
  HVApplicationControl control;
  control.launchAndMaximizeApplication("Tool");
  ASSERT_EQ(scripts.size(), 1u);
  // "Width x Height" became the simulated main screen's size, written as whole numbers.
  EXPECT_EQ(scripts[0], "open \"Tool\" 1512 x 982");
}

// Each tick's script ends before the next tick here.
void tickAndWaitForTheScript(HVApplicationControl& control) {
  control.monitorApplicationTimerFired();
  // The ASSERT only leaves this helper, so a hang shows as a failure here and the test then goes
  // on.
  ASSERT_TRUE(
      hv::RunLoop::main().runUntil([] { return HVChildProcesses::underway() == 0; }, hvtest::kHangGuardSeconds));
}

TEST_F(ApplicationControlTest, MonitorStartsOneTimerAndKeepsTheFirstPreparedName) {
  HVApplicationControl control;
  // A tick before any monitorApplication call runs no script.
  tickAndWaitForTheScript(control);  // nothing to monitor yet
  EXPECT_TRUE(scripts.empty());
  control.monitorApplication("First");
  EXPECT_TRUE(control.monitoring());
  tickAndWaitForTheScript(control);
  // The second name updates appToMonitor, but the script already prepared keeps "First".
  control.monitorApplication("Second");
  tickAndWaitForTheScript(control);
  EXPECT_EQ(control.appToMonitor(), "Second");
  EXPECT_EQ(scripts, (std::vector<std::string>{"front \"First\"", "front \"First\""}));
}

// The monitor's tick comes every quarter of a second on the main loop: it starts the script
// and returns, and a tick while the last one's script still runs starts none behind it.
TEST_F(ApplicationControlTest, AMonitorTickLeavesItsScriptRunningAndAddsNoneBehindIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  // Blocks each script until release is set, or at most the hang guard, and counts how many
  // started.
  runner->registerSimulated("osascript", [&, released](const hv::SimulatedInvocation&) {
    ++started;
    (void)released.wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds));
    return hv::CommandResult{};
  });
  HVApplicationControl control;
  control.monitorApplication("Tool");
  control.monitorApplicationTimerFired();
  // The tick returns before the script's body has run, so this waits for it to begin.
  ASSERT_TRUE(hvtest::pollUntil([&] { return started == 1; }));
  control.monitorApplicationTimerFired();
  control.monitorApplicationTimerFired();
  // Two more ticks while the first script is still blocked leave exactly one child underway.
  EXPECT_EQ(HVChildProcesses::underway(), 1u);
  release.set_value();
  ASSERT_TRUE(
      hv::RunLoop::main().runUntil([] { return HVChildProcesses::underway() == 0; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(started, 1);
  // With no child left, the next tick starts a second script.
  tickAndWaitForTheScript(control);  // the script ended: the next tick runs it again
  EXPECT_EQ(started, 2);
  control.stopMonitoring();
}

}  // namespace
}  // namespace extapptest
