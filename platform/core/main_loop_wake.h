// Deferring the main loop's wake while a thread runs a batch of tasks that never block.
// Internal to the platform layer.
//
// The descriptor thread runs a socket's handler and the tasks it queues while it holds the
// socket's queue. Woken at once, the main loop takes the core from it there (one core, or a
// busy machine), finds the socket's queue still held and leaves its answer queued behind it:
// the answer then waits for the descriptor thread to come back. Woken when the batch is over,
// it finds the queue free and writes the answer itself.
#pragma once

namespace hv::detail {

// While one lives on this thread, a post that must wake the main loop leaves the wake to its
// end. Only around work that never blocks: the main loop stays asleep until then.
class DeferMainLoopWake {
 public:
  DeferMainLoopWake();
  ~DeferMainLoopWake();
  DeferMainLoopWake(const DeferMainLoopWake&) = delete;
  DeferMainLoopWake& operator=(const DeferMainLoopWake&) = delete;
};

// Wakes the main loop now if this thread owes it a wake (before this thread waits for it).
void wakeMainLoopIfOwed();

}  // namespace hv::detail
