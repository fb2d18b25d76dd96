#include "core/HVChildProcesses.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "hv/dispatch.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"

namespace HVChildProcesses {
namespace {

// Beyond the time-outs of the children ahead and its own, a caller waits this much for the
// hop to the queue and back before it gives up on the answer.
constexpr double kHandOverSeconds = 30;

struct ChildQueue {
  std::shared_ptr<hv::DispatchQueue> queue = hv::DispatchQueue::createSerial("HVChildProcesses");
  std::atomic<size_t> underway{0};
  std::mutex mutex;
  double timeoutsAhead = 0;  // of the commands queued or running
};

ChildQueue& children() {
  static auto* queue = new ChildQueue;  // lives until exit: a child may end while statics go
  return *queue;
}

double boundedTimeout(const hv::Command& command) { return std::max(0.0, command.timeout); }

}  // namespace

void run(hv::Command command, Completion done) {
  ChildQueue& q = children();
  const double timeout = boundedTimeout(command);
  ++q.underway;
  {
    std::lock_guard lock(q.mutex);
    q.timeoutsAhead += timeout;
  }
  q.queue->async([command = std::move(command), done = std::move(done), timeout]() mutable {
    auto result = std::make_shared<hv::Result<hv::CommandResult>>(hv::CommandRunner::shared().run(command));
    {
      std::lock_guard lock(children().mutex);
      children().timeoutsAhead -= timeout;
    }
    hv::DispatchQueue::main()->async([done = std::move(done), result] {
      struct Ended {
        ~Ended() { --children().underway; }
      } ended;
      if (done) done(std::move(*result));
    });
  });
}

hv::Result<hv::CommandResult> runServingTheLoop(const hv::Command& command) {
  if (!hv::waitingHoldsTheMainLoop()) return hv::CommandRunner::shared().run(command);
  double bound = boundedTimeout(command) + kHandOverSeconds;
  {
    std::lock_guard lock(children().mutex);
    bound += children().timeoutsAhead;
  }
  // Shared with the completion, which may come after this call gave up or was unwound.
  auto answer = std::make_shared<std::optional<hv::Result<hv::CommandResult>>>();
  run(command, [answer](hv::Result<hv::CommandResult> result) { answer->emplace(std::move(result)); });
  if (!hv::RunLoop::main().runUntil([&answer] { return answer->has_value(); }, bound))
    return hv::Error{"NSPOSIXErrorDomain", ETIMEDOUT, "no end of " + command.program + " came back in time"};
  return std::move(**answer);
}

size_t underway() { return children().underway.load(); }

}  // namespace HVChildProcesses
