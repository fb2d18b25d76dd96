// The simulated launch-agent tool: list, load and unload per home folder, and RunAtLoad
// programs started as real processes.
#include <gtest/gtest.h>

#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/sim/launch_agents.h"
#include "hv/value.h"
#include "support/temp_home.h"

namespace {

class SimLaunchAgentsTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  // The tool starts programs through the shared runner.
  hv::CommandRunner& runner = hv::CommandRunner::shared();

  void SetUp() override {
    hv::sim::registerLaunchctl(runner);
    runner.clearHistory();
  }
  void TearDown() override { runner.unregisterSimulated("launchctl"); }

  std::string agent(const std::string& label, bool runAtLoad, std::vector<std::string> program) {
    hv::Array args;
    for (auto& p : program) args.push_back(hv::Value(p));
    hv::Dictionary plist{{"Label", label}, {"RunAtLoad", runAtLoad}, {"ProgramArguments", hv::Value(args)}};
    std::string path = hv::Paths::join(hv::Paths::home(), label + ".plist");
    EXPECT_TRUE(hv::files::writeFile(path, hv::Value(plist).toXMLPropertyList()).ok());
    return path;
  }

  hv::CommandResult launchctl(std::vector<std::string> args) {
    auto r = runner.run(hv::Command("/bin/launchctl", std::move(args)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : hv::CommandResult{};
  }
};

TEST_F(SimLaunchAgentsTest, LoadListUnload) {
  std::string path = agent("com.example.agent", true, {"/bin/sh", "-c", "echo ran > \"$HOME/ran\""});
  EXPECT_EQ(launchctl({"load", path}).exitStatus, 0);
  EXPECT_NE(launchctl({"load", path}).exitStatus, 0);  // already loaded
  std::string list = launchctl({"list"}).standardOutput;
  EXPECT_NE(list.find("\tcom.example.agent\n"), std::string::npos);

  // The program was started as a real detached process.
  auto history = runner.history();
  ASSERT_GE(history.size(), 2u);
  EXPECT_TRUE(history[1].detached);
  EXPECT_FALSE(history[1].simulated);
  EXPECT_EQ(history[1].program, "/bin/sh");

  EXPECT_EQ(launchctl({"unload", path}).exitStatus, 0);
  EXPECT_NE(launchctl({"unload", path}).exitStatus, 0);  // no longer loaded
  EXPECT_EQ(launchctl({"list"}).standardOutput.find("com.example.agent"), std::string::npos);
}

TEST_F(SimLaunchAgentsTest, AgentsWithoutRunAtLoadOrLabelStartNothing) {
  std::string quiet = agent("com.example.quiet", false, {"/bin/true"});
  EXPECT_EQ(launchctl({"load", quiet}).exitStatus, 0);
  for (const auto& r : runner.history()) EXPECT_FALSE(r.detached);

  std::string broken = hv::Paths::join(hv::Paths::home(), "broken.plist");
  ASSERT_TRUE(hv::files::writeFile(broken, std::string("not a plist")).ok());
  EXPECT_NE(launchctl({"load", broken}).exitStatus, 0);
  EXPECT_NE(launchctl({"load"}).exitStatus, 0);
}

}  // namespace
