/*
 * Turns one connected TCP socket, plain or carrying an OpenSSL session, into an input stream and
 * an output stream that share one reference-counted Socket. The Socket owns the descriptor and the
 * session, serializes TLS calls under its lock, and closes once both streams have given back their
 * side. Each stream learns of readiness through a run-loop watch or a queue's descriptor source,
 * and every callback carries a generation number that each reschedule or close bumps, so stale
 * callbacks drop out. For a pair made toward a host, the first open starts a connect on a pool
 * thread (plus a TLS handshake when asked), and connectionFinished then opens the streams that
 * requested it.
 */
#include "servers/WebSocketStream.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "servers/WebSocketNetworkThread.h"
#include "servers/WebSocketTLS.h"

// Its destructor runs when the last owner lets go (either stream, or a connect task holding
// shared_from_this), closing whatever is still open.
struct PSWebSocketStream::Socket : std::enable_shared_from_this<PSWebSocketStream::Socket> {
  // secure is true exactly when a session is handed in; pairToHost sets it again afterwards
  // because its session only arrives after the connect.
  Socket(int descriptor, SSL* session) : fd(descriptor), ssl(session), secure(session != nullptr) {}
  ~Socket() { closeNow(); }

  // What one TLS call gives: bytes (> 0), 0 at the end of input, kWouldBlock, or -1 with
  // `error` set. Under the lock: the two streams may be pumped from different threads.
  long tlsRead(uint8_t* buffer, size_t maxLength, bool* drained, int* error) {
    std::lock_guard lock(mutex);
    if (!ssl) return -1;
    size_t n = 0;
    const int ok = SSL_read_ex(ssl, buffer, maxLength, &n);
    if (ok == 1) {
      *drained = n < maxLength && SSL_pending(ssl) == 0;
      return static_cast<long>(n);
    }
    return tlsFailure(ok, error);
  }

  long tlsWrite(const uint8_t* bytes, size_t length, int* error) {
    std::lock_guard lock(mutex);
    if (!ssl) return -1;
    size_t n = 0;
    const int ok = SSL_write_ex(ssl, bytes, length, &n);
    if (ok == 1) return static_cast<long>(n);
    const long result = tlsFailure(ok, error);
    return result == 0 ? -1 : result;  // the end of input is no answer to a write
  }

  // Callers set errno to 0 before the TLS call so that SSL_ERROR_SYSCALL with errno still 0 can be
  // told apart from a real system error. ERR_clear_error empties this thread's queue so that a
  // later SSL call on the same thread is not misread.
  long tlsFailure(int result, int* error) {
    const int reason = SSL_get_error(ssl, result);
    ERR_clear_error();
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return kWouldBlock;
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    if (reason == SSL_ERROR_SYSCALL && errno == 0) return 0;  // the peer left without a goodbye
    *error = errno != 0 ? errno : ECONNABORTED;
    return -1;
  }

  // One direction is done; the socket goes once both are.
  void closeSide() {
    // fetch_sub returns the count before the decrement: the first close goes 2 to 1 and does
    // nothing, the second goes 1 to 0 and closes.
    if (openSides.fetch_sub(1) == 1) closeNow();
  }

  void closeNow() {
    std::lock_guard lock(mutex);
    closed = true;
    // exchange lets only the first caller reach the close; a later call, for example from the
    // destructor after closeSide, sees -1 and returns.
    const int descriptor = fd.exchange(-1);
    if (descriptor < 0) return;
    if (ssl) {
      SSL_shutdown(ssl);  // says goodbye; never waits for the answer
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
    }
    ::shutdown(descriptor, SHUT_WR);
    // Unread input would turn the close into a reset, which may cost the peer the last
    // bytes we sent (a close frame): read what is there first.
    uint8_t sink[4096];
    // At most 16 non-blocking reads of 4096 bytes (64 KiB) are drained, so the close never waits
    // on a peer that keeps sending.
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::recv(descriptor, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
    }
    ::close(descriptor);
  }

  std::mutex mutex;
  // Atomic because read, write and nativeSocketHandle read it without the Socket lock; -1 while a
  // host pair is still connecting and after close.
  std::atomic<int> fd;
  SSL* ssl = nullptr;  // under the lock
  bool secure;         // fixed before the streams are open
  // Counts the streams that have not yet given back their side.
  std::atomic<int> openSides{2};

  // A pair to a host makes its connection on the first open.
  struct Target {
    std::string host;
    uint16_t port = 0;
    // nullopt means plain TCP; true or false means TLS with or without chain validation.
    std::optional<bool> tlsValidatesChain;
  };
  std::optional<Target> target;
  // connecting makes connectOnce start a single attempt; closed lets a late connect result throw
  // its descriptor away.
  bool connecting = false;  // under the lock
  bool closed = false;      // under the lock
  std::weak_ptr<PSWebSocketStream> input, output;

  void connectOnce();
  void finishConnecting(int descriptor, SSL* session, std::optional<hv::Error> error);
};

namespace {

// Bounds each address's connect wait and also the TLS handshake.
constexpr double kConnectTimeoutSeconds = 30;

hv::Error connectError(int code, const std::string& what) {
  return hv::Error{"NSPOSIXErrorDomain", code, what + ": " + std::strerror(code)};
}

// A blocking connect, bounded: run on a pool thread.
int connectTo(const std::string& host, uint16_t port, hv::Error* error) {
  // AF_UNSPEC lets getaddrinfo return IPv4 and IPv6 addresses alike; they are tried in order until
  // one connects.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0) {
    *error = hv::Error{"kCFStreamErrorDomainNetDB", code, ::gai_strerror(code)};
    return -1;
  }
  // Reported only if getaddrinfo returns an empty list; otherwise each failed address overwrites
  // it, so the last failure is the one reported.
  int lastErrno = ECONNREFUSED;
  int connected = -1;
  for (addrinfo* at = found; at && connected < 0; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // A non-blocking connect normally answers EINPROGRESS; any other error fails this address at
    // once.
    if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErrno = errno;
      ::close(fd);
      continue;
    }
    pollfd waiting{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t length = sizeof soError;
    // Writability within 30000 ms marks the end of the connect either way; SO_ERROR then tells
    // whether it succeeded.
    const int ready = ::poll(&waiting, 1, static_cast<int>(kConnectTimeoutSeconds * 1000));
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0) {
      connected = fd;
    } else {
      // A poll result of 0 means timeout; otherwise the SO_ERROR value, or the errno of a failed
      // poll or getsockopt.
      lastErrno = ready == 0 ? ETIMEDOUT : (soError ? soError : errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (connected < 0) *error = connectError(lastErrno, "Could not connect to " + host + ":" + service);
  return connected;
}

}  // namespace

void PSWebSocketStream::Socket::connectOnce() {
  {
    std::lock_guard lock(mutex);
    // Either stream's open may call this; the flag turns the second call into a no-op.
    if (connecting || closed || !target) return;
    connecting = true;
  }
  // The captured self keeps the Socket alive through the pool task and the handshake even if both
  // streams are released.
  auto self = shared_from_this();
  hv::DispatchQueue::global()->async([self] {
    hv::Error error;
    // target is read without the lock; pairToHost sets it before any stream is handed out, and
    // nothing shown changes it later.
    const int fd = connectTo(self->target->host, self->target->port, &error);
    if (fd < 0) return self->finishConnecting(-1, nullptr, error);
    if (!self->target->tlsValidatesChain) return self->finishConnecting(fd, nullptr, std::nullopt);
    pstls::Context context = pstls::clientContext(*self->target->tlsValidatesChain, "");
    SSL* session = pstls::newClientSession(context.get(), fd, self->target->host);
    if (!session) {
      ::close(fd);
      return self->finishConnecting(-1, nullptr, hv::Error{"kCFStreamErrorDomainSSL", -9806, "TLS set-up failed"});
    }
    // The session keeps its own reference to the context.
    pstls::handshake(session, fd, PSWebSocketNetworkThread::sharedNetworkThread().runLoop(), kConnectTimeoutSeconds,
                     [self, fd](ssl_st* established, std::optional<hv::Error> failure) {
                       // On failure the handshake has already freed the session, so only the
                       // descriptor is closed here.
                       if (!established) ::close(fd);
                       self->finishConnecting(established ? fd : -1, established, std::move(failure));
                     });
  });
}

void PSWebSocketStream::Socket::finishConnecting(int descriptor, SSL* session, std::optional<hv::Error> error) {
  {
    std::lock_guard lock(mutex);
    if (closed) {
      // Both streams went meanwhile.
      pstls::freeSession(session);
      if (descriptor >= 0) ::close(descriptor);
      return;
    }
    // The descriptor and session are stored under the lock before any stream is told, so reads
    // that follow the open event see them.
    fd = descriptor;
    ssl = session;
  }
  // Each stream still alive is told, but connectionFinished only moves a stream whose open came
  // first; an unopened stream stays NotOpen.
  for (const auto& weak : {input, output})
    if (auto stream = weak.lock()) stream->connectionFinished(error);
}

std::pair<std::shared_ptr<PSWebSocketStream>, std::shared_ptr<PSWebSocketStream>> PSWebSocketStream::pairToHost(
    const std::string& host, uint16_t port, std::optional<bool> tlsValidatesChain) {
  auto socket = std::make_shared<Socket>(-1, nullptr);
  // Must be set before the streams are returned, because isSecure and read/write consult it
  // without a lock.
  socket->secure = tlsValidatesChain.has_value();
  socket->target = Socket::Target{host, port, tlsValidatesChain};
  std::shared_ptr<PSWebSocketStream> input(new PSWebSocketStream(Direction::Input, socket));
  std::shared_ptr<PSWebSocketStream> output(new PSWebSocketStream(Direction::Output, socket));
  // Weak back references: the streams own the Socket, so strong ones would form a cycle.
  socket->input = input;
  socket->output = output;
  return {input, output};
}

void PSWebSocketStream::connectionFinished(std::optional<hv::Error> error) {
  {
    std::lock_guard lock(mutex_);
    // Only a stream that asked to open and is still NotOpen moves on; a stream closed meanwhile is
    // not reopened.
    if (status_ != PSStreamStatus::NotOpen || !openRequested_) return;
    if (error) {
      status_ = PSStreamStatus::Error;
      error_ = std::move(error);
    } else {
      status_ = PSStreamStatus::Open;
      wantReadiness_ = direction_ == Direction::Input;
      // scheduleOnQueue could not make the source while fd was -1, so it is made now.
      makeSourceLocked();
      armLocked();
    }
  }
  post(error_ ? PSStreamEventErrorOccurred : PSStreamEventOpenCompleted);
}

// No target is set, so open() takes the direct path.
std::pair<std::shared_ptr<PSWebSocketStream>, std::shared_ptr<PSWebSocketStream>> PSWebSocketStream::pairWithSocket(
    int fd, ssl_st* tlsSession) {
  auto socket = std::make_shared<Socket>(fd, tlsSession);
  std::shared_ptr<PSWebSocketStream> input(new PSWebSocketStream(Direction::Input, socket));
  std::shared_ptr<PSWebSocketStream> output(new PSWebSocketStream(Direction::Output, socket));
  return {input, output};
}

PSWebSocketStream::PSWebSocketStream(Direction direction, std::shared_ptr<Socket> socket)
    : direction_(direction), socket_(std::move(socket)) {
  // Output starts ready (space is assumed until a write comes up short); input starts not ready
  // until its first readable event.
  ready_ = direction_ == Direction::Output;
}

PSWebSocketStream::~PSWebSocketStream() {
  std::lock_guard lock(mutex_);
  disarmLocked();
  if (source_) source_->cancel();
  // Covers a stream dropped without close(); a closed stream has already given back its side, so
  // it is not counted twice.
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

bool PSWebSocketStream::isSecure() const { return socket_->secure; }

void PSWebSocketStream::setDelegate(std::weak_ptr<PSWebSocketStreamDelegate> delegate) {
  std::lock_guard lock(mutex_);
  // The raw pointer serves hasDelegate's identity check without locking the weak pointer; in this
  // code it is only ever compared.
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
  // Callbacks already captured with the old number (watches, posted events) now return early in
  // onReady and deliver.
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
  source_.reset();
  makeSourceLocked();
  armLocked();
}

// The descriptor source of a queue schedule, once there is a descriptor.
void PSWebSocketStream::makeSourceLocked() {
  const int fd = socket_->fd;
  // At most one source per schedule, and none without both a queue and a descriptor.
  if (source_ || fd < 0 || !queue_) return;
  source_ = hv::FdSource::create(
      fd, direction_ == Direction::Input ? hv::FdSource::Kind::Read : hv::FdSource::Kind::Write, queue_);
  if (!source_) return;  // out of descriptors: no readiness events
  // The consumer's reads and writes never block: they run where the readiness is seen.
  source_->setRunsWhereReady(true);
  // The consumer reads into a buffer until a short read and never asks how much is there:
  // measuring it would cost a system call per event.
  source_->setMeasuresWhenAsked(true);
  std::weak_ptr<PSWebSocketStream> weak = weak_from_this();
  const uint64_t generation = generation_;
  // Captures a weak pointer so a pending source callback does not keep a released stream alive.
  source_->setEventHandler([weak, generation] {
    if (auto self = weak.lock()) self->onReady(generation);
  });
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
  // Arms only an open stream that is waiting for readiness; armed_ keeps a single watch at a time.
  if (armed_ || !wantReadiness_ || status_ != PSStreamStatus::Open) return;
  if (loop_) {
    std::weak_ptr<PSWebSocketStream> weak = weak_from_this();
    const uint64_t generation = generation_;
    const int fd = socket_->fd;
    if (fd < 0) return;
    // onReady disarms on its first call, so each watch yields at most one event before the
    // consumer must ask again.
    watch_ = loop_->watchFd(fd, direction_ == Direction::Input ? hv::FdReadable : hv::FdWritable,
                            [weak, generation](unsigned) {
                              if (auto self = weak.lock()) self->onReady(generation);
                            });
    armed_ = true;
  } else if (source_) {
    // The queue source is suspended and resumed rather than recreated; disarmLocked suspends it.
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
    // Drops a callback from an earlier schedule, or one that lost a race with a disarm.
    if (generation != generation_ || !armed_) return;
    disarmLocked();
    // The next event is only watched for after the consumer reads until a short read or EAGAIN
    // (input) or hits a short write (output).
    wantReadiness_ = false;
    ready_ = true;
  }
  deliver(direction_ == Direction::Input ? PSStreamEventHasBytesAvailable : PSStreamEventHasSpaceAvailable, generation);
}

void PSWebSocketStream::deliver(PSStreamEvent event, uint64_t generation) {
  std::shared_ptr<PSWebSocketStreamDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // A post queued before a close or reschedule arrives with an old generation and is dropped.
    // The delegate is called outside the lock because it usually calls read or write, which take
    // it.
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
  // With neither a loop nor a queue the event is dropped.
  if (loop_)
    loop_->post(std::move(task));
  else if (queue_)
    queue_->async(std::move(task));
}

void PSWebSocketStream::open() {
  // A host pair that is not yet connected records the request and starts connecting; its open
  // event then comes from connectionFinished.
  if (socket_->target && socket_->fd < 0) {
    {
      std::lock_guard lock(mutex_);
      if (status_ != PSStreamStatus::NotOpen) return;
      openRequested_ = true;
    }
    socket_->connectOnce();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (status_ != PSStreamStatus::NotOpen) return;
    status_ = PSStreamStatus::Open;
    wantReadiness_ = direction_ == Direction::Input;
    armLocked();
  }
  // Posted, not delivered inline, so the delegate sees it on the scheduled thread.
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

hv::Value PSWebSocketStream::property(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const hv::Value* value = properties_.find(key);
  // A missing key gives a default-constructed Value.
  return value ? *value : hv::Value();
}

void PSWebSocketStream::setProperty(hv::Value value, const std::string& key) {
  std::lock_guard lock(mutex_);
  properties_.set(key, std::move(value));
}

bool PSWebSocketStream::hasBytesAvailable() const {
  std::lock_guard lock(mutex_);
  // A hint: true after a readable event until a short read or EAGAIN.
  return status_ == PSStreamStatus::Open && ready_;
}

long PSWebSocketStream::read(uint8_t* buffer, size_t maxLength) {
  // Read once before the lock; -1 means not connected or already closed.
  const int fd = socket_->fd;
  {
    std::lock_guard lock(mutex_);
    // Once at the end, every further read returns 0.
    if (status_ == PSStreamStatus::AtEnd) return 0;
    if (status_ != PSStreamStatus::Open || fd < 0) return -1;
  }
  ssize_t n;
  int savedErrno = 0;
  bool drained = false;
  if (socket_->secure) {
    // Cleared so tlsFailure can tell a silent peer close from a system error.
    errno = 0;
    n = socket_->tlsRead(buffer, maxLength, &drained, &savedErrno);
    if (n == kWouldBlock) {
      n = -1;
      savedErrno = EAGAIN;
    }
  } else {
    // Retries on EINTR; MSG_DONTWAIT keeps the call non-blocking whatever the socket's flags.
    do {
      n = ::recv(fd, buffer, maxLength, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    savedErrno = errno;
    // A full read (e.g. 4096 of 4096) leaves the stream ready so the consumer reads again without
    // an event; a short one (512 of 4096) re-arms.
    drained = n > 0 && static_cast<size_t>(n) < maxLength;
  }
  bool ended = false;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    // The stream closed or failed while the read ran unlocked: bytes are still returned, but no
    // state changes.
    if (status_ != PSStreamStatus::Open) return n > 0 ? static_cast<long>(n) : -1;
    if (n > 0) {
      if (drained) {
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
  // A zero-length write returns 0 at once, the same value a full socket gives.
  if (length == 0) return 0;
  ssize_t n;
  int savedErrno = 0;
  if (socket_->secure) {
    errno = 0;
    n = socket_->tlsWrite(bytes, length, &savedErrno);
    if (n == kWouldBlock) {
      n = -1;
      savedErrno = EAGAIN;
    }
  } else {
    do {
      // MSG_NOSIGNAL makes a write to a departed peer return EPIPE instead of raising SIGPIPE.
      n = ::send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    savedErrno = errno;
  }
  std::lock_guard lock(mutex_);
  if (n >= 0) {
    // With length 10000 and n 6000 the stream turns not ready and arms for writability; the next
    // space event invites the remaining 4000 bytes.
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
    // A full socket gives 0, not kWouldBlock.
    return 0;
  }
  // Unlike read, no error event is posted; the caller learns of the error from -1 and streamError.
  status_ = PSStreamStatus::Error;
  error_ = hv::Error{"NSPOSIXErrorDomain", savedErrno, std::strerror(savedErrno)};
  ready_ = false;
  disarmLocked();
  return -1;
}
