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
  // The queue whose task is running on this thread (nullptr outside any queue;
  // the main queue while the main run loop runs its tasks).
  static DispatchQueue* current();

  virtual void async(Task task) = 0;
  // Blocks until `task` has run. Runs inline when called from this same queue.
  virtual void sync(const Task& task) = 0;
  // Runs `task` after `seconds` of clock time.
  virtual void asyncAfter(double seconds, Task task) = 0;

  bool isCurrent() const { return current() == this; }
  virtual const std::string& label() const = 0;
};

// A descriptor watch whose handler runs on a queue, like a dispatch read/write source.
// Created suspended; resume() to start. cancel() stops it and then runs the cancel
// handler once on the queue, after which the descriptor may be closed.
class FdSource {
 public:
  enum class Kind { Read, Write };
  virtual ~FdSource() = default;
  static std::shared_ptr<FdSource> create(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue);

  virtual void setEventHandler(std::function<void()> handler) = 0;
  virtual void setCancelHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  virtual bool isSuspended() const = 0;
};

// A timer whose handler runs on a queue, like a dispatch timer source.
class QueueTimer {
 public:
  virtual ~QueueTimer() = default;
  // Fires once after `delay`, then every `interval` seconds when interval > 0.
  static std::shared_ptr<QueueTimer> create(std::shared_ptr<DispatchQueue> queue, double delay,
                                            double interval, std::function<void()> handler);
  virtual void cancel() = 0;
};

}  // namespace hv
