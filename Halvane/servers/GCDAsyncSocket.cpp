// The socket object itself: creation, configuration, the delegate, listening and
// accepting, closing, state queries, addresses and error values.
#include "servers/GCDAsyncSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "hv/bundle.h"
#include "hv/descriptor_limit.h"
#include "servers/GCDAsyncSocketPackets.h"
#include "servers/HTTPLogging.h"

namespace {

// Copies len raw sockaddr bytes into a Data so an address can be stored and passed between queues.
hv::Data sockaddrData(const void* addr, size_t len) {
  const auto* p = static_cast<const uint8_t*>(addr);
  return hv::Data(p, p + len);
}

// How many connections one readiness event of a listener accepts at most.
constexpr int kMaxAcceptsPerEvent = 1024;
// Seconds a listener waits before accepting again when the process ran out of descriptors.
constexpr double kAcceptRetryDelay = 0.1;
// A listening socket's address when it is bound to one address: every socket it accepts
// has it as its own. Nothing for a listener on every interface.
std::optional<hv::Data> singleListeningAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Only a socket that getsockname can describe yields an address; -1, meaning no listener for
  // this family, gives nothing.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  if (sa.ss_family == AF_INET) {
    if (reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  } else if (sa.ss_family != AF_INET6 ||
             IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr)) {
    // Reached for the IPv6 wildcard :: and for any family other than IPv4 and IPv6.
    return std::nullopt;
  }
  return sockaddrData(&sa, len);
}

// Whether an address is long enough for its family's form.
bool holdsFamily(const std::optional<hv::Data>& address, bool v4) {
  // Guards the later memcpy into sockaddr_in or sockaddr_in6; a shorter or missing address gives
  // the callers an empty host or port 0.
  return address && address->size() >= (v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

}  // namespace

namespace {

// The socket's own error texts come from the main bundle's "GCDAsyncSocket" strings table,
// read when a socket is made: an error met where a descriptor was ready reads no file.
using SocketErrorTexts = std::map<std::string, std::string, std::less<>>;

const SocketErrorTexts& socketErrorTexts() {
  // Never destroyed: queue threads read them while the process exits. Bundles live as long.
  static std::mutex& mutex = *new std::mutex;
  static auto& byBundle = *new std::map<const hv::Bundle*, SocketErrorTexts>;
  const hv::Bundle& bundle = hv::Bundle::main();
  std::lock_guard lock(mutex);
  // Keyed by bundle address; operator[] makes an empty table on first use, and the loop below
  // fills it exactly once.
  SocketErrorTexts& texts = byBundle[&bundle];
  if (texts.empty()) {
    // Each key maps to the bundle's localized text from the "GCDAsyncSocket" table, with the
    // English text as fallback; errorText relies on all five keys being present.
    for (auto [key, fallback] : {
             std::pair{"GCDAsyncSocketConnectTimeoutError", "Attempt to connect to host timed out"},
             std::pair{"GCDAsyncSocketReadMaxedOutError", "Read operation reached set maximum length"},
             std::pair{"GCDAsyncSocketReadTimeoutError", "Read operation timed out"},
             std::pair{"GCDAsyncSocketWriteTimeoutError", "Write operation timed out"},
             std::pair{"GCDAsyncSocketClosedError", "Socket closed by remote peer"},
         })
      texts.emplace(key, bundle.localizedString(key, fallback, "GCDAsyncSocket"));
  }
  return texts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

std::shared_ptr<GCDAsyncSocket> GCDAsyncSocket::create(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                                       std::shared_ptr<hv::DispatchQueue> delegateQueue,
                                                       std::shared_ptr<hv::DispatchQueue> socketQueue) {
  // PrivateTag limits construction to this factory, which matters because the methods call
  // shared_from_this.
  return std::make_shared<GCDAsyncSocket>(PrivateTag{}, std::move(delegate), std::move(delegateQueue),
                                          std::move(socketQueue));
}

GCDAsyncSocket::GCDAsyncSocket(PrivateTag, std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                               std::shared_ptr<hv::DispatchQueue> delegateQueue,
                               std::shared_ptr<hv::DispatchQueue> socketQueue)
    : delegate_(std::move(delegate)), delegateQueue_(std::move(delegateQueue)) {
  if (socketQueue) {
    // The process-wide concurrent queue is refused by pointer comparison, because the socket's
    // state is kept on one serial queue.
    if (socketQueue == hv::DispatchQueue::global())
      throw std::invalid_argument("The given socketQueue parameter must not be a concurrent queue.");
    socketQueue_ = std::move(socketQueue);
  } else {
    // Without a queue, each socket gets its own serial queue.
    socketQueue_ = hv::DispatchQueue::createSerial("GCDAsyncSocket");
  }
  preBuffer_ = std::make_unique<GCDAsyncSocketPreBuffer>(4096);
  // The texts are fetched once here, so errors built later only look up a key.
  errorTexts_ = &socketErrorTexts();
}

GCDAsyncSocket::~GCDAsyncSocket() {
  // Every task of this socket holds a strong reference, so none runs now: close
  // here, quietly, whatever the thread.
  destroying_ = true;
  closeWithError(std::nullopt);
  delegate_.reset();
  delegateQueue_.reset();
}

// ---------------------------------------------------------------------------
// Queues

bool GCDAsyncSocket::isOnMarkedQueue() const {
  // A thread that runs no dispatch queue is never on a marked queue.
  const hv::DispatchQueue* cur = hv::DispatchQueue::current();
  if (!cur) return false;
  std::lock_guard<std::mutex> lock(markedQueuesMutex_);
  // Queues are compared by address; a queue marked twice needs two unmarks before this stops
  // matching.
  return std::find(markedQueues_.begin(), markedQueues_.end(), cur) != markedQueues_.end();
}

void GCDAsyncSocket::abortOffSocketQueue(const char* where) {
  // Touching socket state off the socket queue is treated as fatal misuse: the call is logged and
  // the process aborts.
  HTTPLogError("Must be dispatched on socketQueue ({})", where);
  std::abort();
}

void GCDAsyncSocket::onSocketQueueSync(const std::function<void()>& block) {
  // Runs inline when already on the socket queue instead of queuing a synchronous task onto the
  // queue the caller is running on.
  if (isOnSocketQueue())
    block();
  else
    socketQueue_->sync(block);
}

void GCDAsyncSocket::markSocketQueueTargetQueue(const std::shared_ptr<hv::DispatchQueue>& queue) {
  // A null queue is ignored by both mark and unmark.
  if (!queue) return;
  std::lock_guard<std::mutex> lock(markedQueuesMutex_);
  markedQueues_.push_back(queue.get());
}

void GCDAsyncSocket::unmarkSocketQueueTargetQueue(const std::shared_ptr<hv::DispatchQueue>& queue) {
  if (!queue) return;
  std::lock_guard<std::mutex> lock(markedQueuesMutex_);
  auto it = std::find(markedQueues_.begin(), markedQueues_.end(), queue.get());
  // Removes one entry only, matching one earlier mark.
  if (it != markedQueues_.end()) markedQueues_.erase(it);
}

// Runs the block synchronously on the socket queue, inline if already there, so it may read or
// change socket state.
void GCDAsyncSocket::performBlock(const std::function<void()>& block) { onSocketQueueSync(block); }

// ---------------------------------------------------------------------------
// Delegate and configuration

std::weak_ptr<GCDAsyncSocketDelegate> GCDAsyncSocket::delegate() {
  // A sync read on the serial socket queue runs after any async setter queued before it, so it
  // sees that setter's value.
  std::weak_ptr<GCDAsyncSocketDelegate> result;
  onSocketQueueSync([&] { result = delegate_; });
  return result;
}

void GCDAsyncSocket::setDelegate(std::weak_ptr<GCDAsyncSocketDelegate> delegate, bool synchronously) {
  // The strong self keeps the socket alive until an async set has run.
  auto self = shared_from_this();
  auto block = [self, delegate] { self->delegate_ = delegate; };
  // Inline when already on the socket queue; otherwise sync or async, as the caller asked.
  if (isOnSocketQueue())
    block();
  else if (synchronously)
    socketQueue_->sync(block);
  else
    socketQueue_->async(block);
}

std::shared_ptr<hv::DispatchQueue> GCDAsyncSocket::delegateQueue() {
  std::shared_ptr<hv::DispatchQueue> result;
  onSocketQueueSync([&] { result = delegateQueue_; });
  return result;
}

void GCDAsyncSocket::setDelegateQueue(std::shared_ptr<hv::DispatchQueue> queue, bool synchronously) {
  auto self = shared_from_this();
  auto block = [self, queue] { self->delegateQueue_ = queue; };
  if (isOnSocketQueue())
    block();
  else if (synchronously)
    socketQueue_->sync(block);
  else
    socketQueue_->async(block);
}

// Either pointer may be null; both values come from one socket-queue pass, so they belong
// together.
void GCDAsyncSocket::getDelegate(std::weak_ptr<GCDAsyncSocketDelegate>* delegatePtr,
                                 std::shared_ptr<hv::DispatchQueue>* queuePtr) {
  onSocketQueueSync([&] {
    if (delegatePtr) *delegatePtr = delegate_;
    if (queuePtr) *queuePtr = delegateQueue_;
  });
}

void GCDAsyncSocket::setDelegate(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                 std::shared_ptr<hv::DispatchQueue> queue, bool synchronously) {
  auto self = shared_from_this();
  // Both are set in one task, so no other socket task sees a new delegate with an old queue.
  auto block = [self, delegate, queue] {
    self->delegate_ = delegate;
    self->delegateQueue_ = queue;
  };
  if (isOnSocketQueue())
    block();
  else if (synchronously)
    socketQueue_->sync(block);
  else
    socketQueue_->async(block);
}

// Each config bit marks a disabled or non-default setting, so getters report true while the bit is
// clear: setIPv4Enabled(false) sets kIPv4Disabled, and isIPv4Enabled then returns false. Likewise
// isIPv4PreferredOverIPv6 is true while kPreferIPv6 is clear, and autoDisconnectOnClosedReadStream
// is true while kAllowHalfDuplexConnection is clear. Setters are queued async; a later getter from
// the same thread runs behind them and sees the change.
#define HV_CONFIG_ACCESSORS(getter, setter, bit)                 \
  bool GCDAsyncSocket::getter() {                                \
    bool result = false;                                         \
    onSocketQueueSync([&] { result = (config_ & (bit)) == 0; }); \
    return result;                                               \
  }                                                              \
  void GCDAsyncSocket::setter(bool flag) {                       \
    auto self = shared_from_this();                              \
    onSocketQueueAsync([self, flag] {                            \
      if (flag)                                                  \
        self->config_ &= static_cast<uint16_t>(~(bit));          \
      else                                                       \
        self->config_ |= (bit);                                  \
    });                                                          \
  }

HV_CONFIG_ACCESSORS(isIPv4Enabled, setIPv4Enabled, kIPv4Disabled)
HV_CONFIG_ACCESSORS(isIPv6Enabled, setIPv6Enabled, kIPv6Disabled)
HV_CONFIG_ACCESSORS(isIPv4PreferredOverIPv6, setPreferIPv4OverIPv6, kPreferIPv6)
HV_CONFIG_ACCESSORS(autoDisconnectOnClosedReadStream, setAutoDisconnectOnClosedReadStream, kAllowHalfDuplexConnection)
#undef HV_CONFIG_ACCESSORS

void GCDAsyncSocket::setTCPNoDelay(bool enabled) {
  auto self = shared_from_this();
  // Applies only to descriptors open when the task runs; the value is not stored, so a socket
  // connected later does not get it.
  onSocketQueueAsync([self, enabled] {
    int on = enabled ? 1 : 0;
    for (int fd : {self->socket4FD_, self->socket6FD_})
      if (fd != -1) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
}

void GCDAsyncSocket::setSendBufferSize(int bytes) {
  auto self = shared_from_this();
  onSocketQueueAsync([self, bytes] {
    for (int fd : {self->socket4FD_, self->socket6FD_})
      if (fd != -1) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  });
}

std::shared_ptr<void> GCDAsyncSocket::userData() {
  std::shared_ptr<void> result;
  onSocketQueueSync([&] { result = userData_; });
  return result;
}

void GCDAsyncSocket::setUserData(std::shared_ptr<void> data) {
  auto self = shared_from_this();
  onSocketQueueAsync([self, data] {
    // The comparison skips the assignment when the same pointer is set again.
    if (self->userData_ != data) self->userData_ = data;
  });
}

// ---------------------------------------------------------------------------
// Listening

bool GCDAsyncSocket::acceptOnPort(uint16_t port, hv::Error* errPtr) {
  // No interface means every interface: getInterfaceAddress4 then builds the wildcard addresses.
  return acceptOnInterface(std::nullopt, port, errPtr);
}

// errPtr must not be null, because every failure writes through it. Each failure path closes the
// new descriptor, so a -1 return leaves nothing open.
int GCDAsyncSocket::createListeningSocket(int domain, const hv::Data& interfaceAddr, hv::Error* errPtr) {
  // Close-on-exec: the programs this one starts must not hold its listeners or peers.
  int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *errPtr = errnoErrorWithReason("Error in socket() function");
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, so accept on a drained backlog returns at once instead of stalling the socket
  // queue.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *errPtr = errnoErrorWithReason("Error enabling non-blocking IO on socket (fcntl)");
    ::close(fd);
    return -1;
  }
  int on = 1;
  // Lets a restarted server bind a port that still has connections in TIME_WAIT from its previous
  // run.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    *errPtr = errnoErrorWithReason("Error enabling address reuse (setsockopt)");
    ::close(fd);
    return -1;
  }
  // Each family gets its own listener, so the IPv6 one must not take IPv4 too.
  if (domain == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(interfaceAddr.data()),
             static_cast<socklen_t>(interfaceAddr.size())) < 0) {
    *errPtr = errnoErrorWithReason("Error in bind() function");
    ::close(fd);
    return -1;
  }
  // A backlog of 1024 pending connections; the kernel may cap it lower.
  if (::listen(fd, 1024) < 0) {
    *errPtr = errnoErrorWithReason("Error in listen() function");
    ::close(fd);
    return -1;
  }
  return fd;
}

bool GCDAsyncSocket::acceptOnInterface(const std::optional<std::string>& interface, uint16_t port, hv::Error* errPtr) {
  // The work happens on the socket queue; err is copied to errPtr only on failure, and errPtr may
  // be null.
  bool result = false;
  hv::Error err;
  auto self = shared_from_this();
  onSocketQueueSync([&] {
    // A listener needs a live delegate and a delegate queue, because every accepted socket is
    // handed to the delegate on that queue.
    if (delegate_.expired()) {
      err = badConfigError("Attempting to accept without a delegate. Set a delegate first.");
      return;
    }
    if (!delegateQueue_) {
      err = badConfigError("Attempting to accept without a delegate queue. Set a delegate queue first.");
      return;
    }
    bool isIPv4Disabled = (config_ & kIPv4Disabled) != 0;
    bool isIPv6Disabled = (config_ & kIPv6Disabled) != 0;
    if (isIPv4Disabled && isIPv6Disabled) {
      err = badConfigError("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
      return;
    }
    // Also refuses a second listen on a socket that is already listening.
    if (!isDisconnected()) {
      err = badConfigError("Attempting to accept while connected or accepting connections. Disconnect first.");
      return;
    }
    // Reads and writes left over from an earlier connection are dropped before listening.
    readQueue_.clear();
    writeQueue_.clear();

    std::optional<hv::Data> interface4, interface6;
    getInterfaceAddress4(&interface4, &interface6, interface, port);
    if (!interface4 && !interface6) {
      err = badParamError("Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
      return;
    }
    if (isIPv4Disabled && !interface6) {
      err = badParamError("IPv4 has been disabled and specified interface doesn't support IPv6.");
      return;
    }
    if (isIPv6Disabled && !interface4) {
      err = badParamError("IPv6 has been disabled and specified interface doesn't support IPv4.");
      return;
    }
    bool enableIPv4 = !isIPv4Disabled && interface4;
    bool enableIPv6 = !isIPv6Disabled && interface6;
    // Port 0 asks the system to pick one; the IPv6 listener then takes the port the IPv4 listener
    // got.
    bool portWasChosen = portFromAddress(enableIPv4 ? *interface4 : *interface6) == 0;

    // With a system-chosen port the IPv6 listener takes the IPv4 one's port; when
    // another program holds that port on IPv6, pick again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Each round opens at most one listener per family. After 8 rounds that all find the chosen
      // port held on IPv6, both descriptors are -1 and the loop ends with that error.
      if (enableIPv4) {
        socket4FD_ = createListeningSocket(AF_INET, *interface4, &err);
        // An IPv4 failure is final: err is set and nothing stays open.
        if (socket4FD_ < 0) return;
      }
      if (enableIPv6) {
        hv::Data addr6 = *interface6;
        if (enableIPv4 && portWasChosen) {
          auto* sa6 = reinterpret_cast<sockaddr_in6*>(addr6.data());
          // Example: the IPv4 listener got port 54012 from the system, so the IPv6 listener binds
          // 54012 too and the server has one port for both families.
          sa6->sin6_port = htons(localPort4());
        }
        socket6FD_ = createListeningSocket(AF_INET6, addr6, &err);
        if (socket6FD_ < 0) {
          // EAFNOSUPPORT or EADDRNOTAVAIL mean that the host has no usable IPv6 for this address.
          bool noIPv6 = err.code == EAFNOSUPPORT || err.code == EADDRNOTAVAIL;
          bool taken = err.code == EADDRINUSE && enableIPv4 && portWasChosen;
          if (noIPv6 && enableIPv4) {
            // A host without IPv6 still listens on IPv4.
            enableIPv6 = false;
          } else {
            if (socket4FD_ != -1) {
              ::close(socket4FD_);
              socket4FD_ = -1;
            }
            // Only a system-chosen port is retried: the IPv4 socket was closed, so the next round
            // gets a fresh port, while a fixed port in use fails at once.
            if (taken) continue;
            return;
          }
        }
      }
      break;
    }
    // Reached only when the retries ran out; err still holds the last bind failure.
    if (socket4FD_ == -1 && socket6FD_ == -1) return;
    // Cached so each accepted socket knows its local address without a getsockname call; wildcard
    // listeners cache nothing.
    listening4Address_ = singleListeningAddress(socket4FD_);
    listening6Address_ = singleListeningAddress(socket6FD_);

    // The handler holds the socket and its source weakly, so a queued event of a closed or
    // destroyed listener does nothing.
    std::weak_ptr<GCDAsyncSocket> weakSelf = self;
    auto makeAcceptSource = [&](int fd) {
      auto source = hv::FdSource::create(fd, hv::FdSource::Kind::Read, socketQueue_);
      if (!source) return source;
      std::weak_ptr<hv::FdSource> weakSource = source;
      source->setEventHandler([weakSelf, weakSource, fd] {
        auto s = weakSelf.lock();
        auto src = weakSource.lock();
        if (!s || !src) return;
        // The source's count is a hint of waiting peers. At least one accept is tried per event
        // and at most kMaxAcceptsPerEvent, so one busy listener cannot hold the socket queue for
        // long: a count of 3000 accepts 1024 now and leaves the rest in the backlog.
        unsigned long numPendingConnections = std::max<unsigned long>(src->data(), 1);
        numPendingConnections = std::min<unsigned long>(numPendingConnections, kMaxAcceptsPerEvent);
        for (unsigned long i = 0; i < numPendingConnections; ++i) {
          if (!s->mayAcceptMore()) {
            // Enough accepted sockets wait for their owner: newer peers wait in the backlog
            // until the owner lets go of some (which resumes the sources).
            src->suspend();
            break;
          }
          // Cleared so the tests below read only this accept's errno.
          errno = 0;
          const bool short_ = hv::descriptorsAreShort();
          // A successful accept, or a peer refused for lack of a delegate queue, moves on to the
          // next peer.
          if (!short_ && s->doAccept(fd)) continue;
          if (short_ || errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the pending connection stays ready and would fire the
            // source without pause; it waits in the backlog while we listen again a
            // moment later.
            src->suspend();
            // Resumes the source kAcceptRetryDelay (0.1 s) later, unless the source was released
            // in the meantime.
            hv::QueueTimer::create(s->socketQueue_, kAcceptRetryDelay, 0, [weakSource] {
              if (auto again = weakSource.lock()) again->resume();
            });
            // The owner may free a place (an idle connection) instead of leaving the
            // newcomers to wait until a connection closes of its own accord.
            s->notifyDelegate([](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& sock) {
              d.socketIsShortOfDescriptors(sock);
            });
          }
          // Every outcome other than success reaches this break: an empty backlog (EAGAIN) just
          // ends the event, and a shortage ends it after the pause above.
          break;
        }
      });
      source->resume();
      return source;
    };
    // Each family listens through its own source on the socket queue.
    if (socket4FD_ != -1) accept4Source_ = makeAcceptSource(socket4FD_);
    if (socket6FD_ != -1) accept6Source_ = makeAcceptSource(socket6FD_);
    // If either descriptor cannot be watched, both listeners close. kSocketStarted is not yet set,
    // so no disconnect notice goes out, and the failure is reported.
    if ((socket4FD_ != -1 && !accept4Source_) || (socket6FD_ != -1 && !accept6Source_)) {
      err = errnoErrorWithReason("Error watching the listening socket");
      closeWithError(std::nullopt);
      return;
    }
    // From here on the socket is not disconnected, so a second accept call is refused and a later
    // close notifies the delegate.
    flags_ |= kSocketStarted;
    result = true;
  });
  if (!result && errPtr) *errPtr = err;
  return result;
}

void GCDAsyncSocket::getInterfaceAddress4(std::optional<hv::Data>* interfaceAddr4,
                                          std::optional<hv::Data>* interfaceAddr6,
                                          const std::optional<std::string>& interfaceDescription, uint16_t port) {
  std::optional<hv::Data> addr4, addr6;
  std::string iface;
  if (interfaceDescription) {
    std::string desc = *interfaceDescription;
    in6_addr probe;
    size_t colon;
    // Example: "fe80::1" parses as IPv6 and stays whole, while "en1:8080" splits at its colon.
    if (::inet_pton(AF_INET6, desc.c_str(), &probe) == 1) {
      // An IPv6 address is taken whole (its colons are not a port separator).
      iface = desc;
      colon = std::string::npos;
    } else if (!desc.empty() && desc.front() == '[' && desc.find(']') != std::string::npos) {
      // "[address]:port"
      size_t close = desc.find(']');
      iface = desc.substr(1, close - 1);
      // Example: "[::1]:443" gives iface "::1" and port text "443", while "[::1]x" has no port.
      colon = desc.find(':', close) == close + 1 ? close + 1 : std::string::npos;
    } else {
      colon = desc.find(':');
      iface = desc.substr(0, colon);
    }
    if (port == 0 && colon != std::string::npos) {
      std::string portText = desc.substr(colon + 1);
      // Text after a second colon is cut off: "en1:80:x" yields port 80.
      size_t end = portText.find(':');
      if (end != std::string::npos) portText = portText.substr(0, end);
      char* stop = nullptr;
      errno = 0;
      long p = std::strtol(portText.c_str(), &stop, 10);
      // Port text that is out of range or not numeric is ignored, and the port stays 0.
      if (stop != portText.c_str() && errno == 0 && p > 0 && p <= 65535) port = static_cast<uint16_t>(p);
    }
  }

  // An empty name, as from ":8080", means every interface.
  if (iface.empty()) {
    sockaddr_in sa4{};
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(port);
    sa4.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    sa6.sin6_addr = in6addr_any;
    addr4 = sockaddrData(&sa4, sizeof sa4);
    addr6 = sockaddrData(&sa6, sizeof sa6);
  } else if (iface == "localhost" || iface == "loopback") {
    sockaddr_in sa4{};
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(port);
    sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    sa6.sin6_addr = in6addr_loopback;
    addr4 = sockaddrData(&sa4, sizeof sa4);
    addr6 = sockaddrData(&sa6, sizeof sa6);
  } else {
    // Otherwise the first address of each family whose interface name or printed address equals
    // the text is used; an interface with only IPv4 addresses gives no IPv6 address.
    ifaddrs* addrs = nullptr;
    if (::getifaddrs(&addrs) == 0) {
      for (ifaddrs* cursor = addrs; cursor; cursor = cursor->ifa_next) {
        if (!cursor->ifa_addr) continue;
        if (!addr4 && cursor->ifa_addr->sa_family == AF_INET) {
          sockaddr_in sa4;
          std::memcpy(&sa4, cursor->ifa_addr, sizeof sa4);
          char ip[INET_ADDRSTRLEN];
          const char* text = ::inet_ntop(AF_INET, &sa4.sin_addr, ip, sizeof ip);
          if (iface == cursor->ifa_name || (text && iface == text)) {
            // The interface's own port field is replaced with the requested port.
            sa4.sin_port = htons(port);
            addr4 = sockaddrData(&sa4, sizeof sa4);
          }
        } else if (!addr6 && cursor->ifa_addr->sa_family == AF_INET6) {
          sockaddr_in6 sa6;
          std::memcpy(&sa6, cursor->ifa_addr, sizeof sa6);
          char ip[INET6_ADDRSTRLEN];
          const char* text = ::inet_ntop(AF_INET6, &sa6.sin6_addr, ip, sizeof ip);
          if (iface == cursor->ifa_name || (text && iface == text)) {
            sa6.sin6_port = htons(port);
            addr6 = sockaddrData(&sa6, sizeof sa6);
          }
        }
      }
      ::freeifaddrs(addrs);
    }
  }
  if (interfaceAddr4) *interfaceAddr4 = addr4;
  if (interfaceAddr6) *interfaceAddr6 = addr6;
}

bool GCDAsyncSocket::doAccept(int parentSocketFD) {
  requireSocketQueue("doAccept");
  // Any descriptor other than the IPv4 listener is taken as IPv6, which sizes the address buffer.
  bool isIPv4 = parentSocketFD == socket4FD_;
  sockaddr_storage addr{};
  socklen_t addrLen = isIPv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Close-on-exec is set atomically as part of the accept.
  int childFD = ::accept4(parentSocketFD, reinterpret_cast<sockaddr*>(&addr), &addrLen, SOCK_CLOEXEC);
  if (childFD < 0) return false;
  int flags = ::fcntl(childFD, F_GETFL);
  // A child that cannot be made non-blocking is closed and counts as a failed accept, which ends
  // this event's loop.
  if (flags < 0 || ::fcntl(childFD, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(childFD);
    return false;
  }
  // Writes use MSG_NOSIGNAL, which stands in for the socket option that silences
  // SIGPIPE elsewhere.
  if (!delegateQueue_) {
    // Nobody would ever own this connection: refuse it.
    ::close(childFD);
    // Returns true so the accept loop moves on to the next waiting peer.
    return true;
  }
  // The strong delegate and self captured below stay alive until the task on the delegate queue
  // has run.
  auto theDelegate = delegate_.lock();
  auto self = shared_from_this();
  hv::Data peer = sockaddrData(&addr, std::min<size_t>(addrLen, sizeof addr));
  auto theDelegateQueue = delegateQueue_;
  std::weak_ptr<GCDAsyncSocketDelegate> weakDelegate = delegate_;
  // Both ends are known now: asked for later (for every request, say), they cost nothing.
  std::optional<hv::Data> local = isIPv4 ? listening4Address_ : listening6Address_;
  // Wildcard listeners have no cached address, so the child's own address is asked for now.
  if (!local) local = addressOf(childFD, false);
  std::shared_ptr<void> wait;
  // With a waiting bound set, each accepted socket carries one AcceptWait and is counted until
  // that wait is released.
  if (acceptWaits_) wait = std::make_shared<AcceptWait>(acceptWaits_);
  theDelegateQueue->async([self, theDelegate, weakDelegate, theDelegateQueue, peer, local = local.value_or(hv::Data()),
                           childFD, isIPv4, wait = std::move(wait)]() mutable {
    std::shared_ptr<hv::DispatchQueue> childSocketQueue;
    // The delegate may supply a queue for the child; a null queue makes create build a private
    // serial queue.
    if (theDelegate) childSocketQueue = theDelegate->newSocketQueueForConnectionFromAddress(peer, self);
    // The child shares the listener's delegate and delegate queue.
    auto acceptedSocket = GCDAsyncSocket::create(weakDelegate, theDelegateQueue, childSocketQueue);
    acceptedSocket->adoptAcceptedSocket(childFD, isIPv4, peer, local);
    acceptedSocket->acceptWait_ = std::move(wait);
    if (theDelegate) {
      theDelegate->socketDidAcceptNewSocket(self, acceptedSocket);
    }
    // If the delegate called takeAcceptWait inside socketDidAcceptNewSocket, this reset finds
    // nothing; otherwise the wait ends here and the count drops.
    acceptedSocket->acceptWait_.reset();  // unless the delegate took it
  });
  return true;
}

void GCDAsyncSocket::adoptAcceptedSocket(int childFD, bool isIPv4, hv::Data peer, hv::Data local) {
  // Runs before anyone else can reach the new socket.
  if (!peer.empty()) acceptedPeer_ = std::move(peer);
  if (!local.empty()) acceptedLocal_ = std::move(local);
  if (isIPv4)
    socket4FD_ = childFD;
  else
    socket6FD_ = childFD;
  // Started and connected at once: an accepted socket has no connecting phase.
  flags_ = kSocketStarted | kConnected;
  auto self = shared_from_this();
  // The sources are built later, on the child's own socket queue.
  onSocketQueueAsync([self, childFD] { self->setupReadAndWriteSourcesForNewlyConnectedSocket(childFD); });
}

void GCDAsyncSocket::setupReadAndWriteSourcesForNewlyConnectedSocket(int socketFD) {
  requireSocketQueue("setupReadAndWriteSources");
  // A socket that was closed, or given another descriptor, before this task ran gets no sources.
  if (!(flags_ & kSocketStarted) || (socket4FD_ != socketFD && socket6FD_ != socketFD)) return;
  // Both sources watch the socket's own descriptor: a connection costs one descriptor.
  readSource_ = hv::FdSource::watch(socketFD, hv::FdSource::Kind::Read, socketQueue_);
  writeSource_ = hv::FdSource::watch(socketFD, hv::FdSource::Kind::Write, socketQueue_);
  // Reads and writes never block: they run on the thread that saw the socket ready, and
  // with them the delegate calls queued on the socket queue when it is the delegate's.
  readSource_->setRunsWhereReady(true);
  writeSource_->setRunsWhereReady(true);
  // The read handler asks for the count before it reads, or not at all (onReadSourceEvent).
  readSource_->setMeasuresWhenAsked(true);
  std::weak_ptr<GCDAsyncSocket> weakSelf = shared_from_this();
  readSource_->setEventHandler([weakSelf] {
    if (auto s = weakSelf.lock()) s->onReadSourceEvent();
  });
  writeSource_->setEventHandler([weakSelf] {
    if (auto s = weakSelf.lock()) s->onWriteSourceEvent();
  });
  // The descriptor closes once, after both sources are cancelled.
  auto socketFDRefCount = std::make_shared<std::atomic<int>>(2);
  auto cancelHandler = [socketFDRefCount, socketFD] {
    if (--*socketFDRefCount == 0) ::close(socketFD);
  };
  readSource_->setCancelHandler(cancelHandler);
  writeSource_->setCancelHandler(cancelHandler);
  socketFDBytesAvailable_ = 0;
  flags_ &= ~kReadSourceSuspended;
  readSource_->resume();
  // The write source is left suspended; of the two, only the read source was resumed here.
  flags_ |= kSocketCanAcceptBytes | kWriteSourceSuspended;
}

void GCDAsyncSocket::onReadSourceEvent() {
  if (!readSource_ || (socket4FD_ == -1 && socket6FD_ == -1)) return;
  // A plain read that knows where it ends (a terminator or a length) takes what the socket
  // has, up to a bound, without asking how much that is first: a short read shows the socket
  // drained and a read of 0 its end. That saves a system call per event.
  readHinted_ = currentRead_ && (currentRead_->term || currentRead_->readLength > 0) &&
                !(flags_ & (kSocketSecure | kStartingReadTLS | kStartingWriteTLS));
  // On the hinted path the count is taken as kPlainReadHint without a system call; otherwise the
  // source measures it now.
  socketFDBytesAvailable_ = readHinted_ ? kPlainReadHint : readSource_->data();
  if (socketFDBytesAvailable_ == 0) {
    // No count: a direct read may have drained the socket since the event fired. Only a
    // peek that sees the end of input is an end of input.
    const int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
    char probe;
    const ssize_t peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // With nothing readable yet, this event is ignored.
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // A peek of 0 bytes, or any other failure, leaves the count at 0 and is handled as the end of
    // input below.
    if (peeked > 0) socketFDBytesAvailable_ = static_cast<uint64_t>(peeked);
  }
  if (socketFDBytesAvailable_ > 0)
    doReadData();
  else
    doReadEOF();
}

void GCDAsyncSocket::onWriteSourceEvent() {
  // Write readiness means the socket can take bytes again, so writing goes on.
  flags_ |= kSocketCanAcceptBytes;
  doWriteData();
}

// ---------------------------------------------------------------------------
// Sources

void GCDAsyncSocket::suspendReadSource() {
  // The flag keeps suspend and resume paired: a second suspend does nothing, so one resume always
  // restarts the source. The flag still changes when no source exists.
  if (!(flags_ & kReadSourceSuspended)) {
    if (readSource_) readSource_->suspend();
    flags_ |= kReadSourceSuspended;
  }
}

void GCDAsyncSocket::resumeReadSource() {
  if (flags_ & kReadSourceSuspended) {
    if (readSource_) readSource_->resume();
    flags_ &= ~kReadSourceSuspended;
  }
}

void GCDAsyncSocket::suspendWriteSource() {
  if (!(flags_ & kWriteSourceSuspended)) {
    if (writeSource_) writeSource_->suspend();
    flags_ |= kWriteSourceSuspended;
  }
}

void GCDAsyncSocket::resumeWriteSource() {
  if (flags_ & kWriteSourceSuspended) {
    if (writeSource_) writeSource_->resume();
    flags_ &= ~kWriteSourceSuspended;
  }
}

// ---------------------------------------------------------------------------
// Closing

void GCDAsyncSocket::closeWithError(const std::optional<hv::Error>& error) {
  requireSocketQueue("closeWithError");
  // Timers stop first, and current operations end before their queues are cleared.
  endConnectTimeout();
  stopIOTimer(IOSide::Read);
  stopIOTimer(IOSide::Write);
  if (currentRead_ || currentReadTLS_) endCurrentRead();
  if (currentWrite_ || currentWriteTLS_) endCurrentWrite();
  readQueue_.clear();
  writeQueue_.clear();
  preBuffer_->reset();
  if (sslPreBuffer_) sslPreBuffer_->reset();
  sslErrCode_ = 0;
  sslWriteCachedLength_ = 0;
  closeSSLContext();

  // A listener's sources watch duplicates of their own: its descriptors close at once,
  // so that nothing listens once this returns (a queued accept run sees the cancel).
  for (auto* source : {&accept4Source_, &accept6Source_}) {
    if (*source) (*source)->cancel();
    source->reset();
  }
  // A connected socket's descriptor closes through its sources' shared cancel handler; the else
  // branch covers listeners and sockets without sources, whose descriptors close here.
  if (readSource_ || writeSource_) {
    // A connection's descriptor closes once both its sources are cancelled.
    if (readSource_) {
      readSource_->cancel();
      // A suspended source must be resumed to deliver its cancellation.
      resumeReadSource();
      readSource_.reset();
    }
    if (writeSource_) {
      writeSource_->cancel();
      resumeWriteSource();
      writeSource_.reset();
    }
  } else {
    if (socket4FD_ != -1) ::close(socket4FD_);
    if (socket6FD_ != -1) ::close(socket6FD_);
  }
  socket4FD_ = -1;
  socket6FD_ = -1;
  socketFDBytesAvailable_ = 0;

  // Only a started socket sends a notice; the flags are cleared first, so a delegate that calls
  // back finds the socket disconnected.
  bool shouldCallDelegate = (flags_ & kSocketStarted) != 0;
  flags_ = 0;
  if (shouldCallDelegate) {
    // Copied into the task, so the notice does not refer to the caller's error object.
    auto err = error;
    notifyDelegate(
        [err](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) { d.socketDidDisconnect(s, err); });
  }
}

// Shared by a listener and every AcceptWait it hands out: max is the bound, waiting the live
// count, and paused is set once the listener has stopped taking peers.
struct GCDAsyncSocket::AcceptWaits {
  std::mutex mutex;
  size_t max = 0;
  size_t waiting = 0;
  bool paused = false;
  std::weak_ptr<GCDAsyncSocket> listener;
};

// One accepted socket's wait: counted from its accept; letting go of the one that brings
// the count down to half the bound resumes a paused listener.
class GCDAsyncSocket::AcceptWait {
 public:
  // Counts up on creation, which happens in doAccept on the listener's socket queue.
  explicit AcceptWait(std::shared_ptr<AcceptWaits> waits) : waits_(std::move(waits)) {
    std::lock_guard lock(waits_->mutex);
    ++waits_->waiting;
  }
  AcceptWait(const AcceptWait&) = delete;
  AcceptWait& operator=(const AcceptWait&) = delete;
  ~AcceptWait() {
    std::shared_ptr<GCDAsyncSocket> listener;
    {
      std::lock_guard lock(waits_->mutex);
      --waits_->waiting;
      // Example with max 10: the listener pauses at 10 waiting and resumes only when the count
      // falls to 5; releases above 5 only lower the count.
      if (!waits_->paused || waits_->waiting > waits_->max / 2) return;
      waits_->paused = false;
      listener = waits_->listener.lock();
    }
    // Called outside the lock; acceptAgain queues the resume on the listener's socket queue.
    if (listener) listener->acceptAgain();
  }

 private:
  std::shared_ptr<AcceptWaits> waits_;
};

void GCDAsyncSocket::setMaxAcceptedWaiting(size_t count) {
  onSocketQueueSync([&] {
    // 0 removes the bound, and sockets accepted afterwards carry no wait.
    if (count == 0) {
      acceptWaits_.reset();
      return;
    }
    if (!acceptWaits_) {
      acceptWaits_ = std::make_shared<AcceptWaits>();
      // Held weakly, so waits that outlive the listener do not keep it alive.
      acceptWaits_->listener = weak_from_this();
    }
    std::lock_guard lock(acceptWaits_->mutex);
    // Changing the bound does not itself resume a paused listener; that happens only when a wait
    // is released.
    acceptWaits_->max = count;
  });
}

// Hands the accepted socket's wait to the caller, who keeps the count raised until dropping the
// returned pointer; a second call returns null.
std::shared_ptr<void> GCDAsyncSocket::takeAcceptWait() { return std::move(acceptWait_); }

bool GCDAsyncSocket::isHoldingBackPeers() {
  std::shared_ptr<AcceptWaits> waits;
  onSocketQueueSync([&] { waits = acceptWaits_; });
  if (!waits) return false;
  std::lock_guard lock(waits->mutex);
  return waits->paused;
}

bool GCDAsyncSocket::mayAcceptMore() {
  // No bound means no limit.
  if (!acceptWaits_) return true;
  std::lock_guard lock(acceptWaits_->mutex);
  if (acceptWaits_->waiting < acceptWaits_->max) return true;
  // Recorded under the lock, so the release that brings the count down can resume the listener.
  acceptWaits_->paused = true;
  return false;
}

void GCDAsyncSocket::acceptAgain() {
  auto self = shared_from_this();
  onSocketQueueAsync([self] {
    // Only a shortage or enough accepted sockets waiting suspend a listener's sources; the
    // accept looks again at both before it takes the next peer.
    for (auto* source : {&self->accept4Source_, &self->accept6Source_}) {
      // Only suspended sources are resumed, so a running source is never resumed twice.
      if (*source && (*source)->isSuspended()) (*source)->resume();
    }
  });
}

void GCDAsyncSocket::disconnect() {
  onSocketQueueSync([this] {
    // A socket that never started has nothing to close and sends no disconnect notice.
    if (flags_ & kSocketStarted) closeWithError(std::nullopt);
  });
}

void GCDAsyncSocket::disconnectAfterReading() {
  auto self = shared_from_this();
  onSocketQueueAsync([self] {
    if (self->flags_ & kSocketStarted) {
      // Forbids new reads and writes, then closes at once if reads are already idle.
      self->flags_ |= (kForbidReadsWrites | kDisconnectAfterReads);
      self->maybeClose();
    }
  });
}

void GCDAsyncSocket::disconnectAfterWriting() {
  auto self = shared_from_this();
  onSocketQueueAsync([self] {
    if (self->flags_ & kSocketStarted) {
      self->flags_ |= (kForbidReadsWrites | kDisconnectAfterWrites);
      self->maybeClose();
    }
  });
}

void GCDAsyncSocket::disconnectAfterReadingAndWriting() {
  auto self = shared_from_this();
  onSocketQueueAsync([self] {
    if (self->flags_ & kSocketStarted) {
      self->flags_ |= (kForbidReadsWrites | kDisconnectAfterReads | kDisconnectAfterWrites);
      self->maybeClose();
    }
  });
}

void GCDAsyncSocket::maybeClose() {
  requireSocketQueue("maybeClose");
  bool shouldClose = false;
  bool readsIdle = readQueue_.empty() && !currentRead_ && !currentReadTLS_;
  bool writesIdle = writeQueue_.empty() && !currentWrite_ && !currentWriteTLS_;
  // With reads only, the socket closes once reads are idle; with both, once reads and writes are
  // idle; with writes only, once writes are idle. A current or queued operation on a watched side
  // keeps the socket open.
  if (flags_ & kDisconnectAfterReads) {
    if (readsIdle) shouldClose = (flags_ & kDisconnectAfterWrites) ? writesIdle : true;
  } else if (flags_ & kDisconnectAfterWrites) {
    shouldClose = writesIdle;
  }
  if (shouldClose) closeWithError(std::nullopt);
}

// ---------------------------------------------------------------------------
// State

bool GCDAsyncSocket::isDisconnected() {
  bool result = true;
  // True before any listen or connection, and again after closeWithError clears the flags.
  onSocketQueueSync([&] { result = (flags_ & kSocketStarted) == 0; });
  return result;
}

bool GCDAsyncSocket::isConnected() {
  bool result = false;
  onSocketQueueSync([&] { result = (flags_ & kConnected) != 0; });
  return result;
}

std::string GCDAsyncSocket::connectedHost() {
  std::string result;
  onSocketQueueSync([&] {
    // The IPv4 descriptor takes precedence when both are set, as on a dual-family listener.
    if (socket4FD_ != -1)
      result = connectedHostFromSocket(socket4FD_, true);
    else if (socket6FD_ != -1)
      result = connectedHostFromSocket(socket6FD_, false);
  });
  return result;
}

uint16_t GCDAsyncSocket::connectedPort() {
  uint16_t result = 0;
  onSocketQueueSync([&] {
    if (socket4FD_ != -1)
      result = connectedPortFromSocket(socket4FD_, true);
    else if (socket6FD_ != -1)
      result = connectedPortFromSocket(socket6FD_, false);
  });
  return result;
}

std::string GCDAsyncSocket::localHost() {
  std::string result;
  onSocketQueueSync([&] {
    if (socket4FD_ != -1)
      result = localHostFromSocket(socket4FD_, true);
    else if (socket6FD_ != -1)
      result = localHostFromSocket(socket6FD_, false);
  });
  return result;
}

uint16_t GCDAsyncSocket::localPort() {
  uint16_t result = 0;
  onSocketQueueSync([&] {
    if (socket4FD_ != -1)
      result = localPortFromSocket(socket4FD_, true);
    else if (socket6FD_ != -1)
      result = localPortFromSocket(socket6FD_, false);
  });
  return result;
}

std::string GCDAsyncSocket::connectedHost4() {
  // Family-specific forms give an empty string or 0 when that family has no descriptor.
  return socket4FD_ != -1 ? connectedHostFromSocket(socket4FD_, true) : "";
}
std::string GCDAsyncSocket::connectedHost6() {
  return socket6FD_ != -1 ? connectedHostFromSocket(socket6FD_, false) : "";
}
uint16_t GCDAsyncSocket::connectedPort4() { return socket4FD_ != -1 ? connectedPortFromSocket(socket4FD_, true) : 0; }
uint16_t GCDAsyncSocket::connectedPort6() { return socket6FD_ != -1 ? connectedPortFromSocket(socket6FD_, false) : 0; }
std::string GCDAsyncSocket::localHost4() { return socket4FD_ != -1 ? localHostFromSocket(socket4FD_, true) : ""; }
std::string GCDAsyncSocket::localHost6() { return socket6FD_ != -1 ? localHostFromSocket(socket6FD_, false) : ""; }
uint16_t GCDAsyncSocket::localPort4() { return socket4FD_ != -1 ? localPortFromSocket(socket4FD_, true) : 0; }
uint16_t GCDAsyncSocket::localPort6() { return socket6FD_ != -1 ? localPortFromSocket(socket6FD_, false) : 0; }

std::optional<hv::Data> GCDAsyncSocket::addressOf(int fd, bool peer) const {
  // Addresses cached at accept time are returned first, before the descriptor is even checked.
  if (const std::optional<hv::Data>& known = peer ? acceptedPeer_ : acceptedLocal_) return known;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (fd < 0) return std::nullopt;
  // getpeername gives the remote end and getsockname the local one.
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (got != 0) return std::nullopt;
  return sockaddrData(&sa, len);
}

std::string GCDAsyncSocket::connectedHostFromSocket(int fd, bool v4) {
  const std::optional<hv::Data> address = addressOf(fd, true);
  // An address too short for its family gives "" instead of reading past its end.
  if (!holdsFamily(address, v4)) return "";
  return v4 ? hostFromSockaddr4(address->data()) : hostFromSockaddr6(address->data());
}

uint16_t GCDAsyncSocket::connectedPortFromSocket(int fd, bool v4) {
  const std::optional<hv::Data> address = addressOf(fd, true);
  if (!holdsFamily(address, v4)) return 0;
  return v4 ? portFromSockaddr4(address->data()) : portFromSockaddr6(address->data());
}

std::string GCDAsyncSocket::localHostFromSocket(int fd, bool v4) {
  const std::optional<hv::Data> address = addressOf(fd, false);
  if (!holdsFamily(address, v4)) return "";
  return v4 ? hostFromSockaddr4(address->data()) : hostFromSockaddr6(address->data());
}

uint16_t GCDAsyncSocket::localPortFromSocket(int fd, bool v4) {
  const std::optional<hv::Data> address = addressOf(fd, false);
  if (!holdsFamily(address, v4)) return 0;
  return v4 ? portFromSockaddr4(address->data()) : portFromSockaddr6(address->data());
}

std::optional<hv::Data> GCDAsyncSocket::connectedAddress() {
  std::optional<hv::Data> result;
  onSocketQueueSync([&] {
    const int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
    if (fd != -1) result = addressOf(fd, true);
  });
  return result;
}

std::optional<hv::Data> GCDAsyncSocket::localAddress() {
  std::optional<hv::Data> result;
  onSocketQueueSync([&] {
    const int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
    if (fd != -1) result = addressOf(fd, false);
  });
  return result;
}

bool GCDAsyncSocket::isIPv4() {
  bool result = false;
  onSocketQueueSync([&] { result = socket4FD_ != -1; });
  return result;
}

bool GCDAsyncSocket::isIPv6() {
  bool result = false;
  onSocketQueueSync([&] { result = socket6FD_ != -1; });
  return result;
}

bool GCDAsyncSocket::isSecure() {
  bool result = false;
  onSocketQueueSync([&] { result = (flags_ & kSocketSecure) != 0; });
  return result;
}

int GCDAsyncSocket::socketFD() {
  // Off the socket queue the descriptor is not handed out, and -1 is returned.
  if (!isOnSocketQueue()) return -1;
  return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}
int GCDAsyncSocket::socket4FD() { return isOnSocketQueue() ? socket4FD_ : -1; }
int GCDAsyncSocket::socket6FD() { return isOnSocketQueue() ? socket6FD_ : -1; }
// The same rule holds for the TLS context, which is null off the socket queue.
ssl_st* GCDAsyncSocket::sslContext() { return isOnSocketQueue() ? sslContext_ : nullptr; }

// ---------------------------------------------------------------------------
// Addresses

std::string GCDAsyncSocket::hostFromSockaddr4(const void* p) {
  sockaddr_in sa;
  // memcpy is used because the stored bytes may not be aligned for sockaddr_in.
  std::memcpy(&sa, p, sizeof sa);
  char buf[INET_ADDRSTRLEN];
  // Empty when inet_ntop fails.
  if (!::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf)) return "";
  return buf;
}

std::string GCDAsyncSocket::hostFromSockaddr6(const void* p) {
  sockaddr_in6 sa;
  std::memcpy(&sa, p, sizeof sa);
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &sa.sin6_addr, buf, sizeof buf)) return "";
  return buf;
}

uint16_t GCDAsyncSocket::portFromSockaddr4(const void* p) {
  sockaddr_in sa;
  std::memcpy(&sa, p, sizeof sa);
  // Converts from network to host byte order: bytes 0x1F 0x90 give port 8080.
  return ntohs(sa.sin_port);
}

uint16_t GCDAsyncSocket::portFromSockaddr6(const void* p) {
  sockaddr_in6 sa;
  std::memcpy(&sa, p, sizeof sa);
  return ntohs(sa.sin6_port);
}

bool GCDAsyncSocket::getHost(std::string* hostPtr, uint16_t* portPtr, const hv::Data& address) {
  // At least a sockaddr_in's size is needed just to read the family; IPv6 also needs a full
  // sockaddr_in6.
  if (address.size() >= sizeof(sockaddr_in)) {
    sa_family_t family;
    // The family is read at its offset in the generic sockaddr layout, which both family-specific
    // structures share.
    std::memcpy(&family, address.data() + offsetof(sockaddr, sa_family), sizeof family);
    if (family == AF_INET) {
      if (hostPtr) *hostPtr = hostFromSockaddr4(address.data());
      if (portPtr) *portPtr = portFromSockaddr4(address.data());
      return true;
    }
    if (family == AF_INET6 && address.size() >= sizeof(sockaddr_in6)) {
      if (hostPtr) *hostPtr = hostFromSockaddr6(address.data());
      if (portPtr) *portPtr = portFromSockaddr6(address.data());
      return true;
    }
  }
  return false;
}

std::string GCDAsyncSocket::hostFromAddress(const hv::Data& address) {
  std::string host;
  // Unknown or short addresses give "" here and 0 from portFromAddress.
  return getHost(&host, nullptr, address) ? host : std::string();
}

uint16_t GCDAsyncSocket::portFromAddress(const hv::Data& address) {
  uint16_t port = 0;
  return getHost(nullptr, &port, address) ? port : 0;
}

const hv::Data& GCDAsyncSocket::CRLFData() {
  static const hv::Data& d = *new hv::Data{'\r', '\n'};  // outlives queue threads at exit
  return d;
}
const hv::Data& GCDAsyncSocket::CRData() {
  static const hv::Data& d = *new hv::Data{'\r'};  // outlives queue threads at exit
  return d;
}
const hv::Data& GCDAsyncSocket::LFData() {
  static const hv::Data& d = *new hv::Data{'\n'};  // outlives queue threads at exit
  return d;
}
const hv::Data& GCDAsyncSocket::ZeroData() {
  static const hv::Data& d = *new hv::Data{0};  // outlives queue threads at exit
  return d;
}

// ---------------------------------------------------------------------------
// Errors

hv::Error GCDAsyncSocket::badConfigError(const std::string& msg) {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketBadConfigError, msg};
}
hv::Error GCDAsyncSocket::badParamError(const std::string& msg) {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketBadParamError, msg};
}
hv::Error GCDAsyncSocket::gaiError(int gaiCode) {
  // The description is gai_strerror's text for the getaddrinfo code.
  return {GCDAsyncSocketNetDBErrorDomain, gaiCode, ::gai_strerror(gaiCode)};
}
hv::Error GCDAsyncSocket::errnoErrorWithReason(const std::string& reason) {
  // errno is read first, before building strings can change it. For example, a bind on a taken
  // port on Linux gives "Address already in use (Error in bind() function)".
  int code = errno;
  // The description is the system's text; the reason tells which call failed.
  return {GCDAsyncSocketPOSIXErrorDomain, code, std::string(std::strerror(code)) + " (" + reason + ")"};
}
hv::Error GCDAsyncSocket::errnoError() {
  int code = errno;
  return {GCDAsyncSocketPOSIXErrorDomain, code, std::strerror(code)};
}
hv::Error GCDAsyncSocket::sslError(long status) {
  // The status number appears both as the code and in the text.
  return {GCDAsyncSocketSSLErrorDomain, status,
          "TLS error " + std::to_string(status) + " (Error code definition can be found in Apple's SecureTransport.h)"};
}

// Every key asked for is one of the five loaded in socketErrorTexts.
std::string GCDAsyncSocket::errorText(std::string_view key) const { return errorTexts_->find(key)->second; }

hv::Error GCDAsyncSocket::connectTimeoutError() const {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketConnectTimeoutError, errorText("GCDAsyncSocketConnectTimeoutError")};
}
hv::Error GCDAsyncSocket::readMaxedOutError() const {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketReadMaxedOutError, errorText("GCDAsyncSocketReadMaxedOutError")};
}
hv::Error GCDAsyncSocket::readTimeoutError() const {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketReadTimeoutError, errorText("GCDAsyncSocketReadTimeoutError")};
}
hv::Error GCDAsyncSocket::writeTimeoutError() const {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketWriteTimeoutError, errorText("GCDAsyncSocketWriteTimeoutError")};
}
hv::Error GCDAsyncSocket::connectionClosedError() const {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketClosedError, errorText("GCDAsyncSocketClosedError")};
}
hv::Error GCDAsyncSocket::otherError(const std::string& msg) {
  return {GCDAsyncSocketErrorDomain, GCDAsyncSocketOtherError, msg};
}
