/*
 * Checks the clock types: a VirtualClock that moves only when told, a RealClock tied to the system
 * clocks, and the process-wide shared clock. ScopedClock installs a clock as the shared one for a
 * scope and restores the previous one on exit. The last test swaps the shared clock over and over
 * while other threads keep reading it.
 */
#include "hv/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace {

TEST(VirtualClockTest, MovesOnlyForwardAndOnlyWhenTold) {
  // now is the start time plus the monotonic reading, and the monotonic reading begins at zero.
  hv::VirtualClock clock(1000.0);
  EXPECT_TRUE(clock.isVirtual());
  EXPECT_EQ(clock.now(), 1000.0);
  EXPECT_EQ(clock.monotonic(), 0.0);

  clock.advance(2.5);
  // sleepFor advances a virtual clock instead of waiting, so 2.5 plus 0.5 gives 3.
  clock.sleepFor(0.5);
  EXPECT_EQ(clock.monotonic(), 3.0);
  EXPECT_EQ(clock.now(), 1003.0);

  clock.advance(-10);  // never backwards
  // advanceTo a time already passed is ignored, just like the negative advance before it.
  clock.advanceTo(1.0);
  EXPECT_EQ(clock.monotonic(), 3.0);

  clock.advanceTo(900);
  EXPECT_EQ(clock.monotonic(), 900.0);
  EXPECT_EQ(clock.now(), 1900.0);
}

TEST(RealClockTest, FollowsTheSystemClocks) {
  hv::RealClock clock;
  EXPECT_FALSE(clock.isVirtual());
  EXPECT_NEAR(clock.now(), static_cast<double>(std::time(nullptr)), 2.0);
  double a = clock.monotonic();
  double b = clock.monotonic();
  EXPECT_LE(a, b);
}

TEST(SharedClockTest, ScopedClocksNestAndRestore) {
  hv::Clock* original = &hv::Clock::shared();
  EXPECT_FALSE(original->isVirtual());
  {
    auto outer = std::make_shared<hv::VirtualClock>(10.0);
    hv::ScopedClock outerScope(outer);
    EXPECT_EQ(&hv::Clock::shared(), outer.get());
    EXPECT_EQ(hv::Clock::sharedPtr(), outer);
    {
      auto inner = std::make_shared<hv::VirtualClock>(20.0);
      hv::ScopedClock innerScope(inner);
      EXPECT_EQ(hv::Clock::shared().now(), 20.0);
    }
    EXPECT_EQ(hv::Clock::shared().now(), 10.0);
  }
  EXPECT_EQ(&hv::Clock::shared(), original);
}

TEST(SharedClockTest, NullInstallsARealClock) {
  auto virtualClock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scope(virtualClock);
  // The enclosing scope still restores the clock it replaced when it ends.
  hv::Clock::setShared(nullptr);
  EXPECT_FALSE(hv::Clock::shared().isVirtual());
}

// Readers on other threads keep using the clock they got while it is being replaced.
TEST(SharedClockTest, SwappingWhileOtherThreadsReadIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      double sink = 0;
      while (!stop.load()) {
        hv::Clock& clock = hv::Clock::shared();
        sink += clock.monotonic() + clock.now();
      }
      EXPECT_GE(sink, 0);
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Each pass installs a fresh clock and drops it at the end of the scope, while the four
    // readers keep calling shared.
    hv::ScopedClock scope(std::make_shared<hv::VirtualClock>(i));
    // The cast holds because the clock just installed is the shared one, and no other thread
    // installs clocks.
    static_cast<hv::VirtualClock&>(hv::Clock::shared()).advance(1);
  }
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
