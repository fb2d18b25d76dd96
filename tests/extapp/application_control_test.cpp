#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extapp/extapp_fixture.h"
#include "hv/sim/desktop.h"
#include "services/HVApplicationControl.h"

namespace extapptest {
namespace {

class ApplicationControlTest : public ExtAppFixture {
 protected:
  std::vector<std::string> scripts;
  std::string failWith;  // the script tool fails with this message when set

  void SetUp() override {
    ExtAppFixture::SetUp();
    writeResource("ActivateApp", "activate \"AppPlaceHolder\"");
    writeResource("ActivateAppWithoutLaunching", "front \"AppPlaceHolder\"");
    writeResource("LaunchAndMaximizeApp", "open \"AppPlaceHolder\" Width x Height");
    runner->registerSimulated("osascript", [this](const hv::SimulatedInvocation& call) {
      scripts.push_back(call.arguments.at(1));
      hv::CommandResult result;
      if (!failWith.empty()) {
        result.exitStatus = 1;
        result.standardError = failWith;
      }
      return result;
    });
  }
  void writeResource(const std::string& name, const std::string& text) {
    servicetest::writeText(bundle + "/Contents/Resources/" + name + ".applescripttxt", text);
  }
};

TEST_F(ApplicationControlTest, ActivateEscapesTheNameAndShowsScriptErrors) {
  HVApplicationControl control;
  control.activateApplication("Bad\"App\\");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "activate \"Bad\\\"App\\\\\"");
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
  const std::vector<std::string> permitted = HVSettings::settings().permittedApplications();
  EXPECT_NE(std::find(permitted.begin(), permitted.end(), "Bad\"App\\"), permitted.end());

  failWith = "not allowed";
  control.activateApplication("Tool");
  ASSERT_EQ(hv::SimDesktop::shared().shownAlerts().size(), 1u);
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts()[0].informativeText, "Activate error, not allowed");
}

TEST_F(ApplicationControlTest, MissingResourcesRunNothing) {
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
  EXPECT_EQ(scripts[0], "open \"Tool\" 1512 x 982");
}

TEST_F(ApplicationControlTest, MonitorStartsOneTimerAndKeepsTheFirstPreparedName) {
  HVApplicationControl control;
  control.monitorApplicationTimerFired();  // nothing to monitor yet
  EXPECT_TRUE(scripts.empty());
  control.monitorApplication("First");
  EXPECT_TRUE(control.monitoring());
  control.monitorApplicationTimerFired();
  control.monitorApplication("Second");
  control.monitorApplicationTimerFired();
  EXPECT_EQ(control.appToMonitor(), "Second");
  EXPECT_EQ(scripts, (std::vector<std::string>{"front \"First\"", "front \"First\""}));
}

}  // namespace
}  // namespace extapptest
