/*
 * Provides a process-wide replaceable clock: either the real system clocks or a virtual clock
 * whose time moves only when advanced. Clock::shared reads a lock-free pointer. setShared swaps
 * the clock under a mutex, keeps the old clock alive, and passes the jump in monotonic time to
 * detail::recordClockSwap. ScopedClock installs a clock for its lifetime and reinstalls the
 * previous one on destruction, so nested scopes restore correctly only when they end in reverse
 * order.
 */
#include "hv/clock.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "main_loop_wake.h"
#include "virtual_time.h"

namespace hv {
namespace {

struct SharedClock {
  std::mutex mutex;
  std::shared_ptr<Clock> current;
  // Every clock ever installed stays alive, so a reference from Clock::shared() taken on
  // another thread never dangles after a swap.
  std::vector<std::shared_ptr<Clock>> retired;
  // Copy of current.get() that can be read without the mutex; it stays valid because current and
  // retired keep every clock owned.
  std::atomic<Clock*> fast{nullptr};
};

// Never destroyed: other threads may ask for the time while the process exits.
SharedClock& sharedClock() {
  static SharedClock* holder = [] {
    auto* h = new SharedClock;
    h->current = std::make_shared<RealClock>();
    h->fast.store(h->current.get(), std::memory_order_release);
    return h;
  }();
  return *holder;
}

double secondsOf(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Clock& Clock::shared() { return *sharedClock().fast.load(std::memory_order_acquire); }

std::shared_ptr<Clock> Clock::sharedPtr() {
  SharedClock& s = sharedClock();
  std::lock_guard lock(s.mutex);
  return s.current;
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<RealClock>();
  SharedClock& s = sharedClock();
  double shift;
  {
    std::lock_guard lock(s.mutex);
    if (clock == s.current) return;
    // New monotonic time minus old. For example, an old real clock at 500 s replaced by a virtual
    // clock at 0 gives -500.
    shift = clock->monotonic() - s.current->monotonic();
    s.retired.push_back(s.current);
    s.current = std::move(clock);
    s.fast.store(s.current.get(), std::memory_order_release);
  }
  // Runs after the mutex is released, so the swap lock is not held during the call.
  detail::recordClockSwap(shift);
}

double RealClock::now() const { return secondsOf(std::chrono::system_clock::now().time_since_epoch()); }

double RealClock::monotonic() const { return secondsOf(std::chrono::steady_clock::now().time_since_epoch()); }

void RealClock::sleepFor(double seconds) {
  HV_ASSERT_MAY_WAIT("a sleep");
  // Negative, zero and NaN durations return at once; the comparison is false for NaN.
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void VirtualClock::sleepFor(double seconds) {
  HV_ASSERT_MAY_WAIT("a sleep");
  advance(seconds);
}

VirtualClock::VirtualClock(double startWallTime) : wallAtZero_(startWallTime) {}

double VirtualClock::now() const { return wallAtZero_ + elapsed_.load(std::memory_order_acquire); }

double VirtualClock::monotonic() const { return elapsed_.load(std::memory_order_acquire); }

void VirtualClock::advance(double seconds) {
  // Skips non-positive, NaN and infinite steps, so elapsed time stays finite and never goes back.
  if (!(seconds > 0) || std::isinf(seconds)) return;
  elapsed_.fetch_add(seconds, std::memory_order_acq_rel);
  detail::timeMoved();
}

void VirtualClock::advanceTo(double monotonicDeadline) {
  if (std::isnan(monotonicDeadline) || std::isinf(monotonicDeadline)) return;
  double current = elapsed_.load(std::memory_order_acquire);
  // Moves only forward. A failed compare_exchange reloads current, and the loop ends without a
  // change once another thread has passed the deadline.
  while (current < monotonicDeadline) {
    if (elapsed_.compare_exchange_weak(current, monotonicDeadline, std::memory_order_acq_rel)) {
      detail::timeMoved();
      return;
    }
  }
}

// Captures the clock in use before installing the new one, so the destructor can put it back.
ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(Clock::sharedPtr()) {
  Clock::setShared(std::move(clock));
}

ScopedClock::~ScopedClock() { Clock::setShared(std::move(previous_)); }

}  // namespace hv
