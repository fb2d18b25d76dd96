#include "servers/WebSocketStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct PSWebSocketStream::Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() { closeNow(); }

  // One direction is done; the socket goes once both are.
  void closeSide() {
    if (openSides.fetch_sub(1) == 1) closeNow();
  }

  void closeNow() {
    std::lock_guard lock(mutex);
    const int descriptor = fd.exchange(-1);
    if (descriptor < 0) return;
    ::shutdown(descriptor, SHUT_WR);
    // Unread input would turn the close into a reset, which may cost the peer the last
    // bytes we sent (a close frame): read what is there first.
    uint8_t sink[4096];
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::recv(descriptor, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
    }
    ::close(descriptor);
  }

  std::mutex mutex;
  std::atomic<int> fd;
  std::atomic<int> openSides{2};
};

std::pair<std::shared_ptr<PSWebSocketStream>, std::shared_ptr<PSWebSocketStream>> PSWebSocketStream::pairWithSocket(int fd) {
  auto socket = std::make_shared<Socket>(fd);
  std::shared_ptr<PSWebSocketStream> input(new PSWebSocketStream(Direction::Input, socket));
  std::shared_ptr<PSWebSocketStream> output(new PSWebSocketStream(Direction::Output, socket));
  return {input, output};
}

PSWebSocketStream::PSWebSocketStream(Direction direction, std::shared_ptr<Socket> socket)
    : direction_(direction), socket_(std::move(socket)) {
  ready_ = direction_ == Direction::Output;
}

PSWebSocketStream::~PSWebSocketStream() {
  std::lock_guard lock(mutex_);
  disarmLocked();
  if (source_) source_->cancel();
  if (status_ != PSStreamStatus::Closed) socket_->closeSide();
}

PSStreamStatus PSWebSocketStream::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<hv::Error> PSWebSocketStream::streamError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

int PSWebSocketStream::nativeSocketHandle() const { return socket_->fd; }

void PSWebSocketStream::setDelegate(std::weak_ptr<PSWebSocketStreamDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegateRaw_ = delegate.lock().get();
  delegate_ = std::move(delegate);
}

std::shared_ptr<PSWebSocketStreamDelegate> PSWebSocketStream::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

bool PSWebSocketStream::hasDelegate(const PSWebSocketStreamDelegate* delegate) const {
  std::lock_guard lock(mutex_);
  return delegateRaw_ == delegate && delegate != nullptr;
}

void PSWebSocketStream::scheduleInRunLoop(hv::RunLoop& loop) {
  std::lock_guard lock(mutex_);
  disarmLocked();
  if (source_) {
    source_->cancel();
    source_.reset();
  }
  ++generation_;
  queue_.reset();
  loop_ = &loop;
  armLocked();
}

void PSWebSocketStream::scheduleOnQueue(std::shared_ptr<hv::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  disarmLocked();
  if (source_) source_->cancel();
  ++generation_;
  loop_ = nullptr;
  queue_ = std::move(queue);
  const int fd = socket_->fd;
  source_.reset();
  if (fd >= 0 && queue_) {
    source_ = hv::FdSource::create(fd, direction_ == Direction::Input ? hv::FdSource::Kind::Read : hv::FdSource::Kind::Write,
                                   queue_);
    std::weak_ptr<PSWebSocketStream> weak = weak_from_this();
    const uint64_t generation = generation_;
    source_->setEventHandler([weak, generation] {
      if (auto self = weak.lock()) self->onReady(generation);
    });
  }
  armLocked();
}

void PSWebSocketStream::unschedule() {
  std::lock_guard lock(mutex_);
  disarmLocked();
  if (source_) {
    source_->cancel();
    source_.reset();
  }
  ++generation_;
  loop_ = nullptr;
  queue_.reset();
}

// Watches for readiness when the consumer waits for it.
void PSWebSocketStream::armLocked() {
  if (armed_ || !wantReadiness_ || status_ != PSStreamStatus::Open) return;
  if (loop_) {
    std::weak_ptr<PSWebSocketStream> weak = weak_from_this();
    const uint64_t generation = generation_;
    const int fd = socket_->fd;
    if (fd < 0) return;
    watch_ = loop_->watchFd(fd, direction_ == Direction::Input ? hv::FdReadable : hv::FdWritable,
                            [weak, generation](unsigned) {
                              if (auto self = weak.lock()) self->onReady(generation);
                            });
    armed_ = true;
  } else if (source_) {
    source_->resume();
    armed_ = true;
  }
}

void PSWebSocketStream::disarmLocked() {
  if (!armed_) return;
  armed_ = false;
  if (watch_ != 0 && loop_) loop_->unwatchFd(watch_);
  watch_ = 0;
  if (source_) source_->suspend();
}

void PSWebSocketStream::onReady(uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !armed_) return;
    disarmLocked();
    wantReadiness_ = false;
    ready_ = true;
  }
  deliver(direction_ == Direction::Input ? PSStreamEventHasBytesAvailable : PSStreamEventHasSpaceAvailable, generation);
}

void PSWebSocketStream::deliver(PSStreamEvent event, uint64_t generation) {
  std::shared_ptr<PSWebSocketStreamDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    delegate = delegate_.lock();
  }
  if (delegate) delegate->streamHandleEvent(shared_from_this(), event);
}

// Queues an event for the current schedule.
void PSWebSocketStream::post(PSStreamEvent event) {
  std::lock_guard lock(mutex_);
  std::weak_ptr<PSWebSocketStream> weak = weak_from_this();
  const uint64_t generation = generation_;
  auto task = [weak, event, generation] {
    if (auto self = weak.lock()) self->deliver(event, generation);
  };
  if (loop_) loop_->post(std::move(task));
  else if (queue_) queue_->async(std::move(task));
}

void PSWebSocketStream::open() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != PSStreamStatus::NotOpen) return;
    status_ = PSStreamStatus::Open;
    wantReadiness_ = direction_ == Direction::Input;
    armLocked();
  }
  post(PSStreamEventOpenCompleted);
}

void PSWebSocketStream::close() {
  std::lock_guard lock(mutex_);
  if (status_ == PSStreamStatus::Closed) return;
  disarmLocked();
  if (source_) {
    source_->cancel();
    source_.reset();
  }
  ++generation_;
  status_ = PSStreamStatus::Closed;
  socket_->closeSide();
}

bool PSWebSocketStream::hasBytesAvailable() const {
  std::lock_guard lock(mutex_);
  return status_ == PSStreamStatus::Open && ready_;
}

long PSWebSocketStream::read(uint8_t* buffer, size_t maxLength) {
  const int fd = socket_->fd;
  {
    std::lock_guard lock(mutex_);
    if (status_ == PSStreamStatus::AtEnd) return 0;
    if (status_ != PSStreamStatus::Open || fd < 0) return -1;
  }
  ssize_t n;
  do {
    n = ::recv(fd, buffer, maxLength, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int savedErrno = errno;
  bool ended = false;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    if (status_ != PSStreamStatus::Open) return n > 0 ? static_cast<long>(n) : -1;
    if (n > 0) {
      if (static_cast<size_t>(n) < maxLength) {
        ready_ = false;
        wantReadiness_ = true;
        armLocked();
      }
      return static_cast<long>(n);
    }
    if (n == 0) {
      status_ = PSStreamStatus::AtEnd;
      ready_ = false;
      disarmLocked();
      ended = true;
    } else if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) {
      ready_ = false;
      wantReadiness_ = true;
      armLocked();
      return kWouldBlock;
    } else {
      status_ = PSStreamStatus::Error;
      error_ = hv::Error{"NSPOSIXErrorDomain", savedErrno, std::strerror(savedErrno)};
      ready_ = false;
      disarmLocked();
      failed = true;
    }
  }
  if (ended) {
    post(PSStreamEventEndEncountered);
    return 0;
  }
  if (failed) post(PSStreamEventErrorOccurred);
  return -1;
}

bool PSWebSocketStream::hasSpaceAvailable() const {
  std::lock_guard lock(mutex_);
  return status_ == PSStreamStatus::Open && ready_;
}

long PSWebSocketStream::write(const uint8_t* bytes, size_t length) {
  const int fd = socket_->fd;
  {
    std::lock_guard lock(mutex_);
    if (status_ != PSStreamStatus::Open || fd < 0) return -1;
  }
  if (length == 0) return 0;
  ssize_t n;
  do {
    n = ::send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int savedErrno = errno;
  std::lock_guard lock(mutex_);
  if (n >= 0) {
    if (static_cast<size_t>(n) < length) {
      ready_ = false;
      wantReadiness_ = true;
      armLocked();
    }
    return static_cast<long>(n);
  }
  if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) {
    ready_ = false;
    wantReadiness_ = true;
    armLocked();
    return 0;
  }
  status_ = PSStreamStatus::Error;
  error_ = hv::Error{"NSPOSIXErrorDomain", savedErrno, std::strerror(savedErrno)};
  ready_ = false;
  disarmLocked();
  return -1;
}
