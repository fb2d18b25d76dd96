// The simulated script tool runs the session scripts the bundle ships: log-outs are
// recorded per home, the quarantine-removal script clears the attribute, anything else
// is refused.
#include <gtest/gtest.h>

#include <string>

#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/sim/script_tool.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace {

std::string shipped(const std::string& name) { return std::string(HV_SOURCE_DIR) + "/resources/bundle/" + name; }

class SimScriptToolTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hv::CommandRunner& runner = hv::CommandRunner::shared();

  void SetUp() override { hv::sim::registerOsascript(runner); }
  void TearDown() override {
    hv::sim::clearLogoutRequests();
    runner.unregisterSimulated("osascript");
  }

  int run(std::vector<std::string> args) {
    hv::Result<hv::CommandResult> r = runner.run(hv::Command("/usr/bin/osascript", std::move(args)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->exitStatus : -1;
  }
};

TEST_F(SimScriptToolTest, TheShippedLogoutScriptsAreRecordedInTheirHome) {
  EXPECT_EQ(run({shipped("Logout.scpt")}), 0);
  EXPECT_EQ(run({shipped("ForceLogout.scpt")}), 0);
  EXPECT_EQ(hv::sim::logoutRequests(), (std::vector<bool>{false, true}));
  {
    hvtest::TempHome other;
    EXPECT_TRUE(hv::sim::logoutRequests().empty());
  }
  EXPECT_EQ(run({"-e", "tell application \"Finder\" to quit"}), 1);
  EXPECT_EQ(run({shipped("no-such.scpt")}), 1);
}

TEST_F(SimScriptToolTest, TheShippedQuarantineScriptClearsTheAttributeBelowThePath) {
  // A name with a quote and a backslash, escaped as the program fills the placeholder.
  const std::string app = hv::Paths::join(hv::Paths::home(), "Up \"d\\ater.app");
  const std::string inner = app + "/Contents/MacOS/tool";
  ASSERT_TRUE(hv::files::writeFile(inner, "x", {.mode = 0755, .atomic = false, .createParents = true}).ok());
  for (const std::string& item : {app, inner})
    ASSERT_TRUE(hv::files::setXattr(item, "com.apple.quarantine", hv::Data{'q'}).ok());

  hv::Result<std::string> text = hv::files::readText(shipped("RemoveXAttr.applescripttxt"));
  ASSERT_TRUE(text.ok());
  std::string escaped;
  for (char c : app) escaped += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
  std::string script = *text;
  script.replace(script.find("%AppPathPlaceHolder%"), 20, escaped);

  EXPECT_EQ(run({"-e", script}), 0);
  EXPECT_FALSE(hv::files::getXattr(app, "com.apple.quarantine").ok());
  EXPECT_FALSE(hv::files::getXattr(inner, "com.apple.quarantine").ok());
}

}  // namespace
