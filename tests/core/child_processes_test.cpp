// The children the program waits for run off the main loop, one at a time and in order, and
// their ends come back as tasks of the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/HVChildProcesses.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"
#include "support/child_held_until_the_loop_serves.h"
#include "support/wait_bounds.h"

namespace {

class ChildProcessesTest : public ::testing::Test {
 protected:
  // The shared runner, whose desktop tools the other tests use: the test's own programs go again.
  hv::CommandRunner* runner = &hv::CommandRunner::shared();
  void TearDown() override {
    EXPECT_TRUE(
        hv::RunLoop::main().runUntil([] { return HVChildProcesses::underway() == 0; }, hvtest::kHangGuardSeconds));
    for (const char* program : {"step", "held", "inline"}) runner->unregisterSimulated(program);
  }
};

TEST_F(ChildProcessesTest, ChildrenRunOneAtATimeInOrderAndEndOnTheMainLoop) {
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<bool> ranOnTheMainThread{false};
  runner->registerSimulated("step", [&](const hv::SimulatedInvocation& call) {
    mostAtOnce = std::max(mostAtOnce.load(), ++running);
    if (hv::isMainThread()) ranOnTheMainThread = true;
    std::this_thread::yield();
    --running;
    hv::CommandResult result;
    result.exitStatus = std::stoi(call.arguments.at(0));
    return result;
  });
  std::vector<int> ends;
  bool endedOffTheMainThread = false;
  for (int i = 1; i <= 5; ++i)
    HVChildProcesses::run(hv::Command("step", {std::to_string(i)}), [&](hv::Result<hv::CommandResult> result) {
      if (!hv::isMainThread()) endedOffTheMainThread = true;
      ends.push_back(result.ok() ? result->exitStatus : -1);
    });
  EXPECT_EQ(HVChildProcesses::underway(), 5u);
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return ends.size() == 5; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(ends, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(mostAtOnce, 1);
  EXPECT_FALSE(ranOnTheMainThread);
  EXPECT_FALSE(endedOffTheMainThread);
  EXPECT_EQ(HVChildProcesses::underway(), 0u);
}

// A caller that must have the result in the call gets it; in a handler of the main loop the
// loop serves meanwhile, elsewhere the child runs in the call.
TEST_F(ChildProcessesTest, AResultInTheCallLeavesTheLoopServingInAHandler) {
  hvtest::ChildHeldUntilTheLoopServes held(*runner, "held", [](const hv::SimulatedInvocation&) {
    hv::CommandResult result;
    result.exitStatus = 7;
    return result;
  });
  const hv::Result<hv::CommandResult> inHandler =
      hvtest::inAHandlerOfTheMainLoop([] { return HVChildProcesses::runServingTheLoop(hv::Command("held")); });
  ASSERT_TRUE(inHandler.ok());
  EXPECT_EQ(inHandler->exitStatus, 7);
  EXPECT_EQ(held.servedDuring(), 1);
  EXPECT_EQ(held.heldTheLoop(), 0);

  std::vector<bool> onTheMainThread;
  runner->registerSimulated("inline", [&](const hv::SimulatedInvocation&) {
    onTheMainThread.push_back(hv::isMainThread());
    return hv::CommandResult{};
  });
  // Before the loop runs, and where the handler may wait.
  EXPECT_TRUE(HVChildProcesses::runServingTheLoop(hv::Command("inline")).ok());
  EXPECT_TRUE(hvtest::inAHandlerOfTheMainLoop([] {
    hv::MainLoopWaitAllowed allowed("the test's wait");
    return HVChildProcesses::runServingTheLoop(hv::Command("inline")).ok();
  }));
  EXPECT_EQ(onTheMainThread, (std::vector<bool>{true, true}));
}

}  // namespace
