// Time is injected: every "now", sleep, timer and wait goes through the shared clock.
// Tests install a VirtualClock and finish long timers in microseconds.
#pragma once

#include <atomic>
#include <memory>

namespace hv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: seconds since 1970-01-01 UTC.
  virtual double now() const = 0;
  // Monotonic seconds, for deadlines and intervals.
  virtual double monotonic() const = 0;
  // Real clocks sleep; a virtual clock only moves its time forward.
  virtual void sleepFor(double seconds) = 0;
  virtual bool isVirtual() const { return false; }

  // The process-wide clock (a RealClock unless a test installed another one).
  static Clock& shared();
  static std::shared_ptr<Clock> sharedPtr();
  static void setShared(std::shared_ptr<Clock> clock);
};

class RealClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  void sleepFor(double seconds) override;
};

// Time moves only when told to: by advance(), by sleepFor(), or by a run loop that
// has nothing to do before its next timer (it jumps to that timer's deadline).
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(double startWallTime = 1.7e9);
  double now() const override;
  double monotonic() const override;
  // Moves time forward, as a real sleep would pass it.
  void sleepFor(double seconds) override;
  bool isVirtual() const override { return true; }
  void advance(double seconds);
  // Moves monotonic time forward to `deadline` if it is later than now.
  void advanceTo(double monotonicDeadline);

 private:
  double wallAtZero_;
  std::atomic<double> elapsed_{0};
};

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace hv
