/*
 * Runs a WebSocket server on an IPv4 address. A listening socket watched on the shared network
 * thread hands each accepted descriptor to the server's serial work queue, optionally after a TLS
 * handshake. There the descriptor becomes a connection in its HTTP phase. The work queue reads a
 * bounded request head. It refuses requests that are not upgrades, that carry a browser Origin, or
 * that the delegate turns down, each with a short reply. Otherwise it hands the connection's
 * streams to a new PSWebSocket. The server then acts as the delegate of every such socket and
 * relays the socket's events to its own delegate's queue in batches. The connection sets,
 * webSockets_ and running_ are changed from tasks on the work queue. The listener state and the
 * pending socket events each have their own mutex, because the network thread and the delegate's
 * queue reach them.
 */
#include "servers/WebSocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <stdexcept>
#include <utility>

#include "hv/crypto.h"
#include "hv/descriptor_limit.h"
#include "hv/strings.h"
#include "servers/HTTPLogging.h"
#include "servers/WebSocketNetworkThread.h"
#include "servers/WebSocketTLS.h"

namespace {

constexpr size_t kHeadReadChunk = 4096;

hv::Error posixError(int code) { return hv::Error{"NSPOSIXErrorDomain", code, std::strerror(code)}; }

// Formats 16 random bytes as 32 uppercase hex digits, with dashes before bytes 4, 6, 8 and 10,
// which gives 8-4-4-4-12 groups. It returns an empty string when randomBytes yields nothing.
std::string uniqueIdentifier() {
  auto bytes = hv::crypto::randomBytes(16);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; bytes && i < bytes->size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // The high nibble goes first: byte 0xA7 gives "A7".
    out += digits[(*bytes)[i] >> 4];
    out += digits[(*bytes)[i] & 15];
  }
  return out;
}

}  // namespace

// The listening socket, shared with the accept handler on the network thread; the lock
// keeps a close from racing an accept on a reused descriptor.
struct PSWebSocketServer::ListenState {
  std::mutex mutex;
  int fd = -1;
  hv::RunLoop::WatchId watch = 0;
  hv::RunLoop* loop = nullptr;
  // Each accepted descriptor whose task has not finished counts once here. The armListening loop
  // raises the count and the AcceptTicket destructor lowers it.
  size_t beingAccepted = 0;       // tickets out (see AcceptTicket)
  bool pausedForBacklog = false;  // not watched until the work queue catches up

  // Once this returns nothing listens any more. A poll under way on the network thread
  // holds the socket until it returns, so the descriptor is closed there, between polls.
  void close() {
    int listening = -1;
    {
      std::lock_guard lock(mutex);
      if (watch != 0 && loop) loop->unwatchFd(watch);
      watch = 0;
      // The descriptor is taken under the lock, so an accept handler that runs afterwards finds fd
      // < 0 and stops. A second close finds -1 and returns at once.
      listening = std::exchange(fd, -1);
    }
    if (listening < 0) return;
    // With no loop, or when already on the network thread, no poll can be holding the descriptor,
    // so it is closed at once.
    if (!loop || loop->isCurrent()) {
      ::close(listening);
      return;
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    loop->post([listening, closed] {
      ::close(listening);
      closed->set_value();
    });
    // Blocks the caller until the network thread has run the close, so the descriptor is really
    // closed on return.
    done.wait();
  }
};

// Held by an accepted descriptor's task until the work queue has taken the connection in
// or let it go; the last of a full set lets a paused listener accept again.
class PSWebSocketServer::AcceptTicket {
 public:
  AcceptTicket(std::weak_ptr<ListenState> state, std::weak_ptr<PSWebSocketServer> server)
      : state_(std::move(state)), server_(std::move(server)) {}
  AcceptTicket(const AcceptTicket&) = delete;
  AcceptTicket& operator=(const AcceptTicket&) = delete;
  // The server may already be gone while the listener lives on; the server is held weakly so that
  // rearming can still pass it along.
  ~AcceptTicket() {
    auto state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    --state->beingAccepted;
    // A backlog pause ends only once the count has fallen to half the limit or below, not at the
    // first free place. This keeps the listener from switching on and off with every finished
    // task.
    if (!state->pausedForBacklog || state->beingAccepted > kMaxConnectionsBeingAccepted / 2) return;
    state->pausedForBacklog = false;
    // The listener is rearmed only if it is still open and unwatched.
    if (state->fd >= 0 && state->watch == 0) armListening(state, server_);
  }

 private:
  std::weak_ptr<ListenState> state_;
  std::weak_ptr<PSWebSocketServer> server_;
};

// Watches the listening socket on the network thread; each accepted descriptor goes to
// the work queue, at most kMaxConnectionsBeingAccepted at once. Called with the state locked.
void PSWebSocketServer::armListening(const std::shared_ptr<ListenState>& state, std::weak_ptr<PSWebSocketServer> weak) {
  std::weak_ptr<ListenState> weakState = state;
  // The handler runs on the network thread each time the listening socket becomes readable.
  state->watch = state->loop->watchFd(state->fd, hv::FdReadable, [weak, weakState](unsigned) {
    auto listenState = weakState.lock();
    if (!listenState) return;
    // Let go of after the lock: the last reference's destructor closes the listener.
    auto server = weak.lock();
    std::lock_guard lock(listenState->mutex);
    if (listenState->fd < 0) return;
    auto pause = [&] {
      listenState->loop->unwatchFd(listenState->watch);
      listenState->watch = 0;
    };
    // It accepts as many queued peers as the limit allows in one readiness event. Reaching the
    // limit falls through to the backlog pause below.
    while (listenState->beingAccepted < kMaxConnectionsBeingAccepted) {
      int client = -1;
      if (hv::descriptorsAreShort())
        errno = EMFILE;  // the rest of the program keeps its reserve: as if out of descriptors
      else
        client = ::accept4(listenState->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        // EAGAIN, meaning the backlog is empty, just ends this round with the watch left in place.
        // Shortages of descriptors or memory pause the watch and retry after 0.1 s.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the socket stays readable, so pause instead of spinning.
          pause();
          listenState->loop->scheduleTimer(0.1, false, [weak, weakState](hv::Timer&) {
            auto again = weakState.lock();
            if (!again) return;
            std::lock_guard relock(again->mutex);
            // The retry rearms only if the listener is still open and unwatched and not paused for
            // backlog. A backlog pause is lifted by the tickets instead.
            if (again->fd >= 0 && again->watch == 0 && !again->pausedForBacklog) armListening(again, weak);
          });
        }
        return;
      }
      // With the server gone nothing could take the peer in, so its descriptor is closed and the
      // loop keeps draining the backlog.
      if (!server) {
        ::close(client);
        continue;
      }
      // Counted before the task is queued; the ticket's destructor takes it back off.
      ++listenState->beingAccepted;
      // The task holds the only reference: a ticket let go of here would take the lock again.
      server->executeWork([server, client, ticket = std::make_shared<AcceptTicket>(weakState, weak)] {
        server->accept(client, ticket);
      });
    }
    // The work queue is behind: newer peers wait in the backlog until it catches up.
    pause();
    listenState->pausedForBacklog = true;
  });
}

PSWebSocketServerConnection::PSWebSocketServerConnection() : identifier(uniqueIdentifier()) {}

// ---- Creation ---------------------------------------------------------------------------------

std::shared_ptr<PSWebSocketServer> PSWebSocketServer::serverWithHost(const std::optional<std::string>& host,
                                                                     unsigned port) {
  return serverWithHost(host, port, std::nullopt);
}

std::shared_ptr<PSWebSocketServer> PSWebSocketServer::serverWithHost(
    const std::optional<std::string>& host, unsigned port, std::optional<std::vector<hv::Data>> SSLCertificates) {
  // The server is always owned by a shared_ptr, because start, stop and every handler call
  // shared_from_this.
  return std::shared_ptr<PSWebSocketServer>(new PSWebSocketServer(host, port, std::move(SSLCertificates)));
}

PSWebSocketServer::PSWebSocketServer(const std::optional<std::string>& host, unsigned port,
                                     std::optional<std::vector<hv::Data>> certificates)
    : PSWebSocketQueues(""),
      SSLCertificates_(std::move(certificates)),
      refusedPeers_("WebSocket peers refused", [](const std::string& line) { HTTPLogWarn("{}", line); }) {
  // Port 0 passes the check: the kernel then picks a port, and port() reports that port once
  // connect has run.
  if (port > 65535) throw std::invalid_argument("Invalid parameter not satisfying: port");
  // The server is secure whenever certificates are given, even an empty list. connect then fails
  // if no TLS context can be built from them.
  secure_ = SSLCertificates_.has_value();
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<uint16_t>(port));
  // The server is for applications on this machine: "any" means loopback.
  if (!host || *host == "0.0.0.0") {
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (::inet_pton(AF_INET, host->c_str(), &addr_.sin_addr) != 1) {
    throw PSWebSocketException("Invalid host", "Could not formulate internet address from host: " + *host);
  }
}

PSWebSocketServer::~PSWebSocketServer() {
  // Nothing of ours is queued any more (every task holds us): the listening socket is the
  // one thing to let go of.
  if (listen_) listen_->close();
}

// The port that getsockname reported at the last successful connect. It is atomic, so it can be
// read from any thread.
unsigned PSWebSocketServer::port() const { return boundPort_.load(); }

// The new length is set on the work queue and applies to sockets created after it.
void PSWebSocketServer::setMaxMessageLength(size_t length) {
  auto self = shared_from_this();
  executeWork([self, length] { self->maxMessageLength_ = length; });
}

size_t PSWebSocketServer::pendingConnectionCount() {
  size_t count = 0;
  // Blocks the caller until the work queue reaches this task, so the count is read where the set
  // is changed.
  executeWorkAndWait([&] { count = connections_.size(); });
  return count;
}

size_t PSWebSocketServer::webSocketCount() {
  size_t count = 0;
  executeWorkAndWait([&] { count = webSockets_.size(); });
  return count;
}

// ---- Start and stop --------------------------------------------------------------------------

void PSWebSocketServer::start() {
  auto self = shared_from_this();
  executeWork([self] { self->connect(false); });
}

void PSWebSocketServer::stop() {
  auto self = shared_from_this();
  executeWork([self] { self->disconnectGracefully(false); });
}

void PSWebSocketServer::connect(bool silent) {
  // Starting while already running does nothing.
  if (running_) return;
  // Failures are always logged. The delegate hears of them on its own queue unless the start is
  // silent.
  auto fail = [&](int code) {
    hv::Error error = posixError(code);
    HTTPLogError("WebSocket server could not listen: {}", error.description);
    if (silent) return;
    auto self = shared_from_this();
    executeDelegate([self, error] {
      if (auto delegate = self->delegate()) delegate->serverDidFailWithError(*self, error);
    });
  };
  // The TLS context is built once and reused by later restarts.
  if (secure_ && !tlsContext_) {
    tlsContext_ = pstls::serverContext(*SSLCertificates_);
    // Serving plain text while calling itself secure is never an option.
    if (!tlsContext_) return fail(EINVAL);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(fd, 256) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // This matters when port 0 was asked for: the port the kernel chose is published here.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) boundPort_ = ntohs(bound.sin_port);

  auto state = std::make_shared<ListenState>();
  state->fd = fd;
  // Blocks until the network thread has published its loop.
  state->loop = &PSWebSocketNetworkThread::sharedNetworkThread().runLoop();
  {
    std::lock_guard lock(state->mutex);
    armListening(state, weak_from_this());
  }
  listen_ = state;
  // Accept tasks run later on this same serial queue, so every one of them sees running_ already
  // true.
  running_ = true;
  if (!silent) {
    auto self = shared_from_this();
    executeDelegate([self] {
      if (auto delegate = self->delegate()) delegate->serverDidStart(*self);
    });
  }
}

void PSWebSocketServer::disconnectGracefully(bool silent) {
  if (!running_) return;
  auto connections = connections_;
  // Connections still in their HTTP phase get a 500 "Service Going Away" reply. The sets are
  // copied because the calls below change them.
  for (const auto& connection : connections) disconnectConnectionGracefully(connection, 500, "Service Going Away", {});
  auto sockets = webSockets_;
  for (const auto& socket : sockets) socket->close();
  // This pushes the queued replies out before the listener goes.
  pumpOutput();
  auto self = shared_from_this();
  // The listener is closed in a later task, after the work already queued. running_ turns false at
  // once, so accept and adoptConnection refuse whatever arrives in between.
  executeWork([self, silent] { self->disconnect(silent); });
  running_ = false;
}

void PSWebSocketServer::disconnect(bool silent) {
  if (listen_) {
    // The close blocks until the network thread has closed the descriptor.
    listen_->close();
    listen_.reset();
  }
  running_ = false;
  if (!silent) {
    auto self = shared_from_this();
    executeDelegate([self] {
      if (auto delegate = self->delegate()) delegate->serverDidStop(*self);
    });
  }
}

// ---- Connections in their HTTP phase ------------------------------------------------------------

void PSWebSocketServer::setReservedPeer(std::function<bool(const PeerAddress&)> isReserved) {
  auto self = shared_from_this();
  // The predicate is stored on the work queue, where makeRoomForConnection reads it.
  executeWork([self, isReserved = std::move(isReserved)] { self->isReservedPeer_ = isReserved; });
}

std::optional<std::pair<std::string, uint16_t>> PSWebSocketServer::numericEndpoint(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
    return std::make_pair(std::string(text), ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
    return std::make_pair(std::string(text), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

bool PSWebSocketServer::makeRoomForConnection() {
  // Below the limit nothing needs to give way.
  if (connections_.size() < kMaxPendingConnections) return true;
  // At the limit, the oldest (lowest acceptOrder) connection that is still reading its head and
  // not reserved is evicted. Each pass that finds a reserved peer marks it and looks again, so the
  // loop ends after at most one pass per connection.
  for (;;) {
    std::shared_ptr<PSWebSocketServerConnection> oldest;
    for (const auto& connection : connections_)
      if (connection->readyState < 2 && !connection->reserved &&
          (!oldest || connection->acceptOrder < oldest->acceptOrder))
        oldest = connection;
    if (!oldest) {
      // Every place holds a refused peer waiting for its reply to go out: the oldest of
      // them gives way, so a flood of refused requests cannot shut the server.
      for (const auto& connection : connections_)
        if (connection->readyState == 2 && !connection->reserved &&
            (!oldest || connection->acceptOrder < oldest->acceptOrder))
          oldest = connection;
      // Only reserved connections are left, so the new peer is refused.
      if (!oldest) return false;
      disconnectConnection(oldest);
      return true;
    }
    // The reserved peer is asked about once, when its place is wanted.
    if (isReservedPeer_ && !oldest->peerChecked) {
      oldest->peerChecked = true;
      sockaddr_storage peer{}, local{};
      socklen_t peerLength = sizeof peer, localLength = sizeof local;
      // Without a native descriptor, or when an address lookup fails, the peer counts as not
      // reserved and is evicted.
      const int fd = oldest->inputStream->nativeSocketHandle();
      if (fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        auto from = numericEndpoint(peer);
        auto to = numericEndpoint(local);
        if (from && to && isReservedPeer_(PeerAddress{from->first, from->second, to->first, to->second})) {
          oldest->reserved = true;
          continue;
        }
      }
    }
    disconnectConnection(oldest);
    return true;
  }
}

void PSWebSocketServer::accept(int fd, const std::shared_ptr<AcceptTicket>& ticket) {
  // The server stopped between the accept and this task.
  if (!running_) {
    ::close(fd);
    return;
  }
  // Plain connections are taken in directly. The ticket is released when this task ends.
  if (!secure_) return adoptConnection(fd, nullptr);
  // A secure server speaks TLS from the first byte: the handshake runs on the network
  // thread, bounded like a head, before the connection's streams open.
  ssl_st* session = pstls::newServerSession(tlsContext_.get(), fd);
  if (!session) {
    ::close(fd);
    return;
  }
  std::weak_ptr<PSWebSocketServer> weak = shared_from_this();
  // The handshake is bounded by the same time limit as reading a head.
  pstls::handshake(
      session, fd, PSWebSocketNetworkThread::sharedNetworkThread().runLoop(), kHeadTimeoutSeconds,
      [weak, fd, ticket](ssl_st* established, std::optional<hv::Error> error) {
        auto server = weak.lock();
        if (!server || !established) {
          // A failed handshake is logged only when refusedPeers_ admits it, or when the server is
          // gone. In every case the session and the descriptor are let go.
          if (error && (!server || server->refusedPeers_.admit()))
            HTTPLogWarn("WebSocket TLS handshake failed: {}", error->description);
          pstls::freeSession(established);
          ::close(fd);
          return;
        }
        // The ticket is held until the connection is taken in.
        server->executeWork([server, fd, established, ticket] { server->adoptConnection(fd, established); });
      });
}

void PSWebSocketServer::adoptConnection(int fd, ssl_st* session) {
  // The server's state is checked again, because it may have stopped during a TLS handshake.
  // freeSession receives nullptr for a plain connection.
  if (!running_ || !makeRoomForConnection()) {
    pstls::freeSession(session);
    ::close(fd);
    return;
  }
  auto [input, output] = PSWebSocketStream::pairWithSocket(fd, session);
  if (!input || !output) return;
  auto connection = std::make_shared<PSWebSocketServerConnection>();
  // The number rises with each connection, which gives makeRoomForConnection its eviction order.
  connection->acceptOrder = ++acceptCount_;
  connection->inputStream = input;
  connection->outputStream = output;
  // The streams get their delegate and run loop before they open, so no open event is missed.
  attachConnection(connection);
  input->open();
  output->open();
  // A peer that never finishes its head does not keep a place for ever.
  std::weak_ptr<PSWebSocketServer> weak = shared_from_this();
  std::weak_ptr<PSWebSocketServerConnection> weakConnection = connection;
  // After kHeadTimeoutSeconds a connection that is still open and has not been refused is dropped.
  // A refusing connection is left to its own linger timer.
  workQueue_->asyncAfter(kHeadTimeoutSeconds, [weak, weakConnection] {
    auto server = weak.lock();
    auto pending = weakConnection.lock();
    // The weak references let the timer lapse quietly when the server or the connection has gone
    // first.
    if (server && pending && pending->readyState < 2 && server->connections_.count(pending))
      server->disconnectConnection(pending);
  });
}

void PSWebSocketServer::attachConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection) {
  if (connections_.count(connection)) return;
  connections_.insert(connection);
  // The set owns the connection. The map, keyed by stream, lets a stream event find the connection
  // without owning it.
  connectionsByStreams_[connection->inputStream.get()] = connection;
  connectionsByStreams_[connection->outputStream.get()] = connection;
  auto self = std::static_pointer_cast<PSWebSocketStreamDelegate>(shared_from_this());
  connection->inputStream->setDelegate(self);
  connection->outputStream->setDelegate(self);
  // The streams live on the network thread, and streamHandleEvent carries their events over to the
  // work queue.
  hv::RunLoop& loop = PSWebSocketNetworkThread::sharedNetworkThread().runLoop();
  connection->inputStream->scheduleInRunLoop(loop);
  connection->outputStream->scheduleInRunLoop(loop);
}

// Used both when closing a connection and when handing its still-open streams over to a
// PSWebSocket.
void PSWebSocketServer::detatchConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection) {
  connections_.erase(connection);
  connectionsByStreams_.erase(connection->inputStream.get());
  connectionsByStreams_.erase(connection->outputStream.get());
  connection->inputStream->unschedule();
  connection->outputStream->unschedule();
  connection->inputStream->setDelegate({});
  connection->outputStream->setDelegate({});
}

void PSWebSocketServer::streamHandleEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event) {
  auto self = shared_from_this();
  // This runs on the network thread; the work itself runs on the work queue, where the connection
  // state lives.
  executeWork([self, stream, event] { self->handleStreamEvent(stream, event); });
}

void PSWebSocketServer::handleStreamEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event) {
  if (!stream->hasDelegate(this)) {
    // The stream belongs to an accepted socket by now.
    if (auto owner = stream->delegate()) owner->streamHandleEvent(stream, event);
    return;
  }
  auto found = connectionsByStreams_.find(stream.get());
  if (found == connectionsByStreams_.end()) return;
  auto connection = found->second.lock();
  if (!connection) return;
  // Each stream reports its opening once. Nothing else is handled until both streams have opened.
  if (event == PSStreamEventOpenCompleted) {
    if (stream == connection->inputStream) connection->inputStreamOpenCompleted = true;
    if (stream == connection->outputStream) connection->outputStreamOpenCompleted = true;
  }
  if (!connection->inputStreamOpenCompleted || !connection->outputStreamOpenCompleted) return;
  switch (event) {
    case PSStreamEventOpenCompleted:
      // Only a connection that has just opened moves to 1; a refusal already under way keeps its
      // state.
      if (connection->readyState == 0) connection->readyState = 1;
      // The pumps sweep every connection, not only the one this event came from.
      pumpInput();
      pumpOutput();
      break;
    case PSStreamEventHasBytesAvailable: pumpInput(); break;
    case PSStreamEventHasSpaceAvailable: pumpOutput(); break;
    case PSStreamEventErrorOccurred:
    case PSStreamEventEndEncountered: disconnectConnection(connection); break;
  }
}

void PSWebSocketServer::pumpInput() {
  // The set is copied because readHead may detach or drop connections while the loop runs.
  auto connections = connections_;
  for (const auto& connection : connections) {
    if (connection->readyState != 1 || !connection->inputStream->hasBytesAvailable()) continue;
    readHead(connection);
  }
}

void PSWebSocketServer::readHead(const std::shared_ptr<PSWebSocketServerConnection>& connection) {
  auto& buffer = connection->inputBuffer;
  uint8_t chunk[kHeadReadChunk];
  long count = 0;
  // Reading goes on while each read fills a whole chunk and more input waits, and stops once
  // kMaxHeadLength bytes are buffered.
  do {
    count = connection->inputStream->read(chunk, sizeof chunk);
    if (count == -1) {
      disconnectConnection(connection);
      return;
    }
    if (count > 0) buffer.appendBytes(chunk, static_cast<size_t>(count));
  } while (count == static_cast<long>(kHeadReadChunk) && connection->inputStream->hasBytesAvailable() &&
           buffer.bytesAvailable() < kMaxHeadLength);

  const size_t available = buffer.bytesAvailable();
  // Five bytes are the least that can hold a character and the blank line.
  if (available < 5) return;
  // Only the first kMaxHeadLength bytes are searched. A longer head is never found, and the
  // connection is dropped once that much has arrived.
  const size_t headEnd = pshttp::findHeadEnd(buffer.bytes(), std::min(available, kMaxHeadLength));
  if (headEnd == std::string::npos) {
    if (available >= kMaxHeadLength) disconnectConnection(connection);
    return;
  }
  auto request = pshttp::parseRequestHead(std::string_view(reinterpret_cast<const char*>(buffer.bytes()), headEnd));
  if (!request) {
    disconnectConnection(connection);
    return;
  }
  buffer.setOffset(buffer.offset() + static_cast<int64_t>(headEnd));
  // A client has to wait for the 101 before it sends frames. Any bytes after the head drop the
  // connection.
  if (buffer.hasBytesAvailable()) {
    disconnectConnection(connection);
    return;
  }

  if (!PSWebSocket::isWebSocketRequest(*request)) {
    // Any other HTTP request gets a 501 with this reason phrase.
    disconnectConnectionGracefully(connection, 501, "WebSockets only, please", {});
    return;
  }
  // Pages in a browser may reach a loopback port too; only applications may talk here.
  if (request->valueForHTTPHeaderField("Origin")) {
    if (refusedPeers_.admit()) HTTPLogWarn("WebSocket upgrade with a browser Origin refused");
    // With no description the reply reads "403 Forbidden".
    disconnectConnectionGracefully(connection, 403, std::nullopt, {});
    return;
  }
  PSHTTPURLResponse response;
  if (!askDelegateShouldAcceptConnection(connection, *request, &response)) {
    // A refusal from the delegate uses the delegate's status when one was set, and 403 otherwise.
    // The delegate's headers are sent too, apart from Connection and Content-Length.
    const int status = response.statusCode > 0 ? response.statusCode : 403;
    disconnectConnectionGracefully(connection, status, std::nullopt, response.headerFields);
    return;
  }

  // Detaching first makes later stream events reach the socket. The socket takes the current
  // length limit and becomes attached before it opens.
  detatchConnection(connection);
  auto socket = PSWebSocket::serverSocketWithRequest(*request, connection->inputStream, connection->outputStream);
  socket->setMaxMessageLength(maxMessageLength_);
  attachWebSocket(socket);
  socket->open();
}

bool PSWebSocketServer::askDelegateShouldAcceptConnection(
    const std::shared_ptr<PSWebSocketServerConnection>& connection, const PSWebSocketRequest& request,
    PSHTTPURLResponse* response) {
  auto delegate = this->delegate();
  // Without a delegate every upgrade is accepted.
  if (!delegate) return true;

  std::optional<hv::Data> address;
  const int fd = connection->inputStream->nativeSocketHandle();
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&storage);
    // The peer address is passed on as the raw sockaddr bytes, as long as getpeername reported
    // them.
    address = hv::Data(bytes, bytes + length);
  }

  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool accept = true;
    PSHTTPURLResponse response;
  };
  auto answer = std::make_shared<Answer>();
  auto self = shared_from_this();
  // The long form is asked first. When it gives no answer, the short form is asked. When neither
  // answers, the upgrade is accepted.
  auto ask = [self, answer, request, address] {
    bool accept = true;
    PSHTTPURLResponse reply;
    if (auto delegate = self->delegate()) {
      if (auto longForm = delegate->serverAcceptWebSocketWithRequest(*self, request, address, nullptr, &reply))
        accept = *longForm;
      else if (auto shortForm = delegate->serverAcceptWebSocketWithRequest(*self, request))
        accept = *shortForm;
    }
    std::lock_guard lock(answer->mutex);
    answer->accept = accept;
    answer->response = std::move(reply);
    answer->done = true;
    answer->cv.notify_all();
  };
  auto queue = delegateQueue();
  if (!queue) queue = hv::DispatchQueue::main();
  // The question is asked directly on the delegate's own queue, or when that queue is the work
  // queue. Waiting on a queue from within itself would never end.
  if (queue->isCurrent() || queue == workQueue_) {
    ask();
  } else {
    // The answer is held by a shared_ptr, so a reply that arrives after the timeout still has
    // somewhere to write.
    queue->async(ask);
    std::unique_lock lock(answer->mutex);
    // The delegate's thread may be stuck: refuse rather than hang every connection.
    if (!answer->cv.wait_for(lock, std::chrono::duration<double>(kAcceptQuestionTimeoutSeconds),
                             [&] { return answer->done; })) {
      HTTPLogWarn("WebSocket upgrade refused: no answer from the delegate");
      return false;
    }
  }
  std::lock_guard lock(answer->mutex);
  *response = answer->response;
  return answer->accept;
}

void PSWebSocketServer::pumpOutput() {
  auto connections = connections_;
  for (const auto& connection : connections) {
    // Connections that are open or refusing are written. Connections that have not opened or are
    // closed are skipped.
    if (connection->readyState != 1 && connection->readyState != 2) continue;
    auto& buffer = connection->outputBuffer;
    bool failed = false;
    while (connection->outputStream->hasSpaceAvailable() && buffer.hasBytesAvailable()) {
      const long written = connection->outputStream->write(buffer.bytes(), buffer.bytesAvailable());
      // A write error drops the connection. A write of zero bytes stops for now and waits for the
      // next space event.
      if (written < 0) {
        failed = true;
        break;
      }
      if (written == 0) break;
      buffer.setOffset(buffer.offset() + written);
    }
    if (failed) {
      disconnectConnection(connection);
      continue;
    }
    buffer.compact();
    // A refusing connection closes as soon as its reply has gone out in full.
    if (connection->readyState == 2 && !buffer.hasBytesAvailable()) disconnectConnection(connection);
  }
}

void PSWebSocketServer::disconnectConnectionGracefully(const std::shared_ptr<PSWebSocketServerConnection>& connection,
                                                       int statusCode, const std::optional<std::string>& description,
                                                       const PSHTTPHeaderFields& headers) {
  // A connection is refused at most once; closed and refusing connections are left alone.
  if (connection->readyState >= 2) return;
  connection->readyState = 2;
  const std::string reason = description ? *description : pshttp::reasonPhrase(statusCode);
  PSHTTPHeaderFields fields;
  for (const auto& field : headers) {
    // The caller's Connection and Content-Length fields are replaced. Status 403 with no
    // description and no headers gives "HTTP/1.1 403 Forbidden\r\nConnection:
    // Close\r\nContent-Length: 0\r\n\r\n".
    if (hv::equalsIgnoringCase(field.first, "Connection") || hv::equalsIgnoringCase(field.first, "Content-Length"))
      continue;
    fields.push_back(field);
  }
  fields.emplace_back("Connection", "Close");
  fields.emplace_back("Content-Length", "0");
  const std::string reply = pshttp::serializeResponse(statusCode, reason, fields);
  connection->outputBuffer.appendBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  pumpOutput();
  std::weak_ptr<PSWebSocketServer> weak = shared_from_this();
  // After kRefusalLingerSeconds the connection closes whether or not its reply has gone out. The
  // task holds the connection until then.
  workQueue_->asyncAfter(kRefusalLingerSeconds, [weak, connection] {
    if (auto server = weak.lock()) server->disconnectConnection(connection);
  });
}

void PSWebSocketServer::disconnectConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection) {
  // State 3 is final, so closing twice does nothing.
  if (connection->readyState == 3) return;
  connection->readyState = 3;
  detatchConnection(connection);
  connection->inputStream->close();
  connection->outputStream->close();
}

// ---- Accepted sockets ---------------------------------------------------------------------------

void PSWebSocketServer::deliverSocketEvent(const std::shared_ptr<PSWebSocket>& webSocket, std::function<void()> event) {
  if (delegateOnSocketQueues_.load()) {
    // The socket's reports come on its own queue, apart from a failure or close, which
    // comes after the hop that detaches it: that one goes back.
    if (webSocket->workQueue()->isCurrent())
      runGuarded(event);
    else
      webSocket->workQueue()->async([event = std::move(event)] { runGuarded(event); });
    return;
  }
  // Otherwise the event joins a shared FIFO. Only the first event after the FIFO has drained
  // schedules a drain on the delegate's queue. Three events that arrive before the drain runs
  // share one task.
  bool schedule = false;
  {
    std::lock_guard lock(socketEventsMutex_);
    socketEvents_.push_back({webSocket, std::move(event)});
    schedule = !std::exchange(socketEventsScheduled_, true);
  }
  if (!schedule) return;
  auto self = shared_from_this();
  executeDelegate([self] { self->deliverSocketEvents(); });
}

void PSWebSocketServer::deliverSocketEvents() {
  // While a turn hands over several events, what the delegate sends in answer is written
  // once at the end of the turn, socket by socket: one write for a batch of echoes
  // instead of one each.
  std::vector<std::shared_ptr<PSWebSocket>> held;
  struct Release {
    std::vector<std::shared_ptr<PSWebSocket>>& sockets;
    // Runs on every way out, including the early return and an exception from a delegate, so held
    // output is always released.
    ~Release() {
      for (const auto& socket : sockets) socket->releaseOutput();
    }
  } release{held};
  for (size_t delivered = 0; delivered < kDelegateEventsPerTurn; ++delivered) {
    SocketEvent event;
    bool more;
    {
      std::lock_guard lock(socketEventsMutex_);
      if (socketEvents_.empty()) {
        // The flag is cleared under the same lock that found the FIFO empty. An event pushed
        // afterwards therefore schedules a new drain.
        socketEventsScheduled_ = false;
        return;
      }
      event = std::move(socketEvents_.front());
      socketEvents_.pop_front();
      more = !socketEvents_.empty();
    }
    // Output is held only while batching, that is when more events wait or a socket is already
    // held. A lone event still writes at once. Each socket is held once.
    if ((more || !held.empty()) && std::find(held.begin(), held.end(), event.socket) == held.end()) {
      event.socket->holdOutput();
      held.push_back(event.socket);
    }
    event.deliver();
  }
  // More are waiting: they come after what else the queue holds by now.
  auto self = shared_from_this();
  // The flag stays set, so events arriving meanwhile join the drain that is already scheduled.
  executeDelegate([self] { self->deliverSocketEvents(); });
}

void PSWebSocketServer::attachWebSocket(const std::shared_ptr<PSWebSocket>& webSocket) {
  if (webSockets_.count(webSocket)) return;
  webSockets_.insert(webSocket);
  // From here on the server is the socket's delegate. detachWebSocket clears this when the socket
  // fails or closes.
  webSocket->setDelegate(std::static_pointer_cast<PSWebSocketDelegate>(shared_from_this()));
  // The socket's reports come on its own queue: most only hand on to our delegate's queue,
  // which needs no hop through ours; those that change our state take that hop.
  webSocket->setDelegateQueue(webSocket->workQueue());
}

void PSWebSocketServer::detachWebSocket(const std::shared_ptr<PSWebSocket>& webSocket) {
  webSockets_.erase(webSocket);
  webSocket->setDelegate({});
}

void PSWebSocketServer::webSocketDidOpen(const std::shared_ptr<PSWebSocket>& webSocket) {
  auto self = shared_from_this();
  deliverSocketEvent(webSocket, [self, webSocket] {
    if (auto delegate = self->delegate()) delegate->serverWebSocketDidOpen(*self, webSocket);
  });
}

void PSWebSocketServer::webSocketDidReceiveMessage(const std::shared_ptr<PSWebSocket>& webSocket,
                                                   PSWebSocketMessage message) {
  auto self = shared_from_this();
  deliverSocketEvent(webSocket, [self, webSocket, message = std::move(message)]() mutable {
    if (auto delegate = self->delegate()) delegate->serverWebSocketDidReceiveMessage(*self, webSocket, message);
    // The message is handed back to the socket through recycleMessage once the delegate has
    // returned.
    webSocket->recycleMessage(std::move(message));
  });
}

void PSWebSocketServer::webSocketDidFailWithError(const std::shared_ptr<PSWebSocket>& webSocket,
                                                  const hv::Error& error) {
  auto self = shared_from_this();
  // The hop to the work queue is needed because detachWebSocket changes webSockets_. The report
  // follows the detach.
  executeWork([self, webSocket, error] {
    self->detachWebSocket(webSocket);
    self->deliverSocketEvent(webSocket, [self, webSocket, error] {
      if (auto delegate = self->delegate()) delegate->serverWebSocketDidFailWithError(*self, webSocket, error);
    });
  });
}

void PSWebSocketServer::webSocketDidCloseWithCode(const std::shared_ptr<PSWebSocket>& webSocket, long code,
                                                  const std::optional<std::string>& reason, bool wasClean) {
  auto self = shared_from_this();
  executeWork([self, webSocket, code, reason, wasClean] {
    self->detachWebSocket(webSocket);
    self->deliverSocketEvent(webSocket, [self, webSocket, code, reason, wasClean] {
      if (auto delegate = self->delegate())
        delegate->serverWebSocketDidCloseWithCode(*self, webSocket, code, reason, wasClean);
    });
  });
}

// In order with the socket's events on their way to our delegate.
void PSWebSocketServer::webSocketAfterReportedEvents(const std::shared_ptr<PSWebSocket>& webSocket,
                                                     std::function<void()> work) {
  // The work joins the same path as the socket's reports, so it runs after every report queued
  // before it.
  deliverSocketEvent(webSocket, std::move(work));
}

// Relayed only for a delegate that implements them.
bool PSWebSocketServer::implementsFlushReports() const {
  // The delegate is asked again on each call, so a change of delegate takes effect at once.
  auto delegate = this->delegate();
  return delegate && delegate->implementsFlushReports();
}

void PSWebSocketServer::webSocketDidFlushInput(const std::shared_ptr<PSWebSocket>& webSocket) {
  auto self = shared_from_this();
  // Flush reports travel the same path as messages, so they arrive after the messages they follow.
  deliverSocketEvent(webSocket, [self, webSocket] {
    if (auto delegate = self->delegate()) delegate->serverWebSocketDidFlushInput(*self, webSocket);
  });
}

void PSWebSocketServer::webSocketDidFlushOutput(const std::shared_ptr<PSWebSocket>& webSocket) {
  auto self = shared_from_this();
  deliverSocketEvent(webSocket, [self, webSocket] {
    if (auto delegate = self->delegate()) delegate->serverWebSocketDidFlushOutput(*self, webSocket);
  });
}
