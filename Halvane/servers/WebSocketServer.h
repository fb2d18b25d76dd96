// The local WebSocket server: one IPv4 listening socket on the shared network thread,
// reads each new connection's upgrade head itself, asks its delegate whether to accept,
// refuses with a short HTTP reply, and hands accepted connections to PSWebSocket objects
// whose events it relays to its own delegate.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/HVLogSummary.h"
#include "hv/dispatch.h"
#include "hv/error.h"
#include "servers/WebSocketBuffer.h"
#include "servers/WebSocketConnection.h"
#include "servers/WebSocketHTTP.h"
#include "servers/WebSocketQueues.h"
#include "servers/WebSocketServerDelegate.h"
#include "servers/WebSocketStream.h"
#include "servers/WebSocketTLS.h"

// One accepted TCP connection before its upgrade.
class PSWebSocketServerConnection {
 public:
  PSWebSocketServerConnection();

  bool inputStreamOpenCompleted = false;
  bool outputStreamOpenCompleted = false;
  std::string identifier;
  long readyState = 0;       // 0 connecting, 1 open, 2 closing, 3 closed
  uint64_t acceptOrder = 0;  // smaller: accepted earlier
  bool peerChecked = false;  // asked whether it is the reserved peer
  bool reserved = false;     // the reserved peer's: never evicted to make room
  std::shared_ptr<PSWebSocketStream> inputStream;
  std::shared_ptr<PSWebSocketStream> outputStream;
  PSWebSocketBuffer inputBuffer;
  PSWebSocketBuffer outputBuffer;
};

class PSWebSocketServer : public std::enable_shared_from_this<PSWebSocketServer>,
                          public PSWebSocketQueues<PSWebSocketServerDelegate>,
                          public PSWebSocketStreamDelegate,
                          public PSWebSocketDelegate {
 public:
  static constexpr unsigned kDefaultPort = 8433;
  static constexpr size_t kMaxHeadLength = 16384;
  // Connections that have not sent a complete upgrade head in this time are dropped: a
  // real client sends its head at once.
  static constexpr double kHeadTimeoutSeconds = 3;
  // Connections in their HTTP phase at once. When full, a new one takes the place of the
  // oldest one still waiting for its head, so idle peers cannot lock out a real client.
  static constexpr size_t kMaxPendingConnections = 64;
  // Connections accepted and not yet taken in by the work queue (nor through their TLS
  // handshake) at once. When the queue falls behind, the listener pauses and newer peers
  // wait in the kernel's backlog, so a flood cannot use up the program's descriptors.
  static constexpr size_t kMaxConnectionsBeingAccepted = 64;
  // The longest the server waits for its delegate's acceptance answer (then: 403).
  static constexpr double kAcceptQuestionTimeoutSeconds = 30;
  static constexpr double kRefusalLingerSeconds = 5;
  // The accepted sockets' events one turn of the delegate's queue hands over at most; the
  // rest follow in later turns, so a flood of messages cannot hold the main loop.
  static constexpr size_t kDelegateEventsPerTurn = 64;

  // Host nullopt or "0.0.0.0": loopback. Port 0: an ephemeral port (see port()).
  // An unparsable host throws PSWebSocketException "Invalid host".
  static std::shared_ptr<PSWebSocketServer> serverWithHost(const std::optional<std::string>& host,
                                                           unsigned port = kDefaultPort);
  static std::shared_ptr<PSWebSocketServer> serverWithHost(const std::optional<std::string>& host, unsigned port,
                                                           std::optional<std::vector<hv::Data>> SSLCertificates);
  ~PSWebSocketServer() override;

  void start();
  void stop();

  // The bound port once started (0 before).
  unsigned port() const;
  bool isSecure() const { return secure_; }

  // The message size cap given to every accepted socket (0: none).
  void setMaxMessageLength(size_t length);

  // Sockets' events (open, messages, flushes, failure, close) go to the delegate on each
  // socket's own work queue instead of the delegate queue: in order for each socket and
  // with no hop to another thread, but for several sockets at once. Only for a delegate
  // that may be called on any thread and never blocks (an echo peer); one that keeps state
  // of the main thread, as the program's command channel does, keeps the delegate queue.
  // The server's own events and the acceptance question stay on the delegate queue.
  void setDelegateCallsOnSocketQueues(bool enabled) { delegateOnSocketQueues_.store(enabled); }

  // The ends of a connection: the peer's address and port, and ours (numeric text).
  struct PeerAddress {
    std::string host;
    uint16_t port = 0;
    std::string localHost;
    uint16_t localPort = 0;
  };
  // Tells which peer keeps its place when a flood of connections fills the server: a
  // connection about to be evicted for a newer one is asked about once (on the server's work
  // queue) and kept when it answers true.
  void setReservedPeer(std::function<bool(const PeerAddress&)> isReserved);
  // The numeric text and port of an IPv4 or IPv6 socket address.
  static std::optional<std::pair<std::string, uint16_t>> numericEndpoint(const sockaddr_storage& address);

  // Stream events of the connections in their HTTP phase (on the network thread).
  void streamHandleEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event) override;

  // Events of the accepted sockets (on each socket's own work queue).
  void webSocketDidOpen(const std::shared_ptr<PSWebSocket>& webSocket) override;
  void webSocketDidReceiveMessage(const std::shared_ptr<PSWebSocket>& webSocket, PSWebSocketMessage message) override;
  void webSocketDidFailWithError(const std::shared_ptr<PSWebSocket>& webSocket, const hv::Error& error) override;
  void webSocketDidCloseWithCode(const std::shared_ptr<PSWebSocket>& webSocket, long code,
                                 const std::optional<std::string>& reason, bool wasClean) override;
  bool implementsFlushReports() const override;
  void webSocketDidFlushInput(const std::shared_ptr<PSWebSocket>& webSocket) override;
  void webSocketDidFlushOutput(const std::shared_ptr<PSWebSocket>& webSocket) override;
  void webSocketAfterReportedEvents(const std::shared_ptr<PSWebSocket>& webSocket, std::function<void()> work) override;

  // For tests: counts held on the work queue.
  size_t pendingConnectionCount();
  size_t webSocketCount();

 private:
  struct ListenState;
  class AcceptTicket;
  PSWebSocketServer(const std::optional<std::string>& host, unsigned port,
                    std::optional<std::vector<hv::Data>> certificates);

  static void armListening(const std::shared_ptr<ListenState>& state, std::weak_ptr<PSWebSocketServer> weak);
  void connect(bool silent);
  void disconnectGracefully(bool silent);
  void disconnect(bool silent);
  void accept(int fd, const std::shared_ptr<AcceptTicket>& ticket);
  // Makes room for a new connection; false when every place is taken by one closing.
  bool makeRoomForConnection();
  // A connection whose TLS (if any) is up gets its streams.
  void adoptConnection(int fd, ssl_st* session);
  void attachConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection);
  void detatchConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection);
  void attachWebSocket(const std::shared_ptr<PSWebSocket>& webSocket);
  void detachWebSocket(const std::shared_ptr<PSWebSocket>& webSocket);
  void disconnectConnectionGracefully(const std::shared_ptr<PSWebSocketServerConnection>& connection, int statusCode,
                                      const std::optional<std::string>& description, const PSHTTPHeaderFields& headers);
  void disconnectConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection);
  void handleStreamEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event);
  void pumpInput();
  void readHead(const std::shared_ptr<PSWebSocketServerConnection>& connection);
  void pumpOutput();
  // Hands a socket event to the delegate in order with the others, a bounded batch per turn
  // (or on the socket's queue, see setDelegateCallsOnSocketQueues).
  void deliverSocketEvent(const std::shared_ptr<PSWebSocket>& webSocket, std::function<void()> event);
  void deliverSocketEvents();
  bool askDelegateShouldAcceptConnection(const std::shared_ptr<PSWebSocketServerConnection>& connection,
                                         const PSWebSocketRequest& request, PSHTTPURLResponse* response);

  std::optional<std::vector<hv::Data>> SSLCertificates_;
  bool secure_ = false;
  pstls::Context tlsContext_;  // made at the first start of a secure server
  sockaddr_in addr_{};
  bool running_ = false;
  std::shared_ptr<ListenState> listen_;
  std::set<std::shared_ptr<PSWebSocketServerConnection>> connections_;
  std::function<bool(const PeerAddress&)> isReservedPeer_;  // work queue
  uint64_t acceptCount_ = 0;
  std::map<const PSWebSocketStream*, std::weak_ptr<PSWebSocketServerConnection>> connectionsByStreams_;
  std::set<std::shared_ptr<PSWebSocket>> webSockets_;
  size_t maxMessageLength_ = PSWebSocketDriver::kDefaultMaxMessageLength;
  // Any local process may knock: its refusals are logged in summary.
  HVLogSummary refusedPeers_;

  std::atomic<unsigned> boundPort_{0};

  std::mutex socketEventsMutex_;
  struct SocketEvent {
    std::shared_ptr<PSWebSocket> socket;
    std::function<void()> deliver;
  };
  std::deque<SocketEvent> socketEvents_;  // waiting for the delegate's queue
  bool socketEventsScheduled_ = false;
  std::atomic<bool> delegateOnSocketQueues_{false};
};
