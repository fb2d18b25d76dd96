#include "hv/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "../core/main_loop_wake.h"
#include "../core/virtual_time.h"
#include "hv/clock.h"
#include "hv/main_thread.h"

namespace hv {
namespace {

using detail::kNoDeadline;

// Real time an idle loop waits for outside activity before it may move a virtual clock.
constexpr double kVirtualSlice = 0.001;
// The same wait when nothing anywhere has a deadline yet.
constexpr double kVirtualIdleSlice = 0.010;
// Real time after which an idle loop moves virtual time even though the process is not quiet.
constexpr double kVirtualStallLimit = 10.0;
// How often runUntil looks at its condition when nothing wakes the loop.
constexpr double kConditionPoll = 0.005;
// Repeating timers never fire more often than this.
constexpr double kMinRepeatInterval = 0.0001;

pid_t threadId() {
  thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

bool onInitialThread() { return threadId() == ::getpid(); }

class LoopCore;

class LoopTimer final : public Timer {
 public:
  using Callback = std::function<void(Timer&)>;

  LoopTimer(std::weak_ptr<LoopCore> loop, double interval, bool repeats, Callback callback)
      : loop_(std::move(loop)),
        interval_(interval),
        repeats_(repeats),
        callback_(std::make_shared<Callback>(std::move(callback))) {}

  void invalidate() override;
  bool isValid() const override { return valid_.load(std::memory_order_seq_cst); }
  void fire() override {
    run();
    if (!repeats_) invalidate();
  }
  double interval() const override { return interval_; }
  bool repeats() const override { return repeats_; }

  double period() const { return std::max(interval_, kMinRepeatInterval); }

  // Calls the callback; a copy is held so invalidating from inside it is safe.
  void run() {
    std::shared_ptr<Callback> callback;
    {
      std::lock_guard lock(callbackMutex_);
      callback = callback_;
    }
    if (callback && *callback) (*callback)(*this);
  }

  // Guarded by the loop's mutex.
  double deadline = 0;
  uint64_t sequence = 0;
  bool scheduled = false;

 private:
  std::weak_ptr<LoopCore> loop_;
  const double interval_;
  const bool repeats_;
  std::atomic<bool> valid_{true};
  std::mutex callbackMutex_;
  std::shared_ptr<Callback> callback_;
};

struct Watch {
  int fd;
  unsigned events;
  std::shared_ptr<std::function<void(unsigned)>> handler;
  bool inHandler = false;  // a nested loop must not call it again while it runs
};

class LoopCore final : public RunLoop, public detail::LoopParticipant, public std::enable_shared_from_this<LoopCore> {
 public:
  explicit LoopCore(pid_t owner) : owner_(owner), clockGeneration_(detail::clockGeneration()) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    detail::addLoop(this);
  }

  // Other threads wake the loop while holding its mutex, so a loop whose thread ends just
  // after a stop() or post() is not torn down under their feet.
  ~LoopCore() override {
    detail::removeLoop(this);
    std::lock_guard lock(mutex_);
    ::close(wakeFd_);
  }

  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  void wake() override {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }

  std::shared_ptr<Timer> scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> callback) override {
    if (std::isnan(interval)) interval = 0;
    auto timer = std::make_shared<LoopTimer>(weak_from_this(), interval, repeats, std::move(callback));
    {
      std::lock_guard lock(mutex_);
      applyClockShiftLocked();
      timer->deadline = Clock::shared().monotonic() + std::max(interval, 0.0);
      insertLocked(timer);
      if (!isCurrent()) wake();
    }
    return timer;
  }

  void post(Task task) override {
    if (!task) return;
    std::shared_ptr<LoopCore> keep;
    {
      std::lock_guard lock(mutex_);
      posts_.push_back(std::move(task));
      pendingPosts.fetch_add(1, std::memory_order_seq_cst);
      // The loop looks at the queue under this lock before each wait: only a loop that has
      // looked and may be waiting needs waking, once a wait. A loop that is awake, or this
      // loop's own thread, looks again before it waits.
      if (!mayBeWaiting_ || isCurrent()) return;
      mayBeWaiting_ = false;
      if (deferWake()) return;
      keep = shared_from_this();
    }
    // Woken outside the lock, which the loop's thread takes for each post it runs; the
    // reference keeps the loop from being torn down meanwhile.
    wake();
  }

  // True when the wake is left to a DeferMainLoopWake of this thread (the main loop only).
  bool deferWake();

  WatchId watchFd(int fd, unsigned events, std::function<void(unsigned)> handler) override {
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->events = events;
    watch->handler = std::make_shared<std::function<void(unsigned)>>(std::move(handler));
    std::lock_guard lock(mutex_);
    WatchId id = nextWatchId_++;
    watches_.emplace(id, std::move(watch));
    if (!isCurrent()) wake();
    return id;
  }

  void unwatchFd(WatchId id) override {
    std::shared_ptr<Watch> removed;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      removed = std::move(it->second);
      watches_.erase(it);
      if (!isCurrent()) wake();
    }
  }

  void runFor(double seconds) override { runLevel(seconds, nullptr); }

  bool runUntil(const std::function<bool()>& done, double timeoutSeconds) override {
    return runLevel(timeoutSeconds, &done);
  }

  void run() override { runLevel(kNoDeadline, nullptr); }

  void stop() override {
    std::lock_guard lock(mutex_);
    stopRequested_.store(true, std::memory_order_seq_cst);
    wake();
  }

  bool isCurrent() const override { return threadId() == owner_; }

  void setEventSource(std::shared_ptr<LoopEventSource> source) override { source_ = std::move(source); }

  void removeTimer(LoopTimer& timer) {
    std::shared_ptr<LoopTimer> keep;  // released outside the lock
    {
      std::lock_guard lock(mutex_);
      if (!timer.scheduled) return;
      auto it = timers_.find({timer.deadline, timer.sequence});
      if (it != timers_.end()) {
        keep = std::move(it->second);
        timers_.erase(it);
      }
      timer.scheduled = false;
      publishNextTimerLocked();
    }
  }

 private:
  using TimerKey = std::pair<double, uint64_t>;

  // Outcome of one step of a run level.
  enum class Step { Continue, Done, Stopped };

  struct Level {
    LoopCore& loop;
    size_t index;
    Level(LoopCore& l, double deadline) : loop(l) {
      std::lock_guard lock(loop.mutex_);
      index = loop.runDeadlines_.size();
      loop.runDeadlines_.push_back(deadline);
      loop.publishRunDeadlineLocked();
      loop.depth.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Level() {
      loop.setIdle(false);
      std::lock_guard lock(loop.mutex_);
      loop.runDeadlines_.pop_back();
      loop.publishRunDeadlineLocked();
      loop.depth.fetch_sub(1, std::memory_order_seq_cst);
    }
    double deadline() {
      std::lock_guard lock(loop.mutex_);
      return loop.runDeadlines_[index];
    }
  };

  bool runLevel(double seconds, const std::function<bool()>* done) {
    if (!isCurrent()) throw std::logic_error("RunLoop run from a thread that does not own it");
    HV_ASSERT_MAY_BLOCK("a run loop spun");
    if (std::isnan(seconds)) seconds = 0;
    double deadline;
    {
      std::lock_guard lock(mutex_);
      applyClockShiftLocked();
      deadline = seconds == kNoDeadline ? kNoDeadline : Clock::shared().monotonic() + std::max(seconds, 0.0);
    }
    Level level(*this, deadline);
    auto finished = [&] { return done && *done && (*done)(); };
    if (finished()) return true;

    for (;;) {
      {
        std::lock_guard lock(mutex_);
        applyClockShiftLocked();
      }
      if (finished()) return true;
      Step step = fireDueTimers(done);
      if (step == Step::Continue) step = runPosts(done);
      // Judged before the wait: when the wait moves a virtual clock to the limit, the
      // timers due at the limit still fire in the next pass.
      double deadline = level.deadline();
      bool reached = Clock::shared().monotonic() >= deadline;
      if (step == Step::Continue) step = waitAndDispatch(deadline, done);
      if (step == Step::Done) return true;
      if (step == Step::Stopped) return finished();
      if (reached) return finished();
    }
  }

  // After each callback: has the wait ended?
  Step afterEvent(const std::function<bool()>* done) {
    if (done && *done && (*done)()) return Step::Done;
    if (stopRequested_.exchange(false, std::memory_order_seq_cst)) return Step::Stopped;
    return Step::Continue;
  }

  Step fireDueTimers(const std::function<bool()>* done) {
    if (stopRequested_.exchange(false, std::memory_order_seq_cst)) return Step::Stopped;
    for (;;) {
      std::shared_ptr<LoopTimer> timer;
      double now = Clock::shared().monotonic();
      {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > now) return Step::Continue;
        // Busy before the timer leaves the set: another loop must never see this loop idle
        // with the timer gone but not yet run.
        setIdle(false);
        timer = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        timer->scheduled = false;  // out of the set while it fires: nested loops skip it
        publishNextTimerLocked();
      }
      if (!timer->isValid()) continue;
      timer->run();
      if (!timer->repeats()) {
        timer->invalidate();
      } else {
        std::lock_guard lock(mutex_);
        // Checked under the loop lock: an invalidate from another thread either sees the
        // timer scheduled again (and removes it) or we see it invalid.
        if (timer->isValid()) {
          double period = timer->period();
          double next = timer->deadline + period;
          double current = Clock::shared().monotonic();
          if (next <= current) next += (std::floor((current - next) / period) + 1) * period;
          timer->deadline = next;
          insertLocked(timer);
        }
      }
      Step step = afterEvent(done);
      if (step != Step::Continue) return step;
    }
  }

  Step runPosts(const std::function<bool()>* done) {
    size_t count;
    {
      std::lock_guard lock(mutex_);
      count = posts_.size();
    }
    // One at a time from the shared queue: a nested loop inside a task goes on with the
    // next one, in order, and never sees the running one again.
    for (size_t i = 0; i < count; ++i) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (posts_.empty()) break;
        setIdle(false);  // before the task leaves the queue, as with timers
        task = std::move(posts_.front());
        posts_.pop_front();
        pendingPosts.fetch_sub(1, std::memory_order_seq_cst);
      }
      task();
      task = nullptr;
      Step step = afterEvent(done);
      if (step != Step::Continue) return step;
    }
    return Step::Continue;
  }

  static unsigned eventsFrom(short revents, unsigned wanted) {
    unsigned events = 0;
    if (revents & (POLLIN | POLLPRI)) events |= FdReadable;
    if (revents & POLLOUT) events |= FdWritable;
    // A hang-up or error also reports the side the watch waits for, so its read or write
    // meets the end or the error instead of the watch firing for ever.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) events |= FdError | (wanted & (FdReadable | FdWritable));
    return events & (wanted | FdError);
  }

  // Kept from one wait to the next: built afresh they cost three allocations a wait, and a
  // loop handed messages one by one waits once a message. A nested loop (a handler that
  // runs one) finds them taken and makes its own.
  struct WaitLists {
    std::vector<pollfd> fds;
    std::vector<WatchId> ids;
    std::vector<pollfd> sourceFds;
  };
  struct BorrowedWaitLists {
    WaitLists& kept;
    WaitLists lists;
    explicit BorrowedWaitLists(WaitLists& k) : kept(k), lists(std::move(k)) {
      lists.fds.clear();
      lists.ids.clear();
      lists.sourceFds.clear();
    }
    ~BorrowedWaitLists() { kept = std::move(lists); }
    BorrowedWaitLists(const BorrowedWaitLists&) = delete;
    BorrowedWaitLists& operator=(const BorrowedWaitLists&) = delete;
  };

  Step waitAndDispatch(double deadline, const std::function<bool()>* done) {
    BorrowedWaitLists borrowed(waitLists_);
    std::vector<pollfd>& fds = borrowed.lists.fds;
    std::vector<WatchId>& ids = borrowed.lists.ids;
    bool ready;
    double nextTimer;
    fds.push_back({wakeFd_, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, watch] : watches_) {
        if (watch->inHandler) continue;
        short events = 0;
        if (watch->events & FdReadable) events |= POLLIN;
        if (watch->events & FdWritable) events |= POLLOUT;
        fds.push_back({watch->fd, events, 0});
        ids.push_back(id);
      }
      nextTimer = timers_.empty() ? kNoDeadline : timers_.begin()->first.first;
      ready = !posts_.empty();
      mayBeWaiting_ = true;
    }
    Clock& clock = Clock::shared();
    double now = clock.monotonic();
    ready = ready || nextTimer <= now || stopRequested_.load(std::memory_order_seq_cst);
    bool isVirtual = clock.isVirtual();

    double timeout;  // real seconds; < 0 blocks
    // The merged loop's descriptors follow the loop's own.
    size_t sourceBase = fds.size();
    std::vector<pollfd>& sourceFds = borrowed.lists.sourceFds;
    auto source = source_;
    double sourceLimit = source ? source->prepare(sourceFds) : -1;
    fds.insert(fds.end(), sourceFds.begin(), sourceFds.end());
    if (ready || deadline <= now || sourceLimit == 0) {
      timeout = 0;
    } else if (isVirtual) {
      timeout = virtualSlice_;
    } else {
      double wakeAt = std::min(nextTimer, deadline);
      timeout = wakeAt == kNoDeadline ? -1 : wakeAt - now;
      // A condition may be changed by another thread without waking the loop.
      if (done && *done && (timeout < 0 || timeout > kConditionPoll)) timeout = kConditionPoll;
    }
    if (sourceLimit > 0 && (timeout < 0 || timeout > sourceLimit)) timeout = sourceLimit;
    if (timeout != 0) setIdle(true);
    uint64_t epoch = detail::activityEpoch();

    int count = pollFor(fds, timeout);
    mayBeWaiting_ = false;

    if (count > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;  // one read takes the whole count and clears it
      ssize_t ignored = ::read(wakeFd_, &value, sizeof value);
      (void)ignored;
    }
    bool sawEvents = false;
    if (source) {
      std::copy(fds.begin() + static_cast<std::ptrdiff_t>(sourceBase), fds.end(), sourceFds.begin());
      fds.resize(sourceBase);
      for (const auto& fd : sourceFds) sawEvents = sawEvents || fd.revents;
      setIdle(false);
      source->dispatch(sourceFds);
      Step step = afterEvent(done);
      if (step != Step::Continue) return step;
    }
    if (count > 0) {
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        sawEvents = true;
        Step step = dispatchWatch(ids[i - 1], fds[i].revents, done);
        if (step != Step::Continue) return step;
      }
    }
    if (isVirtual && timeout != 0 && !sawEvents) {
      // Another thread may have done what we wait for: look before time moves.
      if (done && *done && (*done)()) return Step::Done;
      seenEpoch.store(epoch, std::memory_order_seq_cst);
      // Only a wait for a time or a condition, or the program's own loop, moves the clock: a
      // service thread's endless loop sitting idle says nothing about whether the main thread,
      // busy outside any loop, is done with the present moment.
      bool drivesTime = deadline != kNoDeadline || (done && *done) || onInitialThread();
      if (count == 0 && drivesTime) considerAdvancing();
    } else {
      virtualSlice_ = kVirtualSlice;
      busySince_ = -1;
    }
    return Step::Continue;
  }

  void considerAdvancing() {
    // Something that never ends (a queue task blocked for good, a loop stuck in a
    // callback) would otherwise freeze virtual time and hang the wait: after a long real
    // while, time moves on anyway so that the wait times out.
    RealClock real;
    bool force = busySince_ >= 0 && real.monotonic() - busySince_ > kVirtualStallLimit;
    auto result = detail::tryAdvanceVirtualTime(force);
    virtualSlice_ = result == detail::AdvanceResult::NothingScheduled ? kVirtualIdleSlice : kVirtualSlice;
    if (result == detail::AdvanceResult::NotQuiet) {
      if (busySince_ < 0) busySince_ = real.monotonic();
    } else {
      busySince_ = -1;
    }
  }

  static int pollFor(std::vector<pollfd>& fds, double timeout) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout >= 0) {
      double whole = std::floor(timeout);
      if (whole > 1e9) whole = 1e9;
      ts.tv_sec = static_cast<time_t>(whole);
      ts.tv_nsec = static_cast<long>((timeout - std::floor(timeout)) * 1e9);
      if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
      tsp = &ts;
    }
    int count = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (count < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "ppoll");
      for (auto& fd : fds) fd.revents = 0;
      return 0;
    }
    return count;
  }

  Step dispatchWatch(WatchId id, short revents, const std::function<bool()>* done) {
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(id);
      if (it == watches_.end() || it->second->inHandler) return Step::Continue;  // removed meanwhile
      watch = it->second;
      watch->inHandler = true;
    }
    // Also when the handler unwinds (the application's termination does): a watch left marked
    // as running would never be called again.
    struct HandlerDone {
      LoopCore& loop;
      std::shared_ptr<Watch>& watch;
      WatchId id;
      short revents;
      ~HandlerDone() {
        std::lock_guard lock(loop.mutex_);
        watch->inHandler = false;
        // A closed descriptor's number may be reused by another file: drop the watch.
        if (revents & POLLNVAL) {
          auto it = loop.watches_.find(id);
          if (it != loop.watches_.end() && it->second == watch) loop.watches_.erase(it);
        }
      }
    };
    unsigned events = eventsFrom(revents, watch->events);
    setIdle(false);
    {
      HandlerDone handlerDone{*this, watch, id, revents};
      if (events && *watch->handler) (*watch->handler)(events);
    }
    return afterEvent(done);
  }

  void setIdle(bool idle) {
    // A stall is one unbroken idle stretch: work of its own, or a run level ending, starts
    // the count afresh, or a later wait would inherit an earlier wait's real time.
    if (!idle) busySince_ = -1;
    if (idle == idleNow_) return;
    idleNow_ = idle;
    heldWork.store(idle ? detail::runningWorkOnThisThread() : 0, std::memory_order_seq_cst);
    this->idle.store(idle, std::memory_order_seq_cst);
    detail::noteActivity();
  }

  void insertLocked(const std::shared_ptr<LoopTimer>& timer) {
    timer->sequence = nextSequence_++;
    timer->scheduled = true;
    timers_.emplace(TimerKey{timer->deadline, timer->sequence}, timer);
    publishNextTimerLocked();
  }

  void publishNextTimerLocked() {
    nextTimer.store(timers_.empty() ? kNoDeadline : timers_.begin()->first.first, std::memory_order_seq_cst);
  }

  void publishRunDeadlineLocked() {
    double earliest = kNoDeadline;
    for (double d : runDeadlines_) earliest = std::min(earliest, d);
    runDeadline.store(earliest, std::memory_order_seq_cst);
  }

  // A new shared clock: keep the remaining time of every timer and run limit.
  void applyClockShiftLocked() {
    double shift = detail::clockShiftSince(clockGeneration_);
    if (shift == 0) return;
    std::map<TimerKey, std::shared_ptr<LoopTimer>> shifted;
    for (auto& [key, timer] : timers_) {
      timer->deadline += shift;
      shifted.emplace(TimerKey{timer->deadline, key.second}, std::move(timer));
    }
    timers_.swap(shifted);
    for (double& d : runDeadlines_) d += shift;
    publishNextTimerLocked();
    publishRunDeadlineLocked();
  }

  const pid_t owner_;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::map<TimerKey, std::shared_ptr<LoopTimer>> timers_;
  uint64_t nextSequence_ = 0;
  std::deque<Task> posts_;
  std::map<WatchId, std::shared_ptr<Watch>> watches_;
  WatchId nextWatchId_ = 1;
  std::vector<double> runDeadlines_;
  uint64_t clockGeneration_;
  std::atomic<bool> stopRequested_{false};
  // Set under the lock as the loop looks at its posts before a wait, cleared after the wait
  // or by the one post that wakes it.
  std::atomic<bool> mayBeWaiting_{false};
  // Owner thread only.
  std::shared_ptr<LoopEventSource> source_;
  WaitLists waitLists_;
  bool idleNow_ = false;
  double virtualSlice_ = kVirtualSlice;
  double busySince_ = -1;  // real time since which others kept virtual time from moving
};

void LoopTimer::invalidate() {
  if (!valid_.exchange(false, std::memory_order_seq_cst)) return;
  if (auto loop = loop_.lock()) loop->removeTimer(*this);
  std::shared_ptr<Callback> callback;  // a running callback keeps its own copy
  {
    std::lock_guard lock(callbackMutex_);
    callback.swap(callback_);
  }
}

// Never destroyed: other threads may post to the main loop while the process exits.
std::shared_ptr<LoopCore>& mainLoop() {
  static auto* loop = new std::shared_ptr<LoopCore>(std::make_shared<LoopCore>(::getpid()));
  return *loop;
}

// The wake of the main loop this thread's DeferMainLoopWake scopes owe.
struct DeferredMainWake {
  int scopes = 0;
  bool owed = false;
};

DeferredMainWake& deferredMainWake() {
  thread_local DeferredMainWake deferred;
  return deferred;
}

bool LoopCore::deferWake() {
  auto& deferred = deferredMainWake();
  if (deferred.scopes == 0 || this != mainLoop().get()) return false;
  deferred.owed = true;
  return true;
}

std::shared_ptr<LoopCore>& threadLoop() {
  thread_local std::shared_ptr<LoopCore> loop;
  return loop;
}

LoopCore& currentLoop() {
  auto& loop = threadLoop();
  if (!loop) loop = onInitialThread() ? mainLoop() : std::make_shared<LoopCore>(threadId());
  return *loop;
}

}  // namespace

RunLoop& RunLoop::current() { return currentLoop(); }

bool isMainThread() { return onInitialThread(); }

void mainThreadViolation(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s used off the main thread\n", file, line, what);
  std::abort();
}

RunLoop& RunLoop::main() { return *mainLoop(); }

namespace detail {

DeferMainLoopWake::DeferMainLoopWake() { ++deferredMainWake().scopes; }

DeferMainLoopWake::~DeferMainLoopWake() {
  if (--deferredMainWake().scopes == 0) wakeMainLoopIfOwed();
}

bool runsReadyHandlers() { return deferredMainWake().scopes > 0; }

// The main loop level whose handler may wait (an hv::MainLoopWaitAllowed), or -1.
int& mainLoopLevelAllowedToWait() {
  thread_local int level = -1;
  return level;
}

bool mainLoopMustNotWait() {
  if (!onInitialThread()) return false;
  const int level = mainLoop()->depth.load(std::memory_order_seq_cst);
  return level > 0 && level != mainLoopLevelAllowedToWait();
}

void mainLoopHandlerWaits(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s by a handler of the main loop: it holds the loop (hv::MainLoopWaitAllowed)\n", file,
               line, what);
  std::abort();
}

void readyHandlerBlocks(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s by a handler run where its descriptor was ready: such handlers never block\n", file,
               line, what);
  std::abort();
}

void wakeMainLoopIfOwed() {
  auto& deferred = deferredMainWake();
  if (!std::exchange(deferred.owed, false)) return;
  mainLoop()->wake();
}

int loopDepthOnThisThread() {
  auto& loop = threadLoop();
  return loop ? loop->depth.load(std::memory_order_seq_cst) : 0;
}

bool mainLoopRunningOnThisThread() {
  return onInitialThread() && mainLoop()->depth.load(std::memory_order_seq_cst) > 0;
}

}  // namespace detail

bool waitingHoldsTheMainLoop() { return detail::mainLoopMustNotWait(); }

// `why` stays in the caller's code, where the wait is.
MainLoopWaitAllowed::MainLoopWaitAllowed(const char* why) : previousLevel_(detail::mainLoopLevelAllowedToWait()) {
  (void)why;
  if (onInitialThread()) detail::mainLoopLevelAllowedToWait() = mainLoop()->depth.load(std::memory_order_seq_cst);
}

MainLoopWaitAllowed::~MainLoopWaitAllowed() { detail::mainLoopLevelAllowedToWait() = previousLevel_; }

}  // namespace hv
