// Serial queues and a global pool standing in for dispatch queues.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hv {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Task = std::function<void()>;
  virtual ~DispatchQueue() = default;

  // A new serial queue: tasks run one at a time, in order, on pool threads.
  static std::shared_ptr<DispatchQueue> createSerial(std::string label);
  // The main thread's queue: its tasks run on RunLoop::main().
  static std::shared_ptr<DispatchQueue> main();
  // The concurrent global pool.
  static std::shared_ptr<DispatchQueue> global();
  // The threads the pool holds now: it adds them while every one is busy, and those that
  // then stay idle for a few seconds end.
  static size_t poolThreads();
  // The queue whose task is running on this thread (nullptr outside any queue;
  // the main queue on the main thread while the main run loop runs).
  static DispatchQueue* current();

  virtual void async(Task task) = 0;
  // Blocks until `task` has run and answers its exception, if any. Runs inline when this
  // thread already runs a task of this queue (also further out, beneath a sync onto another
  // queue) and, for the main queue, on the main thread. On a serial queue the task runs on
  // the calling thread once the queue's earlier tasks are done.
  virtual void sync(const Task& task) = 0;
  // Runs `task` after `seconds` of clock time.
  virtual void asyncAfter(double seconds, Task task) = 0;
  // Like async(), but when a serial queue is idle and this thread runs no task of another
  // serial queue, `task` runs here before the call returns, as the queue's task (current()
  // is the queue), followed by up to `queuedAfter` tasks queued meanwhile; the rest goes on
  // on the pool. Saves waking a pool thread; a task sees its queue as with async(). Only
  // for tasks that never block. Other queues just queue it.
  //
  // A thread that keeps running tasks here (an event loop) passes `handBack` to keep the
  // queue: what is left after `queuedAfter` tasks is handed back to it instead of the pool,
  // and a queue the pool holds is given up to it after the pool's running task. `handBack`
  // is then called once, on the thread giving the queue up, and the event loop goes on with
  // runHandedBack() on its own thread.
  using HandBack = void (*)(std::shared_ptr<DispatchQueue> queue);
  virtual void asyncOrRunHere(Task task, int queuedAfter = 0, HandBack handBack = nullptr) {
    (void)handBack;
    async(std::move(task));
  }
  // Runs up to `limit` tasks of a queue handed back to this thread; the rest is handed back
  // again. Does nothing for a queue not handed back.
  virtual void runHandedBack(int limit) { (void)limit; }

  bool isCurrent() const { return current() == this; }
  virtual const std::string& label() const = 0;
};

// A descriptor watch whose handler runs on a queue, like a dispatch read/write source.
// Created suspended; resume() to start. Level-triggered: the handler runs again while the
// descriptor stays ready and the source resumed, but never twice at once. suspend() and
// resume() do not nest (a second suspend() is a no-op). cancel() stops it, suspended or
// not, and then runs the cancel handler once on the queue, after every handler run has
// ended; no event handler runs after it, so the descriptor may be closed there. Cancelling
// releases both handlers. A resumed source stays active until cancelled, also when its
// pointer is dropped. Regular files are always ready (reads report the bytes left).
class FdSource {
 public:
  enum class Kind { Read, Write };
  virtual ~FdSource() = default;
  // Null when the descriptor cannot be watched because the process is out of
  // descriptors (the source keeps a duplicate of its own).
  static std::shared_ptr<FdSource> create(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue);
  // Takes a duplicate the caller made already (and so knows it has), and closes it.
  static std::shared_ptr<FdSource> adopt(int duplicate, Kind kind, std::shared_ptr<DispatchQueue> queue);
  // Watches the caller's own descriptor, which costs none: the caller keeps it open until
  // the source's cancel handler has run. One read and one write source may watch it.
  static std::shared_ptr<FdSource> watch(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue);

  virtual void setEventHandler(std::function<void()> handler) = 0;
  virtual void setCancelHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  virtual bool isSuspended() const = 0;
  // The handler runs on the thread that saw the descriptor ready, when its queue is idle
  // (see DispatchQueue::asyncOrRunHere), with a batch of the tasks it queued there: one
  // thread wakes instead of two. Only for handlers, and tasks of their queue, that never
  // block: every source waits for that thread. Set before the first resume().
  virtual void setRunsWhereReady(bool enabled) {}
  // Measured just before the running handler was called. Read sources: bytes readable
  // (0 at end of input), pending connections on a listening TCP socket (at least 1), bytes
  // left in a regular file. Write sources: free space in a socket's send buffer, else 1.
  virtual unsigned long data() const { return 0; }
  // Measured when the running handler asks instead, and not at all when it does not: for a
  // handler that asks before it reads, or reads without asking, and saves a system call an
  // event. Set before the first resume().
  virtual void setMeasuresWhenAsked(bool enabled) {}
};

// A timer whose handler runs on a queue, like a dispatch timer source. It runs until
// cancelled (a one-shot one until it fired), also when its pointer is dropped. Firings that
// come while the previous handler run is still queued or running are merged into it.
class QueueTimer {
 public:
  virtual ~QueueTimer() = default;
  // Fires once after `delay`, then every `interval` seconds when interval > 0.
  // No handler run starts after cancel() returns.
  static std::shared_ptr<QueueTimer> create(std::shared_ptr<DispatchQueue> queue, double delay, double interval,
                                            std::function<void()> handler);
  // Fires once at `fireAt` (the clock's monotonic time; at once when that has passed), then
  // every `interval` seconds when interval > 0. A caller that keeps deadlines of its own arms
  // at them: a delay would be measured from another reading of a clock that moves on.
  static std::shared_ptr<QueueTimer> createAt(std::shared_ptr<DispatchQueue> queue, double fireAt, double interval,
                                              std::function<void()> handler);
  virtual void cancel() = 0;
  // The clock's monotonic time the timer was set to fire at first, read once when it was made:
  // a caller that keeps a deadline of its own takes this one, not a second reading of the
  // clock, which may have moved on meanwhile.
  virtual double firstDeadline() const = 0;
};

}  // namespace hv
