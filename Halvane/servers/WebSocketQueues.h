// The two queues of a WebSocket object: its own serial work queue, where its state
// lives, and its delegate's queue (the main queue when none is set), with the delegate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "hv/dispatch.h"
#include "servers/HTTPLogging.h"
#include "servers/WebSocketError.h"

template <typename Delegate>
class PSWebSocketQueues {
 public:
  std::shared_ptr<Delegate> delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<Delegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<hv::DispatchQueue> delegateQueue() const {
    std::lock_guard lock(delegateMutex_);
    return delegateQueue_;
  }
  void setDelegateQueue(std::shared_ptr<hv::DispatchQueue> queue) {
    std::lock_guard lock(delegateMutex_);
    delegateQueue_ = std::move(queue);
  }
  const std::shared_ptr<hv::DispatchQueue>& workQueue() const { return workQueue_; }

  // The work is taken as it is (a lambda, a function): wrapping it in a std::function first
  // would cost a second allocation for every message.
  template <typename Work>
  void executeWork(Work work) {
    requireWork(work);
    workQueue_->async([work = std::move(work)]() mutable { runGuarded(work); });
  }
  // Like executeWork, but when the work queue is idle the work runs here at once, with the
  // few tasks it queues (see DispatchQueue::asyncOrRunHere): a send made on the delegate's
  // queue writes without waking another thread.
  template <typename Work>
  void executeWorkHereIfIdle(Work work) {
    requireWork(work);
    workQueue_->asyncOrRunHere([work = std::move(work)]() mutable { runGuarded(work); }, kTasksAfterWorkHere);
  }
  void executeWorkAndWait(const std::function<void()>& work) {
    if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
    workQueue_->sync(work);
  }
  void executeDelegate(std::function<void()> work) {
    if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
    auto queue = delegateQueue();
    (queue ? queue : hv::DispatchQueue::main())->async(std::move(work));
  }
  void executeDelegateAndWait(const std::function<void()>& work) {
    if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
    auto queue = delegateQueue();
    (queue ? queue : hv::DispatchQueue::main())->sync(work);
  }

 protected:
  explicit PSWebSocketQueues(const std::string& workQueueName)
      : workQueue_(hv::DispatchQueue::createSerial(workQueueName)) {}
  ~PSWebSocketQueues() = default;

  // A contract violation found on the queue is logged, never taken down the process with.
  template <typename Work>
  static void runGuarded(Work&& work) {
    try {
      work();
    } catch (const PSWebSocketException& exception) {
      HTTPLogError("{}: {}", exception.name(), exception.what());
    }
  }

  std::shared_ptr<hv::DispatchQueue> workQueue_;

 private:
  static constexpr int kTasksAfterWorkHere = 4;

  template <typename Work>
  static void requireWork(const Work& work) {
    if constexpr (std::is_same_v<Work, std::function<void()>>)
      if (!work) throw std::invalid_argument("Invalid parameter not satisfying: work");
  }

  mutable std::mutex delegateMutex_;
  std::weak_ptr<Delegate> delegate_;
  std::shared_ptr<hv::DispatchQueue> delegateQueue_;
};
