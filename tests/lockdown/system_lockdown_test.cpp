// The lockdown's steps: the guard around each switch, what a stop does without a record,
// Touch Bar values that need quoting, and the key filter.
#include <stdexcept>

#include "hv/crash_reporter.h"
#include "hv/event.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/desktop_states.h"
#include "lockdown/lockdown_fixture.h"

namespace lockdowntest {
namespace {

// SetUp clears the shared crash reporter, so reports() holds only what this test caused. TearDown
// registers the simulated preference tools again before the base teardown, so a tool a test
// replaced does not outlive it.
class SystemLockdownTest : public LockdownFixture {
 protected:
  void SetUp() override {
    LockdownFixture::SetUp();
    hv::CrashReporter::setShared(nullptr);
  }
  void TearDown() override {
    hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
    LockdownFixture::TearDown();
  }
};

TEST_F(SystemLockdownTest, AnExceptionInOneSwitchIsReportedAndTheNextSwitchStillRuns) {
  featuresOn();
  // Throws only for a three-argument call whose third argument is the Mission Control key. Every
  // other call goes to the normal simulation, so exactly one switch fails.
  hv::CommandRunner::shared().registerSimulated("defaults", [](const hv::SimulatedInvocation& call) {
    if (call.arguments.size() == 3 && call.arguments[2] == "mcx-expose-disabled")
      throw std::runtime_error("preferences daemon gone");
    return hv::sim::simulatedDefaults(call);
  });

  HVSystemLockdown().startLockdown();

  // Exactly one report is made, and it names the failing method in its custom data. The guard
  // catches the exception and moves on.
  std::vector<hv::CrashReporter::Report> reports = hv::CrashReporter::shared().reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "Settings");
  EXPECT_EQ(reports[0].reason, "Disabling");
  EXPECT_EQ(reports[0].tags, std::vector<std::string>{""});
  EXPECT_EQ(reports[0].customData, (hv::Dictionary{{"Method", "_disableMissionControlIfNeeded"}}));
  EXPECT_TRUE(logged("_disableMissionControlIfNeeded exception - preferences daemon gone"));
  // The hot corners come next and were switched off.
  EXPECT_EQ(preference("com.apple.dock", "wvous-tl-corner"), hv::Value(0));
  // The restore file holds the corner's previous value, 2, while the preference is now 0. This
  // shows the switch after the failing one saved its value and ran.
  EXPECT_EQ(restoreFile().get("topLeftValue"), hv::Value(2));
}

// With no backup file, stopLockdown leaves every preference as it was. It still restarts the
// processes, in the listed order, and logs the missing backup.
TEST_F(SystemLockdownTest, AStopWithoutARecordChangesNothingButRestartsTheDock) {
  featuresOn();
  const PreferenceSnapshot before = snapshotPreferences();
  HVSystemLockdown().stopLockdown();
  EXPECT_EQ(snapshotPreferences(), before);
  EXPECT_TRUE(hv::files::exists(hv::Paths::join(hv::Paths::preferences(), "com.apple.touchbar.agent.plist")));
  EXPECT_EQ(hv::sim::restartedProcesses(), (std::vector<std::string>{"activateSettings", "Dock"}));
  EXPECT_TRUE(logged("Backup plist file does not exist"));
}

TEST_F(SystemLockdownTest, TouchBarModesWithQuotesAndBlanksComeBackIntact) {
  // A mode name with quotes and a space. The start saves its value under
  // "PresentationModeFnModes_functionKeys" and leaves only functionKeys in the dictionary; the
  // stop must bring both values back exactly.
  const std::string mode = "app \"Strip\"";
  setPreference(kTouchBar, "PresentationModeGlobal", hv::Value(mode));
  setPreference(kTouchBar, "PresentationModeFnModes",
                hv::Value(hv::Dictionary{{mode, "full; \"control\" strip"}, {"other", hv::Value(3)}}));
  const PreferenceSnapshot before = snapshotPreferences();
  HVSystemLockdown lockdown;
  lockdown.startLockdown();
  EXPECT_EQ(restoreFile().get("PresentationModeFnModes_functionKeys"), hv::Value("full; \"control\" strip"));
  EXPECT_EQ(preference(kTouchBar, "PresentationModeFnModes"),
            hv::Value(hv::Dictionary{{"functionKeys", "functionKeys"}}));
  lockdown.stopLockdown();
  EXPECT_EQ(snapshotPreferences(), before);
}

TEST_F(SystemLockdownTest, TheKeyFilterDropsCommandCombinationsThatAreNotAllowed) {
  HVSystemLockdown lockdown;
  struct Case {
    uint64_t flags;
    bool dropped;
  };
  // No allowed hot keys are set. With none, no modifiers and Shift alone pass; Control, Option and
  // Command with Shift are dropped.
  for (Case c :
       {Case{0, false}, Case{hv::ModifierFlag::Shift, false}, Case{hv::ModifierFlag::Control, true},
        Case{hv::ModifierFlag::Option, true}, Case{hv::ModifierFlag::Command | hv::ModifierFlag::Shift, true}}) {
    SCOPED_TRACE(c.flags);
    hv::SystemKeyEvent event{12, c.flags};
    EXPECT_EQ(lockdown.shouldIgnoreCGEvent(event), c.dropped);
    // The event tap callback returns no event exactly when shouldIgnoreCGEvent drops it.
    EXPECT_EQ(eventTapCallback(&lockdown, event).has_value(), !c.dropped);
  }
  // Once a hot key is allowed, only an exact match of code and flags passes. The same Command flag
  // on code 13 is still dropped.
  lockdown.setAllowedHotKeys({PTHHotKey(12, "q", static_cast<uint32_t>(hv::ModifierFlag::Command))});
  EXPECT_FALSE(lockdown.shouldIgnoreCGEvent({12, hv::ModifierFlag::Command}));
  EXPECT_TRUE(lockdown.shouldIgnoreCGEvent({13, hv::ModifierFlag::Command}));
}

}  // namespace
}  // namespace lockdowntest
