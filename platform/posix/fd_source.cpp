// Descriptor sources: one shared thread waits on epoll and hands each ready source's
// handler to the source's queue. Read and write sources are kept in two epoll sets, the
// second nested in the first, so that both can watch one descriptor without a duplicate.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../core/main_loop_wake.h"
#include "hv/dispatch.h"

namespace hv {
namespace {

class Reactor;

// Level-triggered like a dispatch source, with at most one handler run at a time: the
// descriptor is armed one-shot and armed again after each handler run while the source
// stays resumed, so a descriptor that is still ready fires again at once (see lasting()
// for the read sources whose handler runs on the reactor thread).
struct SourceState : std::enable_shared_from_this<SourceState> {
  FdSource::Kind kind;
  std::shared_ptr<DispatchQueue> queue;
  int fd = -1;  // our own duplicate, or the owner's descriptor when it was watched without one
  bool ownsFd = true;
  std::atomic<unsigned long> data{0};
  bool measuresWhenAsked = false;

  std::mutex mutex;
  std::shared_ptr<std::function<void()>> handler;
  std::function<void()> cancelHandler;
  bool suspended = true;
  bool cancelled = false;
  bool finalized = false;
  bool armed = false;       // waiting in epoll
  bool registered = false;  // known to epoll and to the reactor
  bool inFlight = false;    // a handler run is queued or running
  // Keeps the source alive for the queued run, which refers to it by address: a task that
  // holds a shared pointer would cost an allocation per event.
  std::shared_ptr<SourceState> queuedSelf;
  bool running = false;      // the handler is being called
  bool alwaysReady = false;  // epoll cannot watch it (a regular file): ready whenever resumed
  bool runsWhereReady = false;
  // Read sources whose handler runs on the reactor thread keep a lasting registration, so
  // that a handler run costs no re-arming: the reactor cannot report it again while the
  // handler runs there. When a report comes that no handler run may take, it is quietened.
  bool lasting() const { return runsWhereReady && kind == FdSource::Kind::Read; }

  ~SourceState() {
    if (ownsFd && fd >= 0) ::close(fd);
  }

  void armLocked();
  void submitLocked();
  void runEvent();
  void finalizeLocked(std::function<void()>& cancelHandlerOut, std::shared_ptr<std::function<void()>>& handlerOut);
  void releaseDescriptorLocked();
  void onReady();
  // Under the mutex: a cancel closes our duplicate under it.
  unsigned long measureLocked() const;

  // What the descriptor is, found on the first read event: it does not change, and asking
  // again would cost two system calls per event.
  enum class ReadKind { Unknown, RegularFile, Listening, Stream };
  mutable std::atomic<ReadKind> readKind{ReadKind::Unknown};
  ReadKind classify(int watched) const;
};

class Reactor {
 public:
  static Reactor& shared() {
    static Reactor* reactor = new Reactor;  // never destroyed: its thread outlives main()
    return *reactor;
  }

  // Registers on first arming; answers false when epoll cannot watch the descriptor.
  // A one-shot registration reports once and then waits to be armed again; a lasting one
  // reports while the descriptor is ready.
  bool arm(SourceState& source, bool oneShot) {
    epoll_event event{};
    event.events = (source.kind == FdSource::Kind::Read ? EPOLLIN : EPOLLOUT) |
                   (oneShot ? static_cast<uint32_t>(EPOLLONESHOT) : 0u);
    event.data.ptr = &source;
    if (source.registered) return ::epoll_ctl(epollFor(source), EPOLL_CTL_MOD, source.fd, &event) == 0;
    auto keep = source.shared_from_this();
    {
      std::lock_guard lock(mutex_);
      sources_.emplace(&source, keep);
    }
    if (::epoll_ctl(epollFor(source), EPOLL_CTL_ADD, source.fd, &event) != 0) {
      std::lock_guard lock(mutex_);
      sources_.erase(&source);
      return false;
    }
    source.registered = true;
    return true;
  }

  // Stops the reports of a lasting registration until it is armed again. One-shot with
  // nothing asked for: a hang-up is reported once at most.
  void quiet(SourceState& source) {
    if (!source.registered) return;
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.ptr = &source;
    ::epoll_ctl(epollFor(source), EPOLL_CTL_MOD, source.fd, &event);
  }

  // The reactor may hold a report for the source in the batch it is working through, so the
  // source is released only after that batch: the events carry its address, not a key to
  // look up under a lock.
  void unregister(SourceState& source) {
    if (!source.registered) return;
    ::epoll_ctl(epollFor(source), EPOLL_CTL_DEL, source.fd, nullptr);
    source.registered = false;
    bool wakeReactor = false;
    {
      std::lock_guard lock(mutex_);
      auto it = sources_.find(&source);
      if (it == sources_.end()) return;
      wakeReactor = retired_.empty() && std::this_thread::get_id() != thread_;
      retired_.push_back(std::move(it->second));
      sources_.erase(it);
      hasRetired_.store(true, std::memory_order_release);
    }
    // An idle reactor would hold what the source keeps (its queue) until the next event.
    if (wakeReactor) wake();
  }

  // Tasks of a source's queue that a handler run on the reactor thread takes along.
  static constexpr int kTasksHere = 64;

  // The queues of sources whose handlers run here come back here from the pool, so that
  // their events go on running where they are seen (DispatchQueue::asyncOrRunHere).
  static void handBack(std::shared_ptr<DispatchQueue> queue) { shared().queueHandedBack(std::move(queue)); }

 private:
  Reactor() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up: no source
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    writeEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (writeEpoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    event.data.ptr = &writeEpoll_;  // the write set has events: no source either
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, writeEpoll_, &event) != 0)
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    std::thread thread([this] { run(); });
    ::pthread_setname_np(thread.native_handle(), "hv-descriptors");
    thread_ = thread.get_id();
    thread.detach();
  }

  void queueHandedBack(std::shared_ptr<DispatchQueue> queue) {
    bool wakeReactor;
    {
      std::lock_guard lock(mutex_);
      wakeReactor = handedBack_.empty() && std::this_thread::get_id() != thread_;
      handedBack_.push_back(std::move(queue));
    }
    if (wakeReactor) wake();
  }

  // A batch of each queue handed back, in turn with the descriptors' events.
  bool runHandedBack() {
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    {
      std::lock_guard lock(mutex_);
      queues.swap(handedBack_);
    }
    for (auto& queue : queues) {
      detail::DeferMainLoopWake deferred;
      queue->runHandedBack(kTasksHere);
    }
    std::lock_guard lock(mutex_);
    return !handedBack_.empty();
  }

  void wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }

  int epollFor(const SourceState& source) const { return source.kind == FdSource::Kind::Write ? writeEpoll_ : epoll_; }

  void run() {
    epoll_event events[64];
    bool moreHere = false;
    for (;;) {
      int count = ::epoll_wait(epoll_, events, 64, moreHere ? 0 : -1);
      if (count < 0) continue;  // EINTR
      for (int i = 0; i < count; ++i) {
        // A copy: the packed event has no aligned field to refer to.
        void* tag = events[i].data.ptr;
        if (tag == &writeEpoll_) {
          epoll_event writes[64];
          const int ready = ::epoll_wait(writeEpoll_, writes, 64, 0);
          for (int j = 0; j < ready; ++j) static_cast<SourceState*>(writes[j].data.ptr)->onReady();
        } else if (tag) {
          static_cast<SourceState*>(tag)->onReady();
        } else {
          uint64_t drained = 0;
          ssize_t ignored = ::read(wake_, &drained, sizeof drained);
          (void)ignored;
        }
      }
      releaseRetired();
      moreHere = runHandedBack();
    }
  }

  void releaseRetired() {
    if (!hasRetired_.load(std::memory_order_acquire)) return;
    std::vector<std::shared_ptr<SourceState>> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(retired_);
      hasRetired_.store(false, std::memory_order_relaxed);
    }
    // Released here, outside the lock.
  }

  int epoll_ = -1;       // read sources, the wake-up and the write set
  int writeEpoll_ = -1;  // write sources
  int wake_ = -1;
  std::thread::id thread_;
  std::mutex mutex_;
  // A registered source lives until it is unregistered and the batch under way is done.
  std::unordered_map<const SourceState*, std::shared_ptr<SourceState>> sources_;
  std::vector<std::shared_ptr<SourceState>> retired_;
  std::vector<std::shared_ptr<DispatchQueue>> handedBack_;
  std::atomic<bool> hasRetired_{false};
};

void SourceState::armLocked() {
  if (cancelled || suspended || inFlight || armed || !handler) return;
  if (!alwaysReady && fd >= 0 && Reactor::shared().arm(*this, !lasting())) {
    armed = true;
    return;
  }
  alwaysReady = true;
  submitLocked();
}

void SourceState::submitLocked() {
  inFlight = true;
  queuedSelf = shared_from_this();
  queue->async([this] { runEvent(); });
}

void SourceState::onReady() {
  {
    std::lock_guard lock(mutex);
    if (!lasting()) armed = false;
    if (cancelled || suspended || inFlight || !handler) {  // armed again on resume or after the run
      if (armed) {
        Reactor::shared().quiet(*this);
        armed = false;
      }
      return;
    }
    if (!runsWhereReady) return submitLocked();
    inFlight = true;
    queuedSelf = shared_from_this();
  }
  // The main loop wakes once the queue is let go, so that what it answers is not queued here.
  detail::DeferMainLoopWake deferred;
  queue->asyncOrRunHere([this] { runEvent(); }, Reactor::kTasksHere, &Reactor::handBack);
}

void SourceState::runEvent() {
  std::shared_ptr<SourceState> keep;  // let go last, after the lock below
  std::shared_ptr<std::function<void()>> run;
  std::function<void()> cancelOut;
  std::shared_ptr<std::function<void()>> handlerOut;
  {
    std::lock_guard lock(mutex);
    keep = std::move(queuedSelf);
    if (cancelled || suspended || !handler) {
      inFlight = false;
      if (cancelled) finalizeLocked(cancelOut, handlerOut);
      return;
    }
    run = handler;
    running = true;
    if (!measuresWhenAsked) data.store(measureLocked(), std::memory_order_release);
  }
  (*run)();
  run.reset();
  std::lock_guard lock(mutex);
  running = false;
  inFlight = false;
  if (cancelled)
    finalizeLocked(cancelOut, handlerOut);
  else
    armLocked();
  // cancelOut and handlerOut are released after the lock, in reverse declaration order.
}

// Once cancelled and no handler runs: stop watching, close our duplicate and queue the
// cancel handler. The event handler is dropped so that what it holds is released.
void SourceState::finalizeLocked(std::function<void()>& cancelHandlerOut,
                                 std::shared_ptr<std::function<void()>>& handlerOut) {
  if (finalized) return;
  finalized = true;
  releaseDescriptorLocked();
  handlerOut.swap(handler);
  cancelHandlerOut.swap(cancelHandler);
  if (cancelHandlerOut) queue->async(std::move(cancelHandlerOut));
}

// Stops watching and closes our duplicate, so that what it refers to (a listening
// socket, say) goes as soon as its owner closes it. The owner's own descriptor stays open.
void SourceState::releaseDescriptorLocked() {
  Reactor::shared().unregister(*this);
  if (ownsFd && fd >= 0) ::close(fd);
  fd = -1;
}

SourceState::ReadKind SourceState::classify(int fd) const {
  ReadKind known = readKind.load(std::memory_order_relaxed);
  if (known != ReadKind::Unknown) return known;
  struct stat st {};
  int accepting = 0;
  socklen_t length = sizeof accepting;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    known = ReadKind::RegularFile;
  else if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting)
    known = ReadKind::Listening;
  else
    known = ReadKind::Stream;
  readKind.store(known, std::memory_order_relaxed);
  return known;
}

unsigned long SourceState::measureLocked() const {
  if (fd < 0) return 0;
  if (kind == FdSource::Kind::Read) {
    switch (classify(fd)) {
      case ReadKind::RegularFile: {
        struct stat st {};
        off_t offset = ::lseek(fd, 0, SEEK_CUR);
        return ::fstat(fd, &st) == 0 && offset >= 0 && st.st_size > offset
                   ? static_cast<unsigned long>(st.st_size - offset)
                   : 0;
      }
      case ReadKind::Listening: {
        // A listening TCP socket reports its accept-queue length here.
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0)
          return info.tcpi_unacked;
        return 1;
      }
      default: {
        int readable = 0;
        if (::ioctl(fd, FIONREAD, &readable) == 0) return readable > 0 ? static_cast<unsigned long>(readable) : 0;
        return 1;
      }
    }
  }
  int unsent = 0;
  int buffer = 0;
  socklen_t length = sizeof buffer;
  if (::ioctl(fd, TIOCOUTQ, &unsent) == 0 && ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 &&
      buffer > unsent)
    return static_cast<unsigned long>(buffer - unsent);
  return 1;
}

class FdSourceImpl final : public FdSource {
 public:
  explicit FdSourceImpl(std::shared_ptr<SourceState> state) : state_(std::move(state)) {}

  void setEventHandler(std::function<void()> handler) override {
    auto fresh = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    fresh.swap(state_->handler);  // the old one is released after the lock
    state_->armLocked();
  }

  void setCancelHandler(std::function<void()> handler) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->finalized) state_->cancelHandler.swap(handler);
  }

  void resume() override {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->suspended = false;
    state_->armLocked();
  }

  void suspend() override {
    std::lock_guard lock(state_->mutex);
    state_->suspended = true;  // a pending readiness is dropped when it arrives
  }

  void cancel() override {
    std::function<void()> cancelOut;
    std::shared_ptr<std::function<void()>> handlerOut;
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    if (!state_->inFlight)
      state_->finalizeLocked(cancelOut, handlerOut);
    else if (state_->running && state_->measuresWhenAsked)
      Reactor::shared().unregister(*state_);  // the running handler may still ask data(): closed after it
    else
      state_->releaseDescriptorLocked();  // the queued run finishes the rest
  }

  const std::shared_ptr<SourceState>& state() const { return state_; }

  bool isCancelled() const override {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

  bool isSuspended() const override {
    std::lock_guard lock(state_->mutex);
    return state_->suspended;
  }

  unsigned long data() const override {
    if (!state_->measuresWhenAsked) return state_->data.load(std::memory_order_acquire);
    std::lock_guard lock(state_->mutex);
    return state_->measureLocked();
  }

  void setMeasuresWhenAsked(bool enabled) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->registered) state_->measuresWhenAsked = enabled;
  }

  void setRunsWhereReady(bool enabled) override {
    std::lock_guard lock(state_->mutex);
    // The kind of epoll registration follows from it: it stays as first registered.
    if (!state_->registered) state_->runsWhereReady = enabled;
  }

 private:
  std::shared_ptr<SourceState> state_;
};

}  // namespace

std::shared_ptr<FdSource> FdSource::create(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue) {
  const int duplicate = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  // Without a duplicate the source could only poll: fail instead of spinning.
  if (fd >= 0 && duplicate < 0) return nullptr;
  return adopt(duplicate, kind, std::move(queue));
}

std::shared_ptr<FdSource> FdSource::adopt(int duplicate, Kind kind, std::shared_ptr<DispatchQueue> queue) {
  auto state = std::make_shared<SourceState>();
  state->kind = kind;
  state->queue = queue ? std::move(queue) : DispatchQueue::global();
  state->fd = duplicate;
  return std::make_shared<FdSourceImpl>(std::move(state));
}

std::shared_ptr<FdSource> FdSource::watch(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue) {
  auto source = adopt(fd, kind, std::move(queue));
  static_cast<FdSourceImpl&>(*source).state()->ownsFd = false;
  return source;
}

}  // namespace hv
