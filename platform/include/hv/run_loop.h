// One run loop per thread that needs one: timers, posted tasks and file-descriptor
// watches, with re-entrant runFor/runUntil for the waits that spin the loop.
//
// Time comes from Clock::shared(). With a VirtualClock installed, a loop that has nothing
// ready first waits about 1 ms of real time for outside activity (posted tasks, descriptor
// events); when nothing came and the whole process is quiet (every running loop waits with
// nothing ready, no queue task is pending or running, nothing is due), the clock jumps to
// the earliest deadline: a timer of any running loop, a queue timer or asyncAfter, or a
// runFor/runUntil limit. A 900-second timer then fires within a few milliseconds, while a
// wait for work on a queue does not time out while that work runs. Descriptor activity and
// threads of one's own (not a run loop, not a queue) are not foreseeable: tests that wait for
// real I/O use the real clock, and tests wait for their own threads before running a loop.
// If the process never becomes quiet (a queue task blocked for good), time moves on anyway
// once a waiting loop has sat idle for about 10 s of real time without running anything of
// its own, so that such a wait times out instead of hanging.
// Replacing the shared clock keeps the remaining time of pending timers and waits.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace hv {

class RunLoop;

// A timer scheduled on one run loop. Invalidate it to stop it; a one-shot timer
// invalidates itself after firing. Safe to invalidate from its own callback and from other
// threads. The loop keeps a scheduled timer alive: dropping the pointer does not stop it.
// Invalidating releases the callback (and what it holds).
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

// Another event loop merged into one run loop's wait (a desktop toolkit's): before each
// wait the loop asks it for descriptors and a limit, after the wait it lets it dispatch.
// Its callbacks run inside run/runFor/runUntil like the loop's own, nested runs included.
class LoopEventSource {
 public:
  virtual ~LoopEventSource() = default;
  // Appends the descriptors to wait on; answers the longest wait in seconds (< 0: no limit).
  virtual double prepare(std::vector<pollfd>& fds) = 0;
  // After the wait, with the prepared descriptors and their results (called after every
  // prepare).
  virtual void dispatch(std::vector<pollfd>& fds) = 0;
};

class RunLoop {
 public:
  using Task = std::function<void()>;
  using WatchId = uint64_t;

  virtual ~RunLoop() = default;

  // The loop of the calling thread, created on first use.
  static RunLoop& current();
  // The main thread's loop: the loop of the process's initial thread (the one that runs
  // main()), also when another thread asks for it first.
  static RunLoop& main();

  // Schedules a timer that first fires `interval` seconds from now (clock time).
  // Repeating timers fire every `interval` seconds until invalidated, keeping their phase
  // (fires missed while the loop was busy are skipped, not bunched); an interval of 0 or
  // less fires as soon as the loop runs (a repeating one at most every 0.1 ms).
  // Timers due at the same time fire in the order they were scheduled. Thread-safe.
  // A timer does not fire again while its callback runs, also not in a nested run.
  virtual std::shared_ptr<Timer> scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> callback) = 0;

  // Thread-safe: runs `task` on this loop's thread, in posting order.
  virtual void post(Task task) = 0;

  // Calls `handler` on this loop's thread when the descriptor has any of `events`
  // (level-triggered). A hang-up or error is reported as FdError together with the
  // watched sides, so the handler's read or write meets it. The watch stays until removed;
  // a descriptor found closed (invalid) is reported once with FdError and its watch dropped.
  // Removing from inside a handler is safe; a nested run does not call a handler that is
  // running. Thread-safe.
  virtual WatchId watchFd(int fd, unsigned events, std::function<void(unsigned events)> handler) = 0;
  virtual void unwatchFd(WatchId id) = 0;

  // The run calls below belong to the loop's own thread (they throw std::logic_error on
  // another one) and nest: a callback may run the loop again, which goes on with the other
  // timers, tasks and watches but never re-enters the callback that is running.
  //
  // Runs the loop for `seconds` of clock time (0: one pass over what is ready).
  virtual void runFor(double seconds) = 0;
  // Runs the loop until `done()` answers true or `timeoutSeconds` of clock time pass.
  // `done()` is checked first, after each event, and every few milliseconds of real time
  // (so a condition set by another thread is seen). Answers whether `done()` became true.
  virtual bool runUntil(const std::function<bool()>& done, double timeoutSeconds) = 0;
  // Runs until stop() is called (from any thread).
  virtual void run() = 0;
  // Ends the innermost running run/runFor/runUntil after its current callback; when the
  // loop is not running, the next run call returns at once. Thread-safe.
  virtual void stop() = 0;

  virtual bool isCurrent() const = 0;

  // Merges another loop into this one (nullptr removes it). The loop's own thread only.
  virtual void setEventSource(std::shared_ptr<LoopEventSource> source) = 0;
};

}  // namespace hv
