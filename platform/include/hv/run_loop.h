// One run loop per thread that needs one: timers, posted tasks and file-descriptor
// watches, with re-entrant runFor/runUntil for the waits that spin the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace hv {

class RunLoop;

// A timer scheduled on one run loop. Invalidate it to stop it; a one-shot timer
// invalidates itself after firing. Safe to invalidate from its own callback.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
  // Runs the callback now (a one-shot timer is then invalidated).
  virtual void fire() = 0;
  virtual double interval() const = 0;
  virtual bool repeats() const = 0;
};

enum FdEvents : unsigned { FdReadable = 1, FdWritable = 2, FdError = 4 };

class RunLoop {
 public:
  using Task = std::function<void()>;
  using WatchId = uint64_t;

  virtual ~RunLoop() = default;

  // The loop of the calling thread, created on first use.
  static RunLoop& current();
  // The main thread's loop (the thread that first asked for it, normally main()).
  static RunLoop& main();

  // Schedules a timer that first fires `interval` seconds from now (clock time).
  // Repeating timers fire every `interval` seconds until invalidated; an interval
  // of 0 or less fires as soon as the loop runs.
  virtual std::shared_ptr<Timer> scheduleTimer(double interval, bool repeats,
                                               std::function<void(Timer&)> callback) = 0;

  // Thread-safe: runs `task` on this loop's thread, in posting order.
  virtual void post(Task task) = 0;

  // Calls `handler` on this loop's thread when the descriptor has any of `events`.
  // The watch stays until removed. Removing from inside a handler is safe.
  virtual WatchId watchFd(int fd, unsigned events, std::function<void(unsigned events)> handler) = 0;
  virtual void unwatchFd(WatchId id) = 0;

  // Runs the loop for `seconds` of clock time; may be called from inside a callback.
  virtual void runFor(double seconds) = 0;
  // Runs the loop until `done()` answers true (checked after each event) or
  // `timeoutSeconds` of clock time pass. Answers whether `done()` became true.
  virtual bool runUntil(const std::function<bool()>& done, double timeoutSeconds) = 0;
  // Runs until stop() is called (from any thread).
  virtual void run() = 0;
  virtual void stop() = 0;

  virtual bool isCurrent() const = 0;
};

}  // namespace hv
