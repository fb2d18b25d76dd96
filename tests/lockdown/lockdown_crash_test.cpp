// A start killed part-way (a real process, SIGKILL after a given desktop command) leaves a
// restore file from which a stop puts back everything switched off so far, also when the
// program starts again before it stops.
#include <csignal>
#include <functional>

#include "lockdown/HVSystemLockdown.h"
#include "lockdown/desktop_states.h"
#include "lockdown/lockdown_fixture.h"
#include "support/build_paths.h"
#include "support/hang_guard.h"
#include "support/wait_bounds.h"

namespace lockdowntest {
namespace {

struct HelperOutcome {
  bool killed = false;
  bool finished = false;
  long commands = 0;
};

HelperOutcome runStartHelper(long killAfter) {
  hv::Command command(std::string(HV_BUILD_DIR) + "/tests/lockdown-start-helper");
  command.environment["HV_KILL_AFTER_COMMANDS"] = std::to_string(killAfter);
  command.timeout = hvtest::kHangGuardSeconds;
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
  HelperOutcome outcome;
  if (!result.ok()) return outcome;
  outcome.killed = result->terminationSignal == SIGKILL;
  outcome.finished = result->succeeded();
  std::sscanf(result->standardOutput.c_str(), "commands: %ld", &outcome.commands);
  return outcome;
}

class LockdownCrashTest : public LockdownFixture {
 protected:
  // Kills the start after every fourth command, then stops at once or starts again first. Each
  // case starts a real process: the hang guard bounds each case, not the twenty or so together.
  static void killedStartsLoseNothing(const std::function<void()>& state) {
    long total = 0;
    {
      hvtest::TempHome probe;
      state();
      HelperOutcome whole = runStartHelper(0);
      ASSERT_TRUE(whole.finished);
      total = whole.commands;
      ASSERT_GT(total, 40);
    }
    for (long killAfter = 1; killAfter < total; killAfter += 4) {
      for (bool startsAgain : {false, true}) {
        SCOPED_TRACE(
            fmt::format("killed after command {} of {}{}", killAfter, total, startsAgain ? ", started again" : ""));
        hvtest::TempHome caseHome;
        state();
        const PreferenceSnapshot before = snapshotPreferences();

        ASSERT_TRUE(runStartHelper(killAfter).killed);

        HVSystemLockdown lockdown;
        if (startsAgain) lockdown.startLockdown();
        lockdown.stopLockdown();
        EXPECT_EQ(snapshotPreferences(), before);
        EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
        hv::test::madeProgress(fmt::format("{} after the case killed after command {}",
                                           testing::UnitTest::GetInstance()->current_test_info()->name(), killAfter));
      }
    }
  }
};

TEST_F(LockdownCrashTest, AKilledStartLosesNothingWithEveryFeatureOn) { killedStartsLoseNothing(featuresOn); }

TEST_F(LockdownCrashTest, AKilledStartLosesNothingWithNothingSet) {
  killedStartsLoseNothing([] {});
}

}  // namespace
}  // namespace lockdowntest
