// A start on a full disk: no lockdown begins before its restore file is written and its
// monitor is in place, and none goes on once a switch cannot be written. When any of that
// cannot be done the start ends with its alert and exit code 1 before the test page shows,
// and the desktop's preferences are as they were. Each full-disk case has a small file
// system of its own: a tmpfs over the folder that runs out.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/delegate_fixture.h"
#include "hv/sim/launch_agents.h"
#include "lockdown/desktop_states.h"
#include "support/read_only_folder.h"
#include "support/small_file_system.h"

namespace delegatetest {
namespace {

namespace fs = std::filesystem;

// The desktop's preferences: the program's own defaults domain is not the desktop's.
lockdowntest::PreferenceSnapshot desktopPreferences() {
  lockdowntest::PreferenceSnapshot snapshot = lockdowntest::snapshotPreferences();
  snapshot.erase("com.orn.halvane.plist");
  return snapshot;
}

constexpr const char* kMonitorAlert = "helper that puts your computer's settings back";
constexpr const char* kRestoreFileAlert = "cannot save your computer's settings";
constexpr const char* kSwitchAlert = "cannot change your computer's settings";

class FullDiskStartTest : public DelegateFixture {
 protected:
  void TearDown() override {
    hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
    DelegateFixture::TearDown();
  }

  static std::string supportFolder(const char* name) {
    return hv::Paths::expandTilde(std::string("~/Library/Application Support/") + name);
  }

  // The start ended with its alert and code, before any browser window, the preferences
  // as they were, and no restore file or relaunch guard left.
  void expectEndedBeforeThePage(const char* alertText, const lockdowntest::PreferenceSnapshot& before) {
    EXPECT_TRUE(terminated);
    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(alerts().front().messageText, "Halvane");
    EXPECT_NE(alerts().front().informativeText.find(alertText), std::string::npos) << alerts().front().informativeText;
    EXPECT_EQ(exitCode(), std::optional<std::string>("1"));
    EXPECT_EQ(controller(), nullptr);
    EXPECT_EQ(desktopPreferences(), before);
    EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
    EXPECT_FALSE(hv::files::existsNoFollow(guardPath()));
  }
};

TEST_F(FullDiskStartTest, AMonitorThatCannotBeCopiedEndsTheStartBeforeTheLockdown) {
  // The monitor needs more than the 64 KiB left.
  write(bundle + "/Contents/MacOS/Halvane Monitor.app/Contents/Resources/payload", std::string(256 * 1024, 'm'));
  hvtest::SmallFileSystem disk(supportFolder("ORN Monitor"), 512 * 1024, 0700);
  ASSERT_TRUE(disk.ok()) << disk.error();
  ASSERT_TRUE(disk.fillLeaving(64 * 1024));
  lockdowntest::featuresOn();
  const lockdowntest::PreferenceSnapshot before = desktopPreferences();
  onlineSettings();

  ASSERT_TRUE(launch());
  expectEndedBeforeThePage(kMonitorAlert, before);
  EXPECT_FALSE(recorded(kLockdownStarted));
  // No part of a copy is left, and no agent was loaded for one.
  EXPECT_FALSE(fs::exists(supportFolder("ORN Monitor") + "/Halvane Monitor.app"));
  auto agents = hv::CommandRunner::shared().run(hv::Command("launchctl", {"list"}));
  ASSERT_TRUE(agents.ok());
  EXPECT_EQ(agents->standardOutput.find(HVSecuritySetup::kAgentLabel), std::string::npos);
}

// The disk fills once the monitor is loaded (the restore file shares its folder), or
// after some of the lockdown's switches: nothing is switched off without its record, and
// what was switched off is put back before the alert.
TEST_F(FullDiskStartTest, ARestoreFileThatCannotBeWrittenEndsTheStartWithTheDesktopAsItWas) {
  struct Case {
    const char* name;
    const char* command;  // the desktop command after whose success the disk fills
    int after;            // ...the how-many-th time
  } cases[] = {
      {"before the lockdown", "launchctl", 1}, {"after the first switch", "defaults", 1}, {"half-way", "defaults", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    hvtest::SmallFileSystem disk(supportFolder("ORN"), 256 * 1024, 0700);
    ASSERT_TRUE(disk.ok()) << disk.error();
    int counted = 0;
    hv::SimulatedProgram standard = std::string(c.command) == "launchctl"
                                        ? hv::SimulatedProgram(hv::sim::simulatedLaunchctl)
                                        : hv::SimulatedProgram(hv::sim::simulatedDefaults);
    const char* counts = std::string(c.command) == "launchctl" ? "load" : "write";
    hv::CommandRunner::shared().registerSimulated(c.command, [&](const hv::SimulatedInvocation& call) {
      hv::CommandResult result = standard(call);
      const auto& args = call.arguments;
      if (result.succeeded() && std::find(args.begin(), args.end(), counts) != args.end() && ++counted == c.after) {
        // Once the loaded monitor has said that it watches (it shares the folder too).
        const std::string watching = supportFolder("ORN/HVMonitorWatching.plist");
        for (int i = 0; i < 3000 && counts == std::string("load") && !hv::files::existsNoFollow(watching); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(disk.fillLeaving(0));
      }
      return result;
    });
    lockdowntest::featuresOn();
    const lockdowntest::PreferenceSnapshot before = desktopPreferences();
    onlineSettings();

    ASSERT_TRUE(launch());
    ASSERT_GE(counted, c.after) << "the disk never filled";
    expectEndedBeforeThePage(kRestoreFileAlert, before);
    EXPECT_TRUE(recorded(kLockdownStarted));
    // A write that failed left no part of itself.
    for (const auto& entry : fs::directory_iterator(supportFolder("ORN")))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// A switch whose change cannot be written leaves the run unlocked: the start puts back what
// it switched and ends before the page. The stop counts what was never changed as back, so
// no restore file or guard is left. The preferences cannot be written at all (a read-only
// folder; the first switch to act is a removal, or a value written back at the stop; or a
// read-only ByHost folder, where Handoff, unset, is never changed), or the defaults tool
// refuses one write.
TEST_F(FullDiskStartTest, ASwitchThatCannotBeWrittenEndsTheStartWithTheDesktopAsItWas) {
  struct Case {
    const char* name;
    int refusedWrite;  // 0: a folder is read-only
    bool firstSwitchWritesBack;
    const char* readOnly = "";  // below the preferences folder
  } cases[] = {{"read-only preferences", 0, false},
               {"read-only preferences, a value first", 0, true},
               {"read-only ByHost, Handoff unset", 0, false, "ByHost"},
               {"the first write refused", 1, false},
               {"write 12 refused", 12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    lockdowntest::featuresOn();
    if (std::string_view(c.readOnly) == "ByHost") {
      const std::string byHost = hv::files::parentOf(hv::preferenceFilePath(lockdowntest::kHandoff, true));
      ASSERT_TRUE(hv::files::removeIfExists(hv::preferenceFilePath(lockdowntest::kHandoff, true)).ok());
      ASSERT_TRUE(hv::files::createDirectory(byHost, 0755, true).ok());
    }
    if (c.firstSwitchWritesBack) {
      // Dashboard, Mission Control and the hot corners are off already: the screenshot
      // preview is the first switch, and its stop writes a value back.
      lockdowntest::setPreference("com.apple.dashboard", "mcx-disabled", hv::Value(true));
      lockdowntest::setPreference("com.apple.dock", "mcx-expose-disabled", hv::Value(true));
      for (const char* corner : {"wvous-tl-corner", "wvous-tr-corner", "wvous-br-corner", "wvous-bl-corner"})
        lockdowntest::setPreference("com.apple.dock", corner, hv::Value(0));
    }
    const lockdowntest::PreferenceSnapshot before = desktopPreferences();
    std::optional<hvtest::ReadOnlyFolder> readOnly;
    int writes = 0;
    if (c.refusedWrite == 0) {
      readOnly.emplace(*c.readOnly ? hv::Paths::join(hv::Paths::preferences(), c.readOnly) : hv::Paths::preferences());
      ASSERT_TRUE(readOnly->ok()) << readOnly->error();
    } else {
      hv::CommandRunner::shared().registerSimulated("defaults", [&](const hv::SimulatedInvocation& call) {
        const auto& args = call.arguments;
        if (std::find(args.begin(), args.end(), "write") != args.end() && ++writes == c.refusedWrite) {
          hv::CommandResult refused;
          refused.exitStatus = 1;
          refused.standardError = "Could not write domain " + args.at(1) + "; exiting\n";
          return refused;
        }
        return hv::sim::simulatedDefaults(call);
      });
    }
    onlineSettings();

    ASSERT_TRUE(launch());
    if (c.refusedWrite != 0) {
      ASSERT_GE(writes, c.refusedWrite) << "no write was refused";
    }
    expectEndedBeforeThePage(kSwitchAlert, before);
    EXPECT_TRUE(recorded(kLockdownStarted));
    readOnly.reset();
  }
}

}  // namespace
}  // namespace delegatetest
