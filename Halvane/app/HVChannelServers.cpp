/*
 * Builds the two loopback servers that the page services ask for through factories: a WebSocket
 * server for the command channel and an HTTP server for the heartbeat listener.
 * HVInstallChannelServers registers both factories and a shared page-hooks provider, so it has to
 * run before the command channel or the listener peer makes a server. WebSocket events go from the
 * server to ChannelServerDelegate, which wraps each accepted PSWebSocket in a ChannelSocket and
 * forwards it to the HVCommandChannel. The delegate's map keeps one wrapper per socket from open
 * until close or failure. The listener's connections reach the page session's listener peer
 * through ListenerPageHooks, and ListenerFavouredPeers decides which peers keep their place when
 * the listener is full.
 */
#include "app/HVChannelServers.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/process_table.h"
#include "servers/HTTPServer.h"
#include "servers/HeartbeatListenerConnection.h"
#include "servers/HeartbeatPageHooks.h"
#include "servers/WebSocketConnection.h"
#include "servers/WebSocketServer.h"
#include "servers/WebSocketServerDelegate.h"
#include "services/HVPageSession.h"

namespace {

// Both servers bind this loopback address, and it is also reported as the local host of each
// accepted peer.
constexpr const char* kChannelHost = "127.0.0.1";

// An accepted WebSocket as the channel sees it.
class ChannelSocket final : public HVChannelSocket {
 public:
  // Holds the socket weakly, so a wrapper the channel keeps after the socket is gone does not keep
  // that socket alive.
  explicit ChannelSocket(std::weak_ptr<PSWebSocket> socket) : socket_(std::move(socket)) {}
  void send(const std::string& text) override {
    // Once the socket has been released, send and close do nothing.
    if (auto socket = socket_.lock()) socket->send(PSWebSocketMessage(text));
  }
  void close(uint16_t code, const std::string& reason) override {
    if (auto socket = socket_.lock()) socket->closeWithCode(code, reason);
  }

 private:
  std::weak_ptr<PSWebSocket> socket_;
};

// The WebSocket server's delegate: every event goes to the command channel that made the
// server, on the main queue.
class ChannelServerDelegate final : public PSWebSocketServerDelegate {
 public:
  explicit ChannelServerDelegate(HVCommandChannel& channel) : channel_(channel) {}
  void serverDidStart(PSWebSocketServer& server) override {
    HVLOG_INFO("WebSocket command channel on 127.0.0.1 port {}", server.port());
    channel_.serverDidStart();
  }
  void serverDidFailWithError(PSWebSocketServer&, const hv::Error& error) override {
    channel_.serverDidFailWithError(error.description);
  }
  void serverDidStop(PSWebSocketServer&) override {}
  // Turns the raw peer address into an HVLocalPeer and lets the channel decide. An absent or
  // unparseable address gives no peer. The request line is passed as method and target joined by
  // one space, e.g. "GET /".
  std::optional<bool> serverAcceptWebSocketWithRequest(PSWebSocketServer& server, const PSWebSocketRequest& request,
                                                       const std::optional<hv::Data>& address, const void*,
                                                       PSHTTPURLResponse*) override {
    std::optional<HVLocalPeer> peer;
    if (address) {
      sockaddr_storage storage{};
      // Copies at most sizeof(sockaddr_storage) bytes into a zeroed buffer, so a longer address is
      // cut short and a shorter one leaves the rest zero.
      std::memcpy(&storage, address->data(), std::min(address->size(), sizeof storage));
      if (auto endpoint = PSWebSocketServer::numericEndpoint(storage))
        peer = HVLocalPeer{endpoint->first, endpoint->second, kChannelHost, static_cast<uint16_t>(server.port())};
    }
    return channel_.shouldAcceptRequest(request.method + " " + request.target, peer);
  }
  void serverWebSocketDidOpen(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket) override {
    auto socket = std::make_shared<ChannelSocket>(webSocket);
    // Registered by raw pointer so later events for the same socket find this wrapper, and the
    // channel gets the same shared object in every callback.
    sockets_[webSocket.get()] = socket;
    channel_.webSocketDidOpen(socket);
  }
  void serverWebSocketDidReceiveMessage(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket,
                                        const PSWebSocketMessage& message) override {
    // Only text messages reach the channel; binary ones are logged by size and dropped.
    const std::string* text = std::get_if<std::string>(&message);
    if (!text) {
      HVLOG_INFO("Binary message of {} bytes ignored", std::get<hv::Data>(message).size());
      return;
    }
    channel_.didReceiveMessage(socketFor(webSocket), *text);
  }
  void serverWebSocketDidFailWithError(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket,
                                       const hv::Error& error) override {
    std::shared_ptr<HVChannelSocket> socket = socketFor(webSocket);
    // The entry is removed before the channel is told, yet the wrapper stays alive through the
    // local shared pointer that is passed on.
    sockets_.erase(webSocket.get());
    channel_.webSocketDidFailWithError(socket, error.description);
  }
  void serverWebSocketDidCloseWithCode(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket, long,
                                       const std::optional<std::string>&, bool) override {
    std::shared_ptr<HVChannelSocket> socket = socketFor(webSocket);
    sockets_.erase(webSocket.get());
    channel_.webSocketDidClose(socket);
  }

 private:
  // For a socket with no entry (an event before open or after removal), hands out a fresh wrapper,
  // so the channel may receive an object it never saw open.
  std::shared_ptr<HVChannelSocket> socketFor(const std::shared_ptr<PSWebSocket>& webSocket) {
    auto it = sockets_.find(webSocket.get());
    if (it != sockets_.end()) return it->second;
    return std::make_shared<ChannelSocket>(webSocket);
  }
  HVCommandChannel& channel_;
  // Keys are only compared, never dereferenced. Each entry lives from the open event until the
  // close or failure event for that socket.
  std::map<const PSWebSocket*, std::shared_ptr<ChannelSocket>> sockets_;
};

class WebSocketChannelServer final : public HVLocalServer {
 public:
  // delegate_ owns the delegate and keeps it alive for as long as this object holds the server.
  WebSocketChannelServer(unsigned port, HVCommandChannel& channel)
      : delegate_(std::make_shared<ChannelServerDelegate>(channel)),
        server_(PSWebSocketServer::serverWithHost(kChannelHost, port)) {
    server_->setDelegate(delegate_);
    // Under a flood of connections the launched application keeps its place.
    server_->setReservedPeer([](const PSWebSocketServer::PeerAddress& peer) {
      return HVCommandChannel::isPeerOfLaunchedApplication(
          HVLocalPeer{peer.host, peer.port, peer.localHost, peer.localPort});
    });
    // Started in the constructor. Success or failure arrives later through the delegate's
    // serverDidStart or serverDidFailWithError.
    server_->start();
  }
  ~WebSocketChannelServer() override { stop(); }
  uint16_t port() const override { return server_ ? static_cast<uint16_t>(server_->port()) : 0; }
  // Detaches the delegate before stopping, so no event reaches the channel during or after the
  // stop. Resetting server_ makes later calls, the destructor's included, return at once, and
  // makes port() report 0.
  void stop() override {
    if (!server_) return;
    server_->setDelegate(std::weak_ptr<PSWebSocketServerDelegate>());
    server_->stop();
    server_.reset();
  }

 private:
  std::shared_ptr<ChannelServerDelegate> delegate_;
  std::shared_ptr<PSWebSocketServer> server_;
};

// The listener's page hooks: the listener peer of the program's page session. The servers
// layer asks for them on the HTTP connection queue, outside any page service.
class ListenerPageHooks final : public HeartbeatPageHooks {
 public:
  explicit ListenerPageHooks(HVHeartbeatListenerPeer& peer) : peer_(peer) {}
  void acrobatHeartBeat() override { peer_.acrobatHeartBeat(); }
  // Always reports success to the servers layer after passing the peer on.
  bool setIsAcrobatApplicationConnected(const Peer& peer) override {
    peer_.setIsAcrobatApplicationConnected(HVLocalPeer{peer.host, peer.port, peer.localHost, peer.localPort});
    return true;
  }
  bool wantsApplicationPeer() override { return peer_.wantsApplicationPeer(); }
  void makeAcrobatCallBacks(const std::optional<std::string>& text) override { peer_.makeAcrobatCallBacks(text); }
  hv::Data getAcrobatMessage() override { return peer_.getAcrobatMessage(); }

 private:
  HVHeartbeatListenerPeer& peer_;
};

// The listener's peers that keep their places when it is full: the launched application
// and the page's own engine (the processes this program started, its web process among them).
class ListenerFavouredPeers final : public HTTPFavouredPeers {
 public:
  // Returns one entry per peer, in the same order. The child-process list is read once per call
  // and shared by every peer's check, with connectedBy passed through unchanged.
  std::vector<std::optional<bool>> whichFavoured(const std::vector<Peer>& peers, Moment connectedBy) override {
    const std::vector<pid_t> children = hv::ProcessTable::childrenOf(hv::ProcessTable::currentPid());
    std::vector<std::optional<bool>> favoured;
    favoured.reserve(peers.size());
    for (const Peer& peer : peers)
      favoured.push_back(hv::knownAnswer(HVCommandChannel::whetherPeerOfLaunchedApplication(
          HVLocalPeer{peer.host, peer.port, peer.localHost, peer.localPort}, children, connectedBy)));
    return favoured;
  }
};

// Unlike the WebSocket server, nothing listens until start is called, and the factory below
// discards the object when start fails.
class HeartbeatListenerServer final : public HVLocalServer {
 public:
  // The connection class, favoured peers, port and document root must all be set before start. The
  // document root is the main bundle's resource folder plus "/Web".
  bool start(uint16_t port, hv::Error* error) {
    server_->setConnectionClass<AcrobatListener>();
    server_->setFavouredPeers(std::make_shared<ListenerFavouredPeers>());
    server_->setPort(port);
    server_->setDocumentRoot(hv::Bundle::main().resourcePath() + "/Web");
    // Loopback only and not published: no interface, no service type.
    return server_->start(error);
  }
  ~HeartbeatListenerServer() override { stop(); }
  void stop() override { server_->stop(false); }
  // Reports the port actually listened on, which is what the factory logs after a successful
  // start.
  uint16_t port() const override { return server_->listeningPort(); }

 private:
  std::shared_ptr<HTTPServer> server_ = std::make_shared<HTTPServer>();
};

}  // namespace

// Both factories are static on their classes, so a later call replaces them. The hooks object is
// made once here, and the provider returns that same object whatever key it is given.
void HVInstallChannelServers(HVPageSession& session) {
  HVCommandChannel::setServerFactory([](unsigned port, HVCommandChannel& channel) -> std::unique_ptr<HVLocalServer> {
    return std::make_unique<WebSocketChannelServer>(port, channel);
  });
  HVHeartbeatListenerPeer::setServerFactory([](uint16_t port, hv::Error* error) -> std::unique_ptr<HVLocalServer> {
    auto server = std::make_unique<HeartbeatListenerServer>();
    // A failed start returns null and leaves the reason in error for the caller.
    if (!server->start(port, error)) return nullptr;
    HVLOG_INFO("Heartbeat listener on 127.0.0.1 port {}", server->port());
    return server;
  });
  auto hooks = std::make_shared<ListenerPageHooks>(session.listener);
  HeartbeatPageHooks::setSharedProvider([hooks](const void*) { return hooks; });
}
