// The local HTTP/1.1 server: one listening socket, one connection object (of a
// configurable class) per accepted socket, the lists of live connections and of
// WebSockets upgraded from them, and DNS-SD publishing on one shared thread.
// Hold it in a std::shared_ptr (the listening socket's delegate is the server).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/HVLogSummary.h"
#include "hv/dispatch.h"
#include "hv/error.h"
#include "hv/net_service.h"
#include "hv/notification_center.h"
#include "hv/value.h"
#include "servers/GCDAsyncSocket.h"
#include "servers/HTTPConfig.h"
#include "servers/HTTPConnection.h"
#include "servers/HTTPFavouredCheck.h"
#include "servers/HTTPFavouredPeers.h"
#include "servers/HTTPServerPlaces.h"
#include "servers/HTTPWebSocketHook.h"

class HTTPServer : public GCDAsyncSocketDelegate,
                   public hv::NetServiceDelegate,
                   public std::enable_shared_from_this<HTTPServer> {
 public:
  // Makes the connection object for an accepted socket.
  using ConnectionClass =
      std::function<std::shared_ptr<HTTPConnection>(std::shared_ptr<GCDAsyncSocket>, std::shared_ptr<HTTPConfig>)>;

  HTTPServer();
  ~HTTPServer() override;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Accessors read on the server queue; setters store asynchronously on it, so a
  // setter called before start() takes effect before start() runs.
  std::optional<std::string> documentRoot();
  void setDocumentRoot(std::optional<std::string> value);
  ConnectionClass connectionClass();
  void setConnectionClass(ConnectionClass value);
  template <typename T>
  void setConnectionClass() {
    setConnectionClass([](std::shared_ptr<GCDAsyncSocket> s, std::shared_ptr<HTTPConfig> c) {
      return std::static_pointer_cast<HTTPConnection>(HTTPConnection::create<T>(std::move(s), std::move(c)));
    });
  }
  // The interface to listen on. None: loopback only (the local server is never
  // reachable from other machines unless an interface is set).
  std::optional<std::string> interface();
  void setInterface(std::optional<std::string> value);
  uint16_t port();
  void setPort(uint16_t value);
  std::string domain();
  void setDomain(std::string value);
  std::string name();
  void setName(std::string value);
  std::optional<std::string> type();
  void setType(std::optional<std::string> value);
  std::optional<hv::Dictionary> TXTRecordDictionary();
  void setTXTRecordDictionary(std::optional<hv::Dictionary> value);

  // The port listened on while running, else 0.
  uint16_t listeningPort();
  // The published service's name, or nullopt when nothing is published.
  std::optional<std::string> publishedName();

  bool start(hv::Error* errPtr = nullptr);
  void stop(bool keepExistingConnections = false);
  bool isRunning();

  void addWebSocket(std::shared_ptr<HTTPWebSocketHook> ws);
  size_t numberOfHTTPConnections();
  size_t numberOfWebSocketConnections();

  std::shared_ptr<HTTPConfig> config();

  // Connections served at once, set by start() from the process's descriptor limit. When
  // full, a newcomer takes the place of one that has waited on its peer, or is turned away
  // (HTTPServerPlaces decides).
  size_t maxConnections();
  // A connection takes one descriptor (its sources watch the socket's own); the listener
  // may take half of the process's, the rest stays for the program. The ceiling bounds the
  // memory idle peers can hold.
  static size_t connectionBoundForDescriptorLimit(std::optional<uint64_t> descriptorLimit);
  static constexpr size_t kDescriptorsPerConnection = 1;
  static constexpr size_t kConnectionCeiling = 8192;
  static constexpr double kEvictableAfterWaiting = HTTPServerPlaces::kEvictableAfterWaiting;
  // Newcomers accepted and not yet given a place or turned away (those that found the places
  // full wait for the answer whether they are favoured) at once: beyond them the listener
  // stops accepting and newer peers wait in the kernel's backlog, so a flood cannot use up
  // the descriptors the rest of the program (the answer among it) needs.
  static constexpr size_t kMaxNewcomersWaiting = 64;
  // Which peers keep their places when the listener is full (none without it). Set before
  // start().
  void setFavouredPeers(std::shared_ptr<HTTPFavouredPeers> peers);
  // The lines of requests its peers had refused, logged in summary (any peer may flood it).
  HVLogSummary& refusedRequestsLog() { return refusedRequests_; }
  // The places, which the connections tell what they wait for, on the connections' queue.
  const std::shared_ptr<HTTPServerPlaces>& places() const { return places_; }

  // Listening socket. Accepted sockets run on the connections' queue, so that a request
  // does not hop between threads on its way through socket and connection.
  std::shared_ptr<hv::DispatchQueue> newSocketQueueForConnectionFromAddress(
      const hv::Data& address, const std::shared_ptr<GCDAsyncSocket>& sock) override;
  void socketDidAcceptNewSocket(const std::shared_ptr<GCDAsyncSocket>& sock,
                                const std::shared_ptr<GCDAsyncSocket>& newSocket) override;
  void socketIsShortOfDescriptors(const std::shared_ptr<GCDAsyncSocket>& sock) override;
  // Published service (on the Bonjour thread).
  void netServiceDidPublish(hv::NetService& ns) override;
  void netServiceDidNotPublish(hv::NetService& ns, const hv::Dictionary& errorDict) override;

  void publishBonjour();
  void unpublishBonjour();
  void republishBonjour();

  // The one thread on which every server's service work runs.
  static void startBonjourThreadIfNeeded();
  static void performBonjourBlock(const std::function<void()>& block);

  static std::string describeError(const hv::Error& error);

 private:
  // On the connections' queue: a place for the newcomer, or it is turned away. When the
  // places are full it first waits for the answer whether it is favoured (`favoured`),
  // holding its socket's accept wait (`acceptWait`) until then.
  void admit(const std::shared_ptr<HTTPConnection>& newcomer, std::shared_ptr<void> acceptWait,
             std::optional<bool> favoured = std::nullopt);
  void makeRoom();
  // On the connections' queue: asks on the check's queue whether the connection's peer is
  // favoured; `answer` runs on the connections' queue while the connection lives.
  void askWhetherFavoured(const std::shared_ptr<HTTPConnection>& connection, std::function<void(bool)> answer);
  // The places' question about a place: asked as above, its answer settled later.
  std::optional<bool> placeIsFavoured(HTTPServerPlaces::Id id);
  std::shared_ptr<HTTPConnection> connectionAt(HTTPServerPlaces::Id id);
  void observeDyingConnectionsOnce();
  void connectionDidDie(const void* connection);
  void webSocketDidDie(const void* ws);
  void requireServerQueue() const;

  std::shared_ptr<GCDAsyncSocket> asyncSocket_;
  std::shared_ptr<hv::DispatchQueue> serverQueue_;
  std::shared_ptr<hv::DispatchQueue> connectionQueue_;
  std::optional<std::string> documentRoot_;
  ConnectionClass connectionClass_;
  std::optional<std::string> interface_;
  uint16_t port_ = 0;
  std::shared_ptr<hv::NetService> netService_;
  std::string domain_ = "local.";
  std::optional<std::string> type_;
  std::string name_;
  std::optional<hv::Dictionary> txtRecordDictionary_;
  std::vector<std::shared_ptr<HTTPConnection>> connections_;
  std::vector<std::shared_ptr<HTTPWebSocketHook>> webSockets_;
  std::mutex connectionsLock_;
  size_t maxConnections_ = 0;  // guarded by connectionsLock_
  // The connections' queue's own.
  const std::shared_ptr<HTTPServerPlaces> places_;
  std::shared_ptr<HTTPFavouredCheck> favouredCheck_;
  HVLogSummary refusedRequests_;
  bool askedAhead_ = false;                    // every place asked whether favoured since the places were half full
  HTTPServerPlaces::Id makingRoom_ = nullptr;  // closing for a listener short of descriptors
  std::mutex webSocketsLock_;
  bool isRunning_ = false;
  std::once_flag observersAdded_;
  hv::NotificationCenter::ObserverId connectionObserver_ = 0;
  hv::NotificationCenter::ObserverId webSocketObserver_ = 0;
};
