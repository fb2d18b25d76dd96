/*
 * Coordinates a virtual clock with every running event loop. Loops register here and publish their
 * idle state, timers and held work, while a shared work counter and an activity epoch record
 * progress elsewhere. tryAdvanceVirtualTime jumps the clock to the earliest pending deadline only
 * once nothing else can run, and each clock swap wakes all loops and queue timers. Each swap
 * appends a monotonic shift, so a reader holding a generation can add up what it missed.
 */
#include "virtual_time.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "hv/clock.h"

namespace hv::detail {
namespace {

struct LoopRegistry {
  // Recursive: a jump advances the clock, which wakes every loop through this registry.
  std::recursive_mutex mutex;
  std::vector<LoopParticipant*> loops;

  std::mutex swapMutex;
  std::vector<double> swapShifts;  // index = generation - 1
  // Equals swapShifts.size(), stored under swapMutex right after each push.
  std::atomic<uint64_t> generation{0};

  std::atomic<long> work{0};
  std::atomic<uint64_t> activity{0};
  std::atomic<double> queueTimerDeadline{kNoDeadline};
};

// Never destroyed: pool threads and loops may still use it while the process exits.
LoopRegistry& loopRegistry() {
  static LoopRegistry* r = new LoopRegistry;
  return *r;
}

}  // namespace

uint64_t clockGeneration() { return loopRegistry().generation.load(std::memory_order_seq_cst); }

// Sums the shifts recorded after generation and brings it up to date: generation 1 with three
// swaps recorded adds swapShifts[1] and [2] and becomes 3. The unlocked first check spares the
// usual no-swap case the lock.
double clockShiftSince(uint64_t& generation) {
  LoopRegistry& r = loopRegistry();
  uint64_t current = r.generation.load(std::memory_order_seq_cst);
  if (current == generation) return 0;
  std::lock_guard lock(r.swapMutex);
  current = r.swapShifts.size();
  double shift = 0;
  for (uint64_t g = generation; g < current; ++g) shift += r.swapShifts[g];
  generation = current;
  return shift;
}

void recordClockSwap(double monotonicShift) {
  LoopRegistry& r = loopRegistry();
  {
    std::lock_guard lock(r.swapMutex);
    r.swapShifts.push_back(monotonicShift);
    r.generation.store(r.swapShifts.size(), std::memory_order_seq_cst);
  }
  timeMoved();
}

void timeMoved() {
  LoopRegistry& r = loopRegistry();
  {
    std::lock_guard lock(r.mutex);
    for (LoopParticipant* loop : r.loops) loop->wake();
  }
  wakeQueueTimers();
}

uint64_t activityEpoch() { return loopRegistry().activity.load(std::memory_order_seq_cst); }
void noteActivity() { loopRegistry().activity.fetch_add(1, std::memory_order_seq_cst); }

void workQueued() {
  loopRegistry().work.fetch_add(1, std::memory_order_seq_cst);
  noteActivity();
}

void workDone() {
  loopRegistry().work.fetch_sub(1, std::memory_order_seq_cst);
  noteActivity();
}

int& runningWorkOnThisThread() {
  thread_local int running = 0;
  return running;
}

void publishQueueTimerDeadline(double monotonicDeadline) {
  loopRegistry().queueTimerDeadline.store(monotonicDeadline, std::memory_order_seq_cst);
}

void addLoop(LoopParticipant* loop) {
  LoopRegistry& r = loopRegistry();
  std::lock_guard lock(r.mutex);
  r.loops.push_back(loop);
}

void removeLoop(LoopParticipant* loop) {
  LoopRegistry& r = loopRegistry();
  std::lock_guard lock(r.mutex);
  r.loops.erase(std::remove(r.loops.begin(), r.loops.end(), loop), r.loops.end());
}

AdvanceResult tryAdvanceVirtualTime(bool force) {
  std::shared_ptr<Clock> clock = Clock::sharedPtr();
  auto* virtualClock = dynamic_cast<VirtualClock*>(clock.get());
  if (!virtualClock) return AdvanceResult::NotVirtual;

  LoopRegistry& r = loopRegistry();
  std::lock_guard lock(r.mutex);
  double now = virtualClock->monotonic();
  uint64_t epoch = activityEpoch();
  double target = kNoDeadline;
  bool somethingDue = false;  // its owner has not run it yet
  auto consider = [&](double deadline) {
    // A deadline at or before now is due but unrun, so the system is not quiet; later deadlines
    // compete for the earliest target, so 12 and 15 with now at 10 give 12.
    if (deadline <= now)
      somethingDue = true;
    else
      target = std::min(target, deadline);
  };
  consider(r.queueTimerDeadline.load());
  long parkedWork = 0;
  for (LoopParticipant* loop : r.loops) {
    if (loop->depth.load() == 0) continue;  // not running: not waited for
    // Unless forced, any running loop that is busy, has pending posts or has not seen the latest
    // activity epoch blocks the jump.
    if (!force && (!loop->idle.load() || loop->pendingPosts.load() > 0 || loop->seenEpoch.load() != epoch))
      return AdvanceResult::NotQuiet;
    // Work held by idle loops is subtracted from the global count, so it alone does not block the
    // jump.
    parkedWork += loop->heldWork.load();
    consider(loop->nextTimer.load());
    consider(loop->runDeadline.load());
  }
  // A changed epoch means something happened during the scan, so the jump waits.
  if (!force && (somethingDue || r.work.load() - parkedWork > 0 || activityEpoch() != epoch))
    return AdvanceResult::NotQuiet;
  if (target == kNoDeadline) return AdvanceResult::NothingScheduled;
  virtualClock->advanceTo(target);
  return AdvanceResult::Advanced;
}

}  // namespace hv::detail
