// A child process that ends only once the main loop has served: each run of the program posts
// a task to the main loop as it starts and waits for that task before it answers. A caller that
// holds the loop while it waits for the child never sees that task run during the child (the
// child gives up after the hang guard and counts the run as one that held the loop).
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "hv/command_runner.h"
#include "hv/run_loop.h"
#include "support/wait_bounds.h"

namespace hvtest {

class ChildHeldUntilTheLoopServes {
 public:
  // Routes `program` on `runner` to the held child; `answer` gives its result once the loop served.
  ChildHeldUntilTheLoopServes(hv::CommandRunner& runner, const std::string& program, hv::SimulatedProgram answer)
      : counts_(std::make_shared<Counts>()) {
    runner.registerSimulated(
        program, [counts = counts_, answer = std::move(answer)](const hv::SimulatedInvocation& invocation) {
          auto served = std::make_shared<std::promise<void>>();
          std::future<void> servedFuture = served->get_future();
          hv::RunLoop::main().post([served] { served->set_value(); });
          const bool loopServed =
              servedFuture.wait_for(std::chrono::duration<double>(kHangGuardSeconds)) == std::future_status::ready;
          ++(loopServed ? counts->servedDuring : counts->heldTheLoop);
          return answer(invocation);
        });
  }

  // Runs during which the main loop ran its tasks, and runs it did not serve until their end.
  int servedDuring() const { return counts_->servedDuring.load(); }
  int heldTheLoop() const { return counts_->heldTheLoop.load(); }

 private:
  struct Counts {
    std::atomic<int> servedDuring{0};
    std::atomic<int> heldTheLoop{0};
  };
  std::shared_ptr<Counts> counts_;
};

// Runs `call` as a task of the main loop (a handler of the running loop) and answers its
// value once it returned.
template <typename Call>
auto inAHandlerOfTheMainLoop(Call call) -> decltype(call()) {
  std::optional<decltype(call())> answer;
  hv::RunLoop::main().post([&] { answer.emplace(call()); });
  hv::RunLoop::main().runUntil([&] { return answer.has_value(); }, kHangGuardSeconds);
  return answer.value();
}

}  // namespace hvtest
