#include "hv/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hv/clock.h"
#include "hv/run_loop.h"
#include "main_loop_wake.h"
#include "virtual_time.h"

namespace hv {
namespace {

// The queues whose tasks this thread is running, innermost last.
std::vector<DispatchQueue*>& heldQueues() {
  thread_local std::vector<DispatchQueue*> held;
  return held;
}

bool holds(const DispatchQueue* queue) {
  auto& held = heldQueues();
  return std::find(held.begin(), held.end(), queue) != held.end();
}

struct QueueScope {
  explicit QueueScope(DispatchQueue* queue) { heldQueues().push_back(queue); }
  ~QueueScope() { heldQueues().pop_back(); }
  QueueScope(const QueueScope&) = delete;
  QueueScope& operator=(const QueueScope&) = delete;
};

// Counts a queued task as running on this thread until it ends.
struct WorkScope {
  WorkScope() { ++detail::runningWorkOnThisThread(); }
  ~WorkScope() {
    --detail::runningWorkOnThisThread();
    detail::workDone();
  }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
};

// Threads shared by every queue. It grows when all threads are busy (a task may block in
// sync() or on I/O), up to a bound, and shrinks again: a thread beyond the few it keeps
// ends once it has had nothing to do for a while.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static WorkerPool* pool = new WorkerPool;  // never destroyed: its threads outlive main()
    return *pool;
  }

  void submit(std::function<void()> job) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > static_cast<size_t>(idle_) && threads_ < kMaxThreads) {
        ++threads_;
        spawn = true;
      }
    }
    if (spawn) {
      std::thread thread([this] { work(); });
      // Named, or it would carry the name of the thread that made it.
      ::pthread_setname_np(thread.native_handle(), "hv-pool");
      thread.detach();
    }
    cv_.notify_one();
  }

  size_t threads() {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(threads_);
  }

 private:
  static constexpr int kMaxThreads = 128;
  static constexpr int kKeptThreads = 4;
  // Real time, not the clock's: how long a thread waits is no behaviour of the program.
  static constexpr std::chrono::seconds kIdleLifetime{5};

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        const bool woken = cv_.wait_for(lock, kIdleLifetime, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          if (threads_ > kKeptThreads) {
            --threads_;
            return;
          }
          continue;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

// One clock-driven schedule for asyncAfter and queue timers, kept by one thread.
struct TimedTask {
  std::shared_ptr<DispatchQueue> queue;
  double interval = 0;  // > 0: repeats
  std::mutex mutex;
  std::shared_ptr<std::function<void()>> handler;
  bool cancelled = false;
  bool inFlight = false;  // a run is queued or running: the next firing is coalesced
  // Guarded by the timer thread's mutex.
  double deadline = 0;
  uint64_t sequence = 0;
  bool scheduled = false;
};

class QueueTimers {
 public:
  static QueueTimers& shared() {
    static QueueTimers* timers = [] {
      auto* t = new QueueTimers;  // never destroyed: its thread outlives main()
      std::thread thread([t] { t->run(); });
      ::pthread_setname_np(thread.native_handle(), "hv-timers");
      thread.detach();
      instance_.store(t, std::memory_order_release);
      return t;
    }();
    return *timers;
  }

  static QueueTimers* existing() { return instance_.load(std::memory_order_acquire); }

  // Answers the deadline it set (the clock's monotonic time): `delay` from now, or `at` itself.
  double schedule(const std::shared_ptr<TimedTask>& task, double delay) { return scheduleLocked(task, delay, {}); }
  double scheduleAt(const std::shared_ptr<TimedTask>& task, double at) { return scheduleLocked(task, 0, at); }

 private:
  double scheduleLocked(const std::shared_ptr<TimedTask>& task, double delay, std::optional<double> at) {
    if (std::isnan(delay) || delay < 0) delay = 0;
    bool sooner;
    double deadline;
    {
      std::lock_guard lock(mutex_);
      applyClockShiftLocked();
      deadline = task->deadline = at && !std::isnan(*at) ? *at : Clock::shared().monotonic() + delay;
      insertLocked(task);
      // The thread looks again at its earliest deadline anyway: only one before that needs
      // it now. Sockets arm and cancel a time-out for every read and write.
      sooner = task->deadline < sleepsUntil_;
      if (sooner) ++epoch_;
    }
    if (sooner) cv_.notify_all();
    return deadline;
  }

 public:
  void remove(TimedTask& task) {
    std::shared_ptr<TimedTask> keep;
    {
      std::lock_guard lock(mutex_);
      if (!task.scheduled) return;
      auto it = entries_.find({task.deadline, task.sequence});
      if (it != entries_.end()) {
        keep = std::move(it->second);
        entries_.erase(it);
      }
      task.scheduled = false;
      publishLocked();
    }
    // Not woken: at worst the thread wakes at the removed deadline and finds nothing due.
  }

  void wake() {
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
    }
    cv_.notify_all();
  }

 private:
  using Key = std::pair<double, uint64_t>;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      applyClockShiftLocked();
      Clock& clock = Clock::shared();
      double now = clock.monotonic();
      std::vector<std::shared_ptr<TimedTask>> due;
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        auto task = std::move(entries_.begin()->second);
        entries_.erase(entries_.begin());
        task->scheduled = false;
        due.push_back(std::move(task));
      }
      if (!due.empty()) {
        // The published deadline stays at the due time until the runs are queued, so a
        // virtual clock does not jump past them.
        lock.unlock();
        for (auto& task : due) fire(task, now);
        due.clear();
        lock.lock();
        continue;
      }
      publishLocked();
      uint64_t epoch = epoch_;
      auto changed = [&] { return epoch_ != epoch; };
      sleepsUntil_ = entries_.empty() ? kNever : entries_.begin()->first.first;
      if (entries_.empty() || clock.isVirtual()) {
        cv_.wait(lock, changed);  // a virtual clock wakes us when it moves
      } else {
        double wait = std::min(entries_.begin()->first.first - now, 3600.0);
        cv_.wait_for(lock, std::chrono::duration<double>(wait), changed);
      }
      sleepsUntil_ = kAwake;
    }
  }

  void fire(const std::shared_ptr<TimedTask>& task, double now) {
    bool submit = false;
    {
      std::lock_guard lock(task->mutex);
      if (task->cancelled) return;
      if (!task->inFlight) {
        task->inFlight = true;
        submit = true;
      }
    }
    if (submit) {
      task->queue->async([task] {
        std::shared_ptr<std::function<void()>> handler;
        {
          std::lock_guard lock(task->mutex);
          if (task->cancelled) {
            task->inFlight = false;
            return;
          }
          handler = task->handler;
        }
        if (handler && *handler) (*handler)();
        std::shared_ptr<std::function<void()>> released;
        std::lock_guard lock(task->mutex);
        task->inFlight = false;
        if (task->interval <= 0) released.swap(task->handler);
      });
    }
    if (task->interval > 0) {
      std::lock_guard lock(mutex_);
      {
        std::lock_guard taskLock(task->mutex);
        if (task->cancelled) return;
      }
      double next = task->deadline + task->interval;
      if (next <= now) next += (std::floor((now - next) / task->interval) + 1) * task->interval;
      task->deadline = next;
      insertLocked(task);
    }
  }

  void insertLocked(const std::shared_ptr<TimedTask>& task) {
    task->sequence = nextSequence_++;
    task->scheduled = true;
    entries_.emplace(Key{task->deadline, task->sequence}, task);
    publishLocked();
  }

  void publishLocked() {
    detail::publishQueueTimerDeadline(entries_.empty() ? detail::kNoDeadline : entries_.begin()->first.first);
  }

  void applyClockShiftLocked() {
    double shift = detail::clockShiftSince(clockGeneration_);
    if (shift == 0) return;
    std::map<Key, std::shared_ptr<TimedTask>> shifted;
    for (auto& [key, task] : entries_) {
      task->deadline += shift;
      shifted.emplace(Key{task->deadline, key.second}, std::move(task));
    }
    entries_.swap(shifted);
    if (sleepsUntil_ != kAwake && sleepsUntil_ != kNever) sleepsUntil_ += shift;
    publishLocked();
  }

  static inline std::atomic<QueueTimers*> instance_{nullptr};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<TimedTask>> entries_;
  uint64_t nextSequence_ = 0;
  uint64_t epoch_ = 0;
  // The deadline the sleeping thread looks again at (kAwake while it is not sleeping).
  static constexpr double kAwake = -std::numeric_limits<double>::infinity();
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  double sleepsUntil_ = kAwake;
  uint64_t clockGeneration_ = detail::clockGeneration();
};

void scheduleAfter(std::shared_ptr<DispatchQueue> queue, double seconds, DispatchQueue::Task task) {
  auto timed = std::make_shared<TimedTask>();
  timed->queue = std::move(queue);
  timed->handler = std::make_shared<std::function<void()>>(std::move(task));
  QueueTimers::shared().schedule(timed, seconds);
}

class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)) {}

  void async(Task task) override {
    if (!task) return;
    detail::workQueued();
    bool schedule;
    {
      std::lock_guard lock(mutex_);
      items_.push_back({std::move(task), nullptr});
      schedule = holder_ == Holder::None;
      if (schedule) holder_ = Holder::Pool;
    }
    if (schedule) scheduleDrain();
  }

  void sync(const Task& task) override {
    if (holds(this)) {  // already on this queue: waiting for ourselves would never end
      QueueScope scope(this);
      task();
      return;
    }
    detail::workQueued();
    struct Counted {
      ~Counted() { detail::workDone(); }
    } counted;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      if (holder_ == Holder::None) {
        holder_ = Holder::Sync;
      } else {
        gate = std::make_shared<Gate>();
        items_.push_back({nullptr, gate});
      }
    }
    if (gate) {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    // The queue is ours now; the task runs on this thread, so a full pool cannot
    // deadlock it, and the queue goes on draining afterwards.
    struct Release {
      SerialQueue* queue;
      ~Release() { queue->release(); }
    } release{this};
    QueueScope scope(this);
    task();
  }

  void asyncAfter(double seconds, Task task) override {
    if (!task) return;
    scheduleAfter(shared_from_this(), seconds, std::move(task));
  }

  void asyncOrRunHere(Task task, int queuedAfter, HandBack handBack) override {
    if (!task) return;
    if (runsOtherSerialQueue()) return async(std::move(task));
    detail::workQueued();
    bool runFirst = true;
    {
      std::lock_guard lock(mutex_);
      if (holder_ == Holder::HandedBack && handBack && handBack == handBack_) {
        // Ours already: it runs behind what was queued before it.
        items_.push_back({std::move(task), nullptr});
        holder_ = Holder::Here;
        runFirst = false;
      } else if (holder_ != Holder::None) {
        items_.push_back({std::move(task), nullptr});
        if (handBack && (holder_ == Holder::Pool || holder_ == Holder::Sync)) wantedBack_ = handBack;
        return;
      } else {
        holder_ = Holder::Here;
      }
    }
    if (runFirst) {
      runTask(task);
      task = nullptr;  // what it holds goes before the queued tasks run
    }
    if (runQueued(runFirst ? queuedAfter : queuedAfter + 1, false)) passOn(handBack);
  }

  void runHandedBack(int limit) override {
    HandBack handBack;
    {
      std::lock_guard lock(mutex_);
      if (holder_ != Holder::HandedBack) return;
      holder_ = Holder::Here;
      handBack = handBack_;
    }
    if (runQueued(limit, false)) passOn(handBack);
  }

  const std::string& label() const override { return label_; }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  struct Item {
    Task task;
    std::shared_ptr<Gate> gate;  // a sync() caller waiting for its turn
  };
  // Who runs the queue's tasks: nobody (idle), a pool thread, a sync() caller, the thread
  // of an asyncOrRunHere() call, or (handed back) the event loop that asked for it, next.
  enum class Holder { None, Pool, Sync, Here, HandedBack };
  static constexpr int kBatch = 64;

  void scheduleDrain() {
    auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
    WorkerPool::shared().submit([self] { self->drain(); });
  }

  void drain() {
    if (runQueued(kBatch, true)) passOn(nullptr);  // let other queues' work in between batches
  }

  // Runs up to `limit` queued tasks on this thread, which holds the queue. Answers true when
  // tasks are left and the queue is still ours to pass on. The pool stops early for an
  // event loop that wants the queue back.
  bool runQueued(int limit, bool onPool) {
    for (int i = 0;; ++i) {
      Item item;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
          holder_ = Holder::None;
          wantedBack_ = nullptr;
          return false;
        }
        if (i >= limit || (onPool && wantedBack_)) return true;
        item = std::move(items_.front());
        items_.pop_front();
        if (item.gate) holder_ = Holder::Sync;
      }
      if (item.gate) {  // hand the queue to the waiting sync() caller
        {
          std::lock_guard lock(item.gate->mutex);
          item.gate->open = true;
        }
        item.gate->cv.notify_one();
        return false;
      }
      runTask(item.task);
    }
  }

  // The queue still has tasks and this thread is done with it: to the event loop that
  // holds it or wants it back, else to the pool.
  void passOn(HandBack handBack) {
    {
      std::lock_guard lock(mutex_);
      if (!handBack) handBack = wantedBack_;
      wantedBack_ = nullptr;
      if (handBack) {
        holder_ = Holder::HandedBack;
        handBack_ = handBack;
      } else {
        holder_ = Holder::Pool;
      }
    }
    if (handBack)
      handBack(shared_from_this());
    else
      scheduleDrain();
  }

  // A task that throws ends the process, wherever it runs.
  void runTask(const Task& task) noexcept {
    QueueScope scope(this);
    WorkScope work;
    task();
  }

  // Running another serial queue's task here could let that queue's own tasks in beneath it.
  static bool runsOtherSerialQueue() {
    for (DispatchQueue* held : heldQueues())
      if (dynamic_cast<SerialQueue*>(held)) return true;
    return false;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        holder_ = Holder::None;
        wantedBack_ = nullptr;
        return;
      }
    }
    passOn(nullptr);
  }

  const std::string label_;
  std::mutex mutex_;
  std::deque<Item> items_;
  Holder holder_ = Holder::None;
  HandBack wantedBack_ = nullptr;  // an event loop waiting for the pool or a sync() caller
  HandBack handBack_ = nullptr;    // the event loop the queue is handed back to
};

class GlobalQueue final : public DispatchQueue {
 public:
  void async(Task task) override {
    if (!task) return;
    detail::workQueued();
    WorkerPool::shared().submit([this, task = std::move(task)] {
      QueueScope scope(this);
      WorkScope work;
      task();
    });
  }

  void sync(const Task& task) override {
    QueueScope scope(this);
    task();
  }

  void asyncAfter(double seconds, Task task) override {
    if (!task) return;
    scheduleAfter(shared_from_this(), seconds, std::move(task));
  }

  const std::string& label() const override { return label_; }

 private:
  const std::string label_ = "global";
};

class MainQueue final : public DispatchQueue {
 public:
  void async(Task task) override {
    if (!task) return;
    RunLoop::main().post([this, task = std::move(task)] {
      QueueScope scope(this);
      task();
    });
  }

  void sync(const Task& task) override {
    if (RunLoop::main().isCurrent() || holds(this)) {
      QueueScope scope(this);
      task();
      return;
    }
    struct State {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      std::exception_ptr error;
    };
    HV_ASSERT_MAY_BLOCK("a sync onto the main queue");
    auto state = std::make_shared<State>();
    RunLoop::main().post([this, state, &task] {
      {
        QueueScope scope(this);
        try {
          task();
        } catch (...) {
          state->error = std::current_exception();
        }
      }
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->cv.notify_all();
    });
    detail::wakeMainLoopIfOwed();  // a batch that should never block does: wake it now
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
  }

  void asyncAfter(double seconds, Task task) override {
    if (!task) return;
    scheduleAfter(shared_from_this(), seconds, std::move(task));
  }

  const std::string& label() const override { return label_; }

 private:
  const std::string label_ = "main";
};

class QueueTimerImpl final : public QueueTimer {
 public:
  QueueTimerImpl(std::shared_ptr<TimedTask> task, double firstDeadline)
      : task_(std::move(task)), firstDeadline_(firstDeadline) {}

  double firstDeadline() const override { return firstDeadline_; }

  void cancel() override {
    std::shared_ptr<std::function<void()>> released;  // destroyed outside the locks
    {
      std::lock_guard lock(task_->mutex);
      if (task_->cancelled) return;
      task_->cancelled = true;
      released.swap(task_->handler);
    }
    if (auto* timers = QueueTimers::existing()) timers->remove(*task_);
  }

 private:
  std::shared_ptr<TimedTask> task_;
  const double firstDeadline_;
};

}  // namespace

size_t DispatchQueue::poolThreads() { return WorkerPool::shared().threads(); }

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>());
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>());
  return *queue;
}

DispatchQueue* DispatchQueue::current() {
  auto& held = heldQueues();
  if (!held.empty()) return held.back();
  if (detail::mainLoopRunningOnThisThread()) return main().get();
  return nullptr;
}

namespace {

std::shared_ptr<TimedTask> timedTask(std::shared_ptr<DispatchQueue> queue, double interval,
                                     std::function<void()> handler) {
  auto task = std::make_shared<TimedTask>();
  task->queue = queue ? std::move(queue) : DispatchQueue::global();
  task->interval = std::isnan(interval) ? 0 : interval;
  task->handler = std::make_shared<std::function<void()>>(std::move(handler));
  return task;
}

}  // namespace

std::shared_ptr<QueueTimer> QueueTimer::create(std::shared_ptr<DispatchQueue> queue, double delay, double interval,
                                               std::function<void()> handler) {
  auto task = timedTask(std::move(queue), interval, std::move(handler));
  const double firstDeadline = QueueTimers::shared().schedule(task, delay);
  return std::make_shared<QueueTimerImpl>(std::move(task), firstDeadline);
}

std::shared_ptr<QueueTimer> QueueTimer::createAt(std::shared_ptr<DispatchQueue> queue, double fireAt, double interval,
                                                 std::function<void()> handler) {
  auto task = timedTask(std::move(queue), interval, std::move(handler));
  const double firstDeadline = QueueTimers::shared().scheduleAt(task, fireAt);
  return std::make_shared<QueueTimerImpl>(std::move(task), firstDeadline);
}

namespace detail {
void wakeQueueTimers() {
  if (auto* timers = QueueTimers::existing()) timers->wake();
}
}  // namespace detail

}  // namespace hv
