// The monitor's restore in process, on the simulated desktop's preference tools: the
// sequence's rules for partial, odd and hostile restore files, by macOS version, and the
// external application's post-launch script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "MonitorRestore.h"
#include "companions/companion_process.h"
#include "core/CompanionLog.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"
#include "hv/user_defaults.h"
#include "restore/HVRestoreFile.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

using hv::Dictionary;
using hv::Value;

class MonitorRestoreTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hv::CommandRunner& runner = hv::CommandRunner::shared();

  void SetUp() override {
    hv::sim::registerPreferenceTools(runner);
    runner.clearHistory();
    hv::SimDesktop::shared().reset();
    CompanionLog::setUp(0, 0, 0);
  }
  void TearDown() override {
    CompanionLog::tearDown();
    hv::SimDesktop::shared().reset();
  }

  // Runs the monitor's sequence over a restore file holding `entries`.
  void restore(const Dictionary& entries) {
    ASSERT_TRUE(HVRestoreFile::write(entries).ok());
    MonitorRestore::restoreFromFile();
  }
  std::vector<std::string> commands(const std::string& program) {
    std::vector<std::string> out;
    for (const hv::CommandRecord& r : runner.history()) {
      if (fs::path(r.program).filename() != program) continue;
      std::string line = program;
      for (const std::string& a : r.arguments) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  std::string log() { return hvtest::readText(CompanionLog::currentLogFilePath().value_or("")); }
};

TEST_F(MonitorRestoreTest, OnlyTheDashboardEntry) {
  hv::UserDefaults("com.apple.dashboard").setInteger("mcx-disabled", 1);
  hv::UserDefaults("com.apple.dock").setInteger("wvous-tl-corner", 4);
  restore({{"com.apple.dashboard mcx-disabled", "Remove"}});

  EXPECT_TRUE(hv::UserDefaults("com.apple.dashboard").objectForKey("mcx-disabled").isNull());
  // No corner in the file: the corner that is set stays as it is.
  EXPECT_EQ(hv::UserDefaults("com.apple.dock").integerForKey("wvous-tl-corner"), 4);
  EXPECT_EQ(commands("killall"), (std::vector<std::string>{"killall Dock", "killall Dock", "killall Finder"}));
  EXPECT_NE(log().find("These entries are not restored {\"com.apple.dashboard mcx-disabled\" = Remove"),
            std::string::npos)
      << log();
  EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
}

// Entries it cannot use are not used, and not dropped either: they stay in the file as they
// were (with the relaunch guard) for a person or a later version.
TEST_F(MonitorRestoreTest, EntriesOfTheWrongTypeAreNotUsedAndUnknownOnesAreListed) {
  hv::UserDefaults dock("com.apple.dock");
  dock.setBool("autohide", true);
  dock.setInteger("wvous-tl-corner", 4);
  const Dictionary unusable{{"autohide", "rm -rf ~"},
                            {"topLeftValue", "1; killall Finder"},
                            {"com.apple.dock HIToolbox", Value(hv::Array{Value(1)})},
                            {"com.apple.trackpad.forceClick", 7},
                            {"someoneElsesKey", 1}};
  Dictionary entries = unusable;
  entries.set("handoffEnabled2", Value(true));  // without handoffEnabled1: nothing
  entries.set("com.apple.screencapture target", Value("file"));
  ASSERT_TRUE(HVRestoreFile::write(entries).ok());
  EXPECT_FALSE(MonitorRestore::restoreFromFile());

  EXPECT_TRUE(commands("defaults").empty());
  EXPECT_TRUE(dock.boolForKey("autohide"));
  EXPECT_EQ(dock.integerForKey("wvous-tl-corner"), 4);
  const std::string text = log();
  for (const char* key : {"autohide", "topLeftValue", "com.apple.dock HIToolbox", "com.apple.trackpad.forceClick"})
    EXPECT_NE(text.find(std::string("Restore file: entry ") + key + " skipped: wrong type"), std::string::npos) << key;
  EXPECT_NE(text.find("Restore file: unknown key skipped"), std::string::npos);
  EXPECT_NE(text.find("\"com.apple.screencapture target\" = file"), std::string::npos);
  // The Dock still restarts after the auto-hide step; the text-input switcher does not.
  EXPECT_EQ(commands("killall"), (std::vector<std::string>{"killall Dock", "killall Dock", "killall Finder"}));
  EXPECT_TRUE(commands("launchctl").empty());
  auto bytes = hv::files::readFile(HVRestoreFile::path());
  ASSERT_TRUE(bytes.ok());
  auto kept = Value::fromPropertyList(*bytes);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), Value(unusable));
}

TEST_F(MonitorRestoreTest, StepsFollowTheMacOSVersion) {
  const Dictionary entries{
      {"autohide", false},
      {"com.apple.screencapture show-thumbnail", true},
      {"com.apple.AppleMultitouchTrackpad TrackpadFourFingerVertSwipeGesture", 2},
      {"com.apple.WindowManager GloballyEnabled", true},
  };
  struct Case {
    hv::OSVersion os;
    bool screenshots, gestures, stageManager;
  } cases[] = {{{10, 13, 0}, false, false, false}, {{12, 6, 0}, true, true, false}, {{14, 2, 0}, true, true, true}};
  for (const Case& c : cases) {
    hv::SimDesktop::shared().setOSVersion(c.os);
    runner.clearHistory();
    restore(entries);
    std::string all;
    for (const std::string& line : commands("defaults")) all += line + "\n";
    EXPECT_NE(all.find("com.apple.dock autohide -boolean NO"), std::string::npos) << c.os.string();
    EXPECT_EQ(all.find("show-thumbnail") != std::string::npos, c.screenshots) << c.os.string();
    EXPECT_EQ(all.find("TrackpadFourFingerVertSwipeGesture -int 2") != std::string::npos, c.gestures) << c.os.string();
    EXPECT_EQ(all.find("GloballyEnabled -boolean YES") != std::string::npos, c.stageManager) << c.os.string();
  }
}

TEST_F(MonitorRestoreTest, PostLaunchScriptRunsWithItsValuesOnlyWhenNobodyElseCanChangeIt) {
  const fs::path script = home / "post.sh";
  ASSERT_TRUE(
      hv::files::writeFile(script.string(), std::string("#!/bin/bash\nprintf '%s|' \"$@\" > \"$HOME/post-ran\"\n"))
          .ok());
  const Dictionary aca{{"postLaunchScript", script.string()},
                       {"language", "en US"},
                       {"ApplicationVersion", "3.1'; touch pwned; '"},
                       {"ApplicationName", "Exam Tool"}};

  ::chmod(script.c_str(), 0777);
  restore({{"ACA_Preference", Value(aca)}});
  EXPECT_FALSE(fs::exists(home / "post-ran"));
  EXPECT_NE(log().find("failed to run script: 'writable by others"), std::string::npos);

  ::chmod(script.c_str(), 0700);
  restore({{"ACA_Preference", Value(aca)}});
  EXPECT_EQ(hvtest::readText((home / "post-ran").string()), "en US|3.1'; touch pwned; '|");
  EXPECT_FALSE(fs::exists(home / "pwned"));
  // The application is not running: the quit request finds nothing.
  EXPECT_NE(log().find("Quitting Exam Tool..."), std::string::npos);
  EXPECT_EQ(log().find("Terminating Exam Tool"), std::string::npos);
}

// The defaults tool cannot change the Dock (as on a full disk) and the script does not get to run (its time runs out):
// the file keeps the Dock's entries, its preferences still to remove and the external application's entry, and nothing
// else; the next monitor puts all of it back, runs the script and removes the file. A script that ran, whatever it
// answered, is not run again.
TEST_F(MonitorRestoreTest, WhatCannotBePutBackStaysInTheFileForTheNextTry) {
  const fs::path script = home / "post.sh";
  ASSERT_TRUE(hv::files::writeFile(script.string(),
                                   std::string("#!/bin/bash\necho ran >> \"$HOME/post-ran\"\nexit 3\n"), {.mode = 0700})
                  .ok());
  hv::UserDefaults("com.apple.dock").setBool("autohide", true);
  hv::UserDefaults("com.apple.screencapture").setBool("show-thumbnail", false);
  const Dictionary entries{
      {"autohide", false},
      {"com.apple.screencapture show-thumbnail", true},
      {"absentPreferences",
       hv::Array{Value(Dictionary{{"domain", "com.apple.dock"}, {"key", "autohide-delay"}, {"currentHost", false}})}},
      {"ACA_Preference", Value(Dictionary{{"postLaunchScript", script.string()}, {"ApplicationName", "Exam"}})}};
  hv::UserDefaults("com.apple.dock").setDouble("autohide-delay", 0.1);
  runner.registerSimulated("defaults", [](const hv::SimulatedInvocation& call) {
    if (call.arguments.size() > 1 && call.arguments[0] != "read" && call.arguments[1] == "com.apple.dock") {
      hv::CommandResult refused;
      refused.exitStatus = 1;
      refused.standardError = "Could not write domain com.apple.dock; exiting";
      return refused;
    }
    return hv::sim::simulatedDefaults(call);
  });
  runner.registerSimulated("bash", [](const hv::SimulatedInvocation&) {
    hv::CommandResult stuck;
    stuck.timedOut = true;
    return stuck;
  });
  ASSERT_TRUE(HVRestoreFile::write(entries).ok());
  EXPECT_FALSE(MonitorRestore::restoreFromFile());
  const Dictionary left = HVRestoreFile::read().entries;
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(left.get("autohide"), Value(false));
  EXPECT_EQ(left.get("absentPreferences"), entries.get("absentPreferences"));
  EXPECT_EQ(left.get("ACA_Preference"), entries.get("ACA_Preference"));
  EXPECT_TRUE(hv::UserDefaults("com.apple.screencapture").boolForKey("show-thumbnail"));

  runner.unregisterSimulated("bash");
  hv::sim::registerPreferenceTools(runner);
  EXPECT_TRUE(MonitorRestore::restoreFromFile());
  EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
  EXPECT_FALSE(hv::UserDefaults("com.apple.dock").boolForKey("autohide"));
  EXPECT_TRUE(hv::UserDefaults("com.apple.dock").objectForKey("autohide-delay").isNull());
  EXPECT_EQ(hvtest::readText((home / "post-ran").string()), "ran\n");
}

}  // namespace
