// Shared bookkeeping between the clock, the run loops and the dispatch queues.
// Internal to the platform layer.
//
// A virtual clock only moves when told to. Run loops move it when the whole process is
// quiet: every loop that is running waits with nothing ready, no queue work is pending or
// running (apart from work that is itself parked in an idle loop), and nothing is due.
// Time then jumps to the earliest deadline known anywhere (a loop timer, a queue timer or a
// runFor/runUntil limit), so a long timer fires at once and a wait for real work does not
// time out while that work is still going on.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace hv::detail {

inline constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

// --- Clock swaps ---------------------------------------------------------------------
// Every Clock::setShared starts a new generation and records how far monotonic time
// moved between the old and the new clock, so pending deadlines keep their remaining time.
uint64_t clockGeneration();
// The total shift since `generation`, which is updated to the current generation.
double clockShiftSince(uint64_t& generation);
void recordClockSwap(double monotonicShift);

// Clock time moved (a virtual clock advanced, or the shared clock was replaced):
// wakes the run loops and the queue timers so they look at their deadlines again.
void timeMoved();

// --- Queue work ----------------------------------------------------------------------
// Tasks queued on or running on a dispatch queue (not the main queue, whose tasks are run
// loop posts).
void workQueued();
void workDone();
// Dispatch tasks running on this thread (nested when a task spins a run loop).
int& runningWorkOnThisThread();

// The earliest pending queue-timer deadline (kNoDeadline when none); due timers stay
// published until their tasks are queued.
void publishQueueTimerDeadline(double monotonicDeadline);
// Defined by the queue timers: wakes them after time moved.
void wakeQueueTimers();

// --- Run loops -----------------------------------------------------------------------
struct LoopParticipant {
  std::atomic<int> depth{0};          // nested runFor/runUntil/run levels
  std::atomic<bool> idle{false};      // waiting with nothing ready
  std::atomic<int> heldWork{0};       // dispatch tasks beneath the idle wait on its thread
  std::atomic<long> pendingPosts{0};  // posted tasks not yet taken
  std::atomic<double> nextTimer{kNoDeadline};
  std::atomic<double> runDeadline{kNoDeadline};  // earliest limit of its active levels
  std::atomic<uint64_t> seenEpoch{0};            // activity count it had seen when it last looked
  virtual void wake() = 0;

 protected:
  ~LoopParticipant() = default;
};

void addLoop(LoopParticipant* loop);
void removeLoop(LoopParticipant* loop);

// Counts every change of work state (a loop starting or ending work, queue work queued or
// done). Each idle loop publishes the count it read before it last looked at its runUntil
// condition; time only moves when every running loop has seen the latest count, so no
// loop misses a condition that another thread made true.
uint64_t activityEpoch();
void noteActivity();

enum class AdvanceResult { Advanced, NotQuiet, NothingScheduled, NotVirtual };
// Called by an idle loop after its short real wait: jumps a virtual shared clock to the
// earliest deadline when the process is quiet (or regardless, when `force`).
AdvanceResult tryAdvanceVirtualTime(bool force = false);

// The run-loop depth of the calling thread's loop (0 when it has none or is not running).
int loopDepthOnThisThread();
// True on the main loop's thread while that loop is running.
bool mainLoopRunningOnThisThread();

}  // namespace hv::detail
