// The simulated preference tools: typed writes into the home's property-list files, what
// "defaults read" prints, deletes, restarts, and the old-style text the reads print.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/openstep_plist.h"
#include "hv/paths.h"
#include "hv/sim/preference_tools.h"
#include "hv/user_defaults.h"
#include "support/read_only_folder.h"
#include "support/temp_home.h"

namespace {

class SimPreferenceToolsTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hv::CommandRunner runner;

  void SetUp() override { hv::sim::registerPreferenceTools(runner); }

  hv::CommandResult tool(const std::string& program, std::vector<std::string> args) {
    auto r = runner.run(hv::Command(program, std::move(args)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : hv::CommandResult{};
  }
  hv::CommandResult defaults(std::vector<std::string> args) { return tool("defaults", std::move(args)); }
};

TEST_F(SimPreferenceToolsTest, TypedWritesStoreTheirTypeAndReadsPrintAsTheDesktopTool) {
  struct Case {
    std::vector<std::string> write;
    hv::Value stored;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {{"-boolean", "YES"}, hv::Value(true), "1\n"},
      {{"-bool", "false"}, hv::Value(false), "0\n"},
      {{"-bool", "TRUE"}, hv::Value(true), "1\n"},
      {{"-int", "-2"}, hv::Value(-2), "-2\n"},
      {{"-float", "1000"}, hv::Value(1000.0), "1000\n"},
      {{"-float", "0.5"}, hv::Value(0.5), "0.5\n"},
      {{"-string", "a \"b\"; c"}, hv::Value("a \"b\"; c"), "a \"b\"; c\n"},
      {{"plain"}, hv::Value("plain"), "plain\n"},
      {{"-dict", "functionKeys", "-string", "functionKeys", "app strip", "full"},
       hv::Value(hv::Dictionary{{"functionKeys", "functionKeys"}, {"app strip", "full"}}),
       "{\n    functionKeys = functionKeys;\n    \"app strip\" = full;\n}\n"},
      {{"{ a = (1, \"x y\"); }"},
       hv::Value(hv::Dictionary{{"a", hv::Array{"1", "x y"}}}),
       "{\n    a = (\n        1,\n        \"x y\"\n    );\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write.front());
    std::vector<std::string> args{"write", "com.example.prefs", "key"};
    args.insert(args.end(), c.write.begin(), c.write.end());
    ASSERT_EQ(defaults(args).exitStatus, 0);
    EXPECT_EQ(hv::UserDefaults("com.example.prefs").objectForKey("key"), c.stored);
    hv::CommandResult read = defaults({"read", "com.example.prefs", "key"});
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_EQ(read.standardOutput, c.printed);
  }
  EXPECT_NE(defaults({"write", "com.example.prefs", "key", "-int", "12abc"}).exitStatus, 0);
  EXPECT_NE(defaults({"write", "com.example.prefs", "key", "-bool", "maybe"}).exitStatus, 0);
}

TEST_F(SimPreferenceToolsTest, DomainsMapToTheirFilesAndMissingValuesFail) {
  ASSERT_EQ(defaults({"write", "NSGlobalDomain", "com.apple.trackpad.forceClick", "-bool", "false"}).exitStatus, 0);
  EXPECT_TRUE(hv::files::exists(hv::Paths::join(hv::Paths::preferences(), ".GlobalPreferences.plist")));
  ASSERT_EQ(defaults({"-currentHost", "write", "com.example.host", "k", "-int", "1"}).exitStatus, 0);
  EXPECT_EQ(hv::preferenceFilePath("com.example.host", true).rfind(hv::Paths::preferences() + "/ByHost/", 0), 0u);
  EXPECT_NE(defaults({"read", "com.example.host", "k"}).exitStatus, 0);
  EXPECT_EQ(defaults({"-currentHost", "read", "com.example.host", "k"}).standardOutput, "1\n");
  // A domain written with ".plist" is the same domain.
  ASSERT_EQ(defaults({"write", "com.example.tap", "g", "-int", "2"}).exitStatus, 0);
  EXPECT_EQ(defaults({"read", "com.example.tap.plist", "g"}).standardOutput, "2\n");

  hv::CommandResult missing = defaults({"read", "com.example.tap", "absent"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.standardError.find("The domain/default pair of (com.example.tap, absent) does not exist"),
            std::string::npos);
  EXPECT_EQ(defaults({"read", "com.example.none", "k"}).exitStatus, 1);
  EXPECT_EQ(defaults({"delete", "com.example.tap", "g"}).exitStatus, 0);
  EXPECT_EQ(defaults({"delete", "com.example.tap", "g"}).exitStatus, 1);
  for (const char* outside : {"../escape", "a/b", ".."})
    EXPECT_EQ(defaults({"write", outside, "k", "-int", "1"}).exitStatus, 1) << outside;
}

// A value written and then put back leaves the user's file as it was: its bytes in the form
// it had (text or binary), its mode and its owner.
TEST_F(SimPreferenceToolsTest, AValuePutBackLeavesTheFileAsItWas) {
  const hv::Value values(hv::Dictionary{{"autohide", false}, {"wvous-tl-corner", 2}});
  const std::string text = values.toXMLPropertyList();
  const struct {
    const char* name;
    hv::Data bytes;
    mode_t mode;
  } forms[] = {{"text", hv::Data(text.begin(), text.end()), 0644}, {"binary", values.toBinaryPropertyList(), 0640}};
  const std::string file = hv::preferenceFilePath("com.apple.dock", false);
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    ASSERT_TRUE(hv::files::writeFile(file, form.bytes, {.mode = form.mode, .createParents = true}).ok());
    ASSERT_EQ(defaults({"write", "com.apple.dock", "wvous-tl-corner", "-int", "0"}).exitStatus, 0);
    ASSERT_EQ(defaults({"write", "com.apple.dock", "shown", "-bool", "true"}).exitStatus, 0);
    ASSERT_EQ(defaults({"write", "com.apple.dock", "wvous-tl-corner", "-int", "2"}).exitStatus, 0);
    ASSERT_EQ(defaults({"delete", "com.apple.dock", "shown"}).exitStatus, 0);
    hv::Result<hv::Data> bytes = hv::files::readFile(file);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, form.bytes);
    EXPECT_EQ(hv::files::attributes(file, false)->mode, form.mode);
  }
}

// As the desktop's store does, the delete of a domain's last value removes its file (which
// needs no space on the disk); a removal that fails is a failure, and the value stays.
TEST_F(SimPreferenceToolsTest, TheLastValuesDeleteRemovesTheFile) {
  for (bool currentHost : {false, true}) {
    SCOPED_TRACE(currentHost ? "ByHost" : "plain");
    auto tool = [&](std::vector<std::string> args) {
      if (currentHost) args.insert(args.begin(), "-currentHost");
      return defaults(std::move(args)).exitStatus;
    };
    const std::string file = hv::preferenceFilePath("com.example.last", currentHost);
    ASSERT_EQ(tool({"write", "com.example.last", "a", "-int", "1"}), 0);
    ASSERT_EQ(tool({"write", "com.example.last", "b", "-int", "2"}), 0);
    ASSERT_EQ(tool({"delete", "com.example.last", "a"}), 0);
    EXPECT_TRUE(hv::files::existsNoFollow(file));
    ASSERT_EQ(tool({"delete", "com.example.last", "b"}), 0);
    EXPECT_FALSE(hv::files::existsNoFollow(file));
    EXPECT_EQ(tool({"read", "com.example.last"}), 1);
  }
  ASSERT_EQ(defaults({"write", "com.example.kept", "a", "-int", "1"}).exitStatus, 0);
  hvtest::ReadOnlyFolder readOnly(hv::Paths::preferences());
  ASSERT_TRUE(readOnly.ok()) << readOnly.error();
  EXPECT_EQ(defaults({"delete", "com.example.kept", "a"}).exitStatus, 1);
  EXPECT_EQ(defaults({"read", "com.example.kept", "a"}).standardOutput, "1\n");
}

TEST_F(SimPreferenceToolsTest, RestartsAreRecordedPerHomeAndUnknownProcessesFail) {
  EXPECT_EQ(tool("/usr/bin/killall", {"Dock"}).exitStatus, 0);
  EXPECT_EQ(tool("killall", {"-HUP", "cfprefsd"}).exitStatus, 0);
  EXPECT_EQ(tool("pkill", {"Touch Bar Agent"}).exitStatus, 0);
  EXPECT_EQ(tool(hv::sim::kActivateSettingsPath, {"-u"}).exitStatus, 0);
  const std::string own = "gui/" + std::to_string(::getuid()) + "/com.apple.TextInputSwitcher";
  EXPECT_EQ(tool("launchctl", {"kickstart", "-k", own}).exitStatus, 0);
  EXPECT_EQ(tool("launchctl", {"kickstart", "-k", "gui/99999/com.apple.TextInputSwitcher"}).exitStatus, 113);
  EXPECT_EQ(tool("killall", {"SomeHostDaemon"}).exitStatus, 1);
  EXPECT_EQ(hv::sim::restartedProcesses(),
            (std::vector<std::string>{"Dock", "cfprefsd", "Touch Bar Agent", "activateSettings",
                                      "com.apple.TextInputSwitcher"}));
  hvtest::TempHome other;
  EXPECT_TRUE(hv::sim::restartedProcesses().empty());
}

TEST_F(SimPreferenceToolsTest, SymbolicHotKeySwitchesLiveInTheHome) {
  EXPECT_TRUE(hv::SymbolicHotKeys::shared().isEnabled(184));
  ASSERT_TRUE(hv::SymbolicHotKeys::shared().setEnabled(184, false));
  EXPECT_FALSE(hv::SymbolicHotKeys::shared().isEnabled(184));
  EXPECT_TRUE(hv::SymbolicHotKeys::shared().isEnabled(64));
  ASSERT_TRUE(hv::SymbolicHotKeys::shared().setEnabled(184, true));
  EXPECT_TRUE(hv::SymbolicHotKeys::shared().isEnabled(184));
  // Nothing switched off leaves no file behind.
  EXPECT_FALSE(hv::files::existsNoFollow(hv::preferenceFilePath("hv.sim.WindowServer")));
}

TEST(OpenStepTextTest, ParsesWhatTheToolPrintsAndRefusesBrokenText) {
  hv::Value nested(
      hv::Dictionary{{"mode", "a \"quoted\"\\ value"}, {"list", hv::Array{"x", hv::Dictionary{{"k", "v"}}}}});
  hv::Result<hv::Value> parsed = hv::openstep::parse(hv::openstep::format(nested));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, nested);
  EXPECT_EQ(*hv::openstep::parse("<0aff 10> /* data */"), hv::Value(hv::Data{0x0a, 0xff, 0x10}));
  std::string deep(200, '(');
  for (const char* broken : {"{ a = b }", "\"open", "( a, b", "{ a = b; } extra", "<0a1>", "", deep.c_str()})
    EXPECT_FALSE(hv::openstep::parse(broken).ok()) << broken;
}

}  // namespace
