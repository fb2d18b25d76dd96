// The relaunch guard's removal rule, the one every path that ends a run follows: its
// decision table, and what it does with a guard on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/HVRelaunchGuard.h"
#include "hv/files.h"
#include "hv/process_table.h"
#include "hv/value.h"
#include "support/temp_home.h"

namespace {

using Removal = HVRelaunchGuard::Removal;

TEST(RelaunchGuardRemoval, DecisionTable) {
  struct Case {
    bool present, callersRun, settingsBack, anotherLive;
    Removal expected;
  } cases[] = {
      {false, true, true, false, Removal::NoGuard},
      {true, false, true, false, Removal::NotTheCallersRun},
      {true, false, false, true, Removal::NotTheCallersRun},
      {true, true, false, false, Removal::SettingsNotBack},
      {true, true, false, true, Removal::SettingsNotBack},
      {true, true, true, true, Removal::AnotherLiveRunsGuard},
      {true, true, true, false, Removal::Remove},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVRelaunchGuard::removalDecision(c.present, c.callersRun, c.settingsBack, c.anotherLive), c.expected)
        << c.present << c.callersRun << c.settingsBack << c.anotherLive;
    EXPECT_EQ(*HVRelaunchGuard::reasonItStays(c.expected) == '\0',
              c.expected == Removal::Remove || c.expected == Removal::NoGuard);
  }
}

TEST(RelaunchGuardRemoval, OnDiskTheGuardGoesOnlyWhenItsRunIsOver) {
  hvtest::TempHome home;
  auto writeGuard = [](pid_t pid, unsigned long long start) {
    hv::Dictionary guard{{"Halvane Launched", true},
                         {"WriterProcessIdentifier", static_cast<long long>(pid)},
                         {"WriterProcessStartTime", static_cast<long long>(start)}};
    ASSERT_TRUE(hv::files::writeFile(HVRelaunchGuard::path(), hv::Value(guard).toXMLPropertyList(),
                                     {.mode = 0644, .atomic = true, .createParents = true})
                    .ok());
  };
  // Written since by a run that still goes (this test's parent stands in for it).
  const pid_t parent = ::getppid();
  writeGuard(parent, hv::ProcessTable::startTime(parent).value_or(0));
  EXPECT_EQ(HVRelaunchGuard::removeIfRunEnded(true, true).decision, Removal::AnotherLiveRunsGuard);
  EXPECT_TRUE(hv::files::existsNoFollow(HVRelaunchGuard::path()));

  // A writer that has ended: kept while settings are not back or it is not the caller's.
  writeGuard(4194300, 1);
  EXPECT_EQ(HVRelaunchGuard::removeIfRunEnded(true, false).decision, Removal::SettingsNotBack);
  EXPECT_EQ(HVRelaunchGuard::removeIfRunEnded(false, true).decision, Removal::NotTheCallersRun);
  EXPECT_TRUE(hv::files::existsNoFollow(HVRelaunchGuard::path()));
  const HVRelaunchGuard::RemovalOutcome removed = HVRelaunchGuard::removeIfRunEnded(true, true);
  EXPECT_EQ(removed.decision, Removal::Remove);
  EXPECT_TRUE(removed.removed.ok());
  EXPECT_FALSE(hv::files::existsNoFollow(HVRelaunchGuard::path()));
  EXPECT_EQ(HVRelaunchGuard::removeIfRunEnded(true, true).decision, Removal::NoGuard);
}

}  // namespace
