/*
 * Runs the local HTTP listener and keeps track of its connections and WebSocket hooks.
 * Configuration lives on serverQueue_: getters read it with sync and setters write it with async.
 * Each accepted socket is handed to connectionClass_ and then admitted on connectionQueue_. There
 * places_ decides whether the newcomer gets a place and whether an older connection must give way;
 * when the places are full, a favoured-peer check may be asked first. Connections and WebSockets
 * leave their lists when their die notifications arrive, and Bonjour publishing runs on one
 * process-wide thread with its own run loop.
 */
#include "servers/HTTPServer.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>

#include "hv/clock.h"
#include "hv/descriptor_limit.h"
#include "hv/run_loop.h"
#include "servers/HTTPLogging.h"

namespace {

constexpr const char* kLogTagServer = "HTTPServer";

// Takes the entry at `address` out of `list`; the caller releases it after its lock.
template <class T>
std::shared_ptr<T> takeOut(std::vector<std::shared_ptr<T>>& list, const void* address) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Entries are matched by address only, so the caller can name one by the raw pointer that a
    // notification carries.
    if (static_cast<const void*>(it->get()) != address) continue;
    std::shared_ptr<T> taken = std::move(*it);
    list.erase(it);
    return taken;
  }
  return nullptr;
}

// The Bonjour thread: made once, runs its loop for the life of the process.
struct BonjourThread {
  std::mutex mutex;
  std::condition_variable cv;
  hv::RunLoop* loop = nullptr;
  std::thread::id id;

  static BonjourThread& shared() {
    static BonjourThread* thread = new BonjourThread;  // never destroyed: the thread outlives main()
    return *thread;
  }
};

}  // namespace

HTTPServer::HTTPServer()
    : serverQueue_(hv::DispatchQueue::createSerial("HTTPServer")),
      connectionQueue_(hv::DispatchQueue::createSerial("HTTPConnection")),
      places_(std::make_shared<HTTPServerPlaces>([this](HTTPServerPlaces::Id id) { return placeIsFavoured(id); })),
      refusedRequests_("HTTP requests refused", [](const std::string& line) { HTTPLogWarn("{}", line); }) {
  asyncSocket_ = GCDAsyncSocket::create({}, serverQueue_);
  // The default factory makes a plain HTTPConnection; setConnectionClass can replace it.
  connectionClass_ = [](std::shared_ptr<GCDAsyncSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<HTTPConnection>(std::move(s), std::move(c));
  };
}

void HTTPServer::observeDyingConnectionsOnce() {
  std::call_once(observersAdded_, [this] {
    // A notification may be under way on another thread while the server goes: the
    // handlers hold it only weakly.
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    auto& center = hv::NotificationCenter::defaultCenter();
    connectionObserver_ =
        center.addObserver(HTTPConnectionDidDieNotification, nullptr, [weak](const hv::Notification& n) {
          if (auto server = weak.lock()) server->connectionDidDie(n.object);
        });
    webSocketObserver_ = center.addObserver(WebSocketDidDieNotification, nullptr, [weak](const hv::Notification& n) {
      if (auto server = weak.lock()) server->webSocketDidDie(n.object);
    });
  });
}

HTTPServer::~HTTPServer() {
  auto& center = hv::NotificationCenter::defaultCenter();
  center.removeObserver(connectionObserver_);
  center.removeObserver(webSocketObserver_);
  // stop(false) also stops and drops every listed connection and WebSocket.
  stop(false);
  // Clears the socket's delegate, so that no further accept callback can reach this server.
  asyncSocket_->setDelegate(std::weak_ptr<GCDAsyncSocketDelegate>(), nullptr, true);
}

void HTTPServer::requireServerQueue() const {
  // Throws instead of going on, so a Bonjour call made from the wrong queue cannot race on
  // netService_.
  if (!serverQueue_->isCurrent()) throw std::logic_error("Must be on serverQueue");
}

std::string HTTPServer::describeError(const hv::Error& error) {
  return fmt::format("Error Domain={} Code={} \"{}\"", error.domain, error.code, error.description);
}

// ---------------------------------------------------------------------------
// Configuration

std::optional<std::string> HTTPServer::documentRoot() {
  std::optional<std::string> result;
  // The queue is serial, so this read runs after every setter queued before it: a set followed by
  // a get from one thread sees the new value.
  serverQueue_->sync([&] { result = documentRoot_; });
  return result;
}

void HTTPServer::setDocumentRoot(std::optional<std::string> value) {
  auto self = shared_from_this();
  // self keeps the server alive until the write runs; the reset drops that reference inside the
  // task. The other setters follow the same pattern.
  serverQueue_->async([self, value]() mutable {
    self->documentRoot_ = value;
    self.reset();
  });
}

HTTPServer::ConnectionClass HTTPServer::connectionClass() {
  ConnectionClass result;
  serverQueue_->sync([&] { result = connectionClass_; });
  return result;
}

void HTTPServer::setConnectionClass(ConnectionClass value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    self->connectionClass_ = value;
    self.reset();
  });
}

std::optional<std::string> HTTPServer::interface() {
  std::optional<std::string> result;
  serverQueue_->sync([&] { result = interface_; });
  return result;
}

void HTTPServer::setInterface(std::optional<std::string> value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    self->interface_ = value;
    self.reset();
  });
}

uint16_t HTTPServer::port() {
  uint16_t result = 0;
  serverQueue_->sync([&] { result = port_; });
  return result;
}

void HTTPServer::setPort(uint16_t value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    self->port_ = value;
    self.reset();
  });
}

std::string HTTPServer::domain() {
  std::string result;
  serverQueue_->sync([&] { result = domain_; });
  return result;
}

void HTTPServer::setDomain(std::string value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    self->domain_ = value;
    self.reset();
  });
}

std::string HTTPServer::name() {
  std::string result;
  serverQueue_->sync([&] { result = name_; });
  return result;
}

void HTTPServer::setName(std::string value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    self->name_ = value;
    self.reset();
  });
}

std::optional<std::string> HTTPServer::type() {
  std::optional<std::string> result;
  serverQueue_->sync([&] { result = type_; });
  return result;
}

void HTTPServer::setType(std::optional<std::string> value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    self->type_ = value;
    self.reset();
  });
}

std::optional<hv::Dictionary> HTTPServer::TXTRecordDictionary() {
  std::optional<hv::Dictionary> result;
  serverQueue_->sync([&] { result = txtRecordDictionary_; });
  return result;
}

void HTTPServer::setTXTRecordDictionary(std::optional<hv::Dictionary> value) {
  auto self = shared_from_this();
  serverQueue_->async([self, value]() mutable {
    auto keep = std::move(self);  // let go inside the task
    keep->txtRecordDictionary_ = value;
    // Only a service that is already published gets the new record at once; otherwise
    // publishBonjour reads txtRecordDictionary_ when it publishes.
    if (auto ns = keep->netService_) {
      std::optional<hv::Data> txtRecordData;
      if (value) txtRecordData = hv::NetService::dataFromTXTRecordDictionary(*value);
      performBonjourBlock([ns, txtRecordData] { ns->setTXTRecordData(txtRecordData); });
    }
  });
}

// ---------------------------------------------------------------------------
// Running

uint16_t HTTPServer::listeningPort() {
  uint16_t result = 0;
  // Answers 0 when the server is not running, not the port it last bound.
  serverQueue_->sync([&] { result = isRunning_ ? asyncSocket_->localPort() : 0; });
  return result;
}

std::optional<std::string> HTTPServer::publishedName() {
  std::optional<std::string> result;
  serverQueue_->sync([&] {
    if (!netService_) return;
    auto ns = netService_;
    // Capturing by reference works because performBonjourBlock returns only after the block has
    // run.
    performBonjourBlock([&] { result = ns->name(); });
  });
  return result;
}

bool HTTPServer::start(hv::Error* errPtr) {
  bool success = false;
  hv::Error err;
  std::weak_ptr<GCDAsyncSocketDelegate> me = weak_from_this();
  observeDyingConnectionsOnce();
  size_t bound = connectionBoundForDescriptorLimit(hv::openDescriptorLimit());
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    maxConnections_ = bound;
  }
  // places_ is used only on connectionQueue_, so its bound is set there as well.
  connectionQueue_->sync([&] { places_->setBound(bound); });
  serverQueue_->sync([&] {
    // The delegate is held weakly, so the socket does not keep the server alive.
    asyncSocket_->setDelegate(me, serverQueue_, true);
    asyncSocket_->setMaxAcceptedWaiting(kMaxNewcomersWaiting);
    // With no interface set, the listener binds only to loopback.
    std::optional<std::string> where = interface_ ? interface_ : std::optional<std::string>("loopback");
    success = asyncSocket_->acceptOnInterface(where, port_, &err);
    if (success) {
      HTTPLogInfo("{}: Started HTTP server on port {}", kLogTagServer, asyncSocket_->localPort());
      isRunning_ = true;
      publishBonjour();
    } else {
      HTTPLogError("{}: Failed to start HTTP Server: {}", kLogTagServer, describeError(err));
    }
  });
  // err is copied out only on failure.
  if (!success && errPtr) *errPtr = err;
  return success;
}

void HTTPServer::stop(bool keepExistingConnections) {
  serverQueue_->sync([&] {
    unpublishBonjour();
    asyncSocket_->disconnect();
    isRunning_ = false;
  });
  // With keepExistingConnections, the lists stay as they are and connections leave them as they
  // die.
  if (!keepExistingConnections) {
    {
      std::lock_guard<std::mutex> lock(connectionsLock_);
      for (auto& connection : connections_) connection->stop();
      connections_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(webSocketsLock_);
      for (auto& ws : webSockets_) ws->stop();
      webSockets_.clear();
    }
  }
}

bool HTTPServer::isRunning() {
  bool result = false;
  serverQueue_->sync([&] { result = isRunning_; });
  return result;
}

void HTTPServer::addWebSocket(std::shared_ptr<HTTPWebSocketHook> ws) {
  std::lock_guard<std::mutex> lock(webSocketsLock_);
  webSockets_.push_back(std::move(ws));
}

size_t HTTPServer::maxConnections() {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  return maxConnections_;
}

size_t HTTPServer::connectionBoundForDescriptorLimit(std::optional<uint64_t> descriptorLimit) {
  if (!descriptorLimit) return kConnectionCeiling;
  // Half of the descriptors go to connections, divided among the descriptors each one needs, and
  // the result is kept between 1 and kConnectionCeiling: a limit of 256 with 2 per connection
  // gives 64.
  const uint64_t bound = *descriptorLimit / 2 / kDescriptorsPerConnection;
  return static_cast<size_t>(std::clamp<uint64_t>(bound, 1, kConnectionCeiling));
}

size_t HTTPServer::numberOfHTTPConnections() {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  return connections_.size();
}

size_t HTTPServer::numberOfWebSocketConnections() {
  std::lock_guard<std::mutex> lock(webSocketsLock_);
  return webSockets_.size();
}

std::shared_ptr<HTTPConfig> HTTPServer::config() {
  std::optional<std::string> root;
  serverQueue_->sync([&] { root = documentRoot_; });
  return std::make_shared<HTTPConfig>(weak_from_this(), root, connectionQueue_);
}

std::shared_ptr<hv::DispatchQueue> HTTPServer::newSocketQueueForConnectionFromAddress(
    const hv::Data&, const std::shared_ptr<GCDAsyncSocket>&) {
  // Every connection shares this one queue, which is why admit, places_ and favouredCheck_ are
  // used there without a lock.
  return connectionQueue_;
}

void HTTPServer::setFavouredPeers(std::shared_ptr<HTTPFavouredPeers> peers) {
  auto self = shared_from_this();
  // A null peers clears the check, which turns off every favoured path in admit and
  // placeIsFavoured.
  auto check = peers ? std::make_shared<HTTPFavouredCheck>(std::move(peers)) : nullptr;
  connectionQueue_->async([self, check]() mutable {
    // Set on connectionQueue_, the queue on which every reader of favouredCheck_ runs.
    self->favouredCheck_ = std::move(check);
    self.reset();
  });
}

std::shared_ptr<HTTPConnection> HTTPServer::connectionAt(HTTPServerPlaces::Id id) {
  std::lock_guard<std::mutex> lock(connectionsLock_);
  // A linear search by address under connectionsLock_; it gives nullptr once the connection has
  // left the list.
  for (const auto& connection : connections_)
    if (connection.get() == id) return connection;
  return nullptr;
}

void HTTPServer::askWhetherFavoured(const std::shared_ptr<HTTPConnection>& connection,
                                    std::function<void(bool)> answer) {
  const auto& socket = connection->socket();
  // The connection's socket runs on this queue: its ends can be read here.
  const HTTPPeer peer = socket ? HTTPPeer::ofSocket(*socket) : HTTPPeer{};
  // With no check, or no known peer host, the answer is false, given at once and synchronously.
  if (!favouredCheck_ || peer.host.empty()) return answer(false);
  std::weak_ptr<HTTPConnection> weak = connection;
  favouredCheck_->ask(peer, connectionQueue_, [weak, answer = std::move(answer)](bool favoured) {
    // A connection gone meanwhile is not asked about any more: its address may name another.
    if (weak.lock()) answer(favoured);
  });
}

std::optional<bool> HTTPServer::placeIsFavoured(HTTPServerPlaces::Id id) {
  auto connection = connectionAt(id);
  // No such connection, or no check, answers false now; nullopt means the answer arrives later
  // through settleFavoured.
  if (!connection || !favouredCheck_) return false;
  std::weak_ptr<HTTPServer> weak = weak_from_this();
  askWhetherFavoured(connection, [weak, id](bool favoured) {
    if (auto self = weak.lock()) self->places_->settleFavoured(id, favoured);
  });
  return std::nullopt;
}

void HTTPServer::socketDidAcceptNewSocket(const std::shared_ptr<GCDAsyncSocket>&,
                                          const std::shared_ptr<GCDAsyncSocket>& newSocket) {
  // It counts as waiting until it has a place or is turned away.
  std::shared_ptr<void> acceptWait = newSocket->takeAcceptWait();
  std::shared_ptr<HTTPConnection> newcomer = connectionClass_(newSocket, config());
  // A factory that returns null drops the socket here, and acceptWait is released with it.
  if (!newcomer) return;
  // The places are the connections' queue's, where the newcomer's socket runs too.
  auto self = shared_from_this();
  // acceptWait travels with the task, so the socket keeps counting as waiting until admit decides.
  connectionQueue_->async([self, newcomer, acceptWait = std::move(acceptWait)]() mutable {
    self->admit(newcomer, std::move(acceptWait));
    newcomer.reset();
    self.reset();
  });
}

void HTTPServer::admit(const std::shared_ptr<HTTPConnection>& newcomer, std::shared_ptr<void> acceptWait,
                       std::optional<bool> favoured) {
  // Asks only when the places are full, a check exists and no answer has been given yet. The
  // second admit call carries the answer, so this branch is not taken again.
  if (!favoured && favouredCheck_ && places_->held() >= places_->bound()) {
    // Full: whether it is favoured may decide. It waits for the answer, which is asked
    // elsewhere: this queue answers every request meanwhile.
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    askWhetherFavoured(newcomer, [weak, newcomer, acceptWait = std::move(acceptWait)](bool isFavoured) {
      // The retry passes nullptr, while acceptWait stays captured in this callback until the
      // callback itself is released.
      if (auto self = weak.lock()) self->admit(newcomer, nullptr, isFavoured);
    });
    return;
  }
  const double now = hv::Clock::shared().monotonic();
  // The favoured question is passed as a callback, so places_ asks it only when it needs the
  // answer.
  const HTTPServerPlaces::Decision decision = places_->placeFor(now, [&] { return favoured.value_or(false); });
  // Turned away: its socket closes with the last reference.
  if (!decision.admit) return;
  if (decision.givesWay) {
    if (auto leaving = connectionAt(decision.givesWay)) leaving->giveWay();  // leaves the list when it dies
  }
  places_->add(newcomer.get(), now);
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    connections_.push_back(newcomer);
  }
  // An answer already obtained while the places were full is recorded, so it need not be asked
  // again.
  if (favoured) places_->settleFavoured(newcomer.get(), *favoured);
  // From half full on, every place's answer is asked ahead: settled by the time the places
  // are full and it is wanted.
  const bool halfFull = places_->held() * 2 >= places_->bound();
  // The first admit that finds the places half full asks about every place; after that, while they
  // stay half full, only an unanswered newcomer is asked. With a bound of 64, the 32nd held place
  // triggers askAll.
  if (favouredCheck_ && halfFull && !askedAhead_)
    places_->askAll();
  else if (favouredCheck_ && halfFull && !favoured)
    places_->ask(newcomer.get());
  // Returns to false below half full, so crossing the line again asks about all places once more.
  askedAhead_ = halfFull;
  newcomer->start();  // at once: this is its queue
}

void HTTPServer::socketIsShortOfDescriptors(const std::shared_ptr<GCDAsyncSocket>&) {
  auto self = shared_from_this();
  // makeRoom uses places_, so it runs on connectionQueue_.
  connectionQueue_->async([self]() mutable {
    self->makeRoom();
    self.reset();
  });
}

void HTTPServer::makeRoom() {
  // Descriptors may run out before the bound (other parts of the process use them too):
  // then too a connection that waited gives way, or idle peers could hold every place.
  // One at a time: the listener asks again while the last one is still closing.
  if (makingRoom_) return;
  // A null result means no place was chosen, and the next shortage call may try again.
  makingRoom_ = places_->makeRoom(hv::Clock::shared().monotonic());
  if (!makingRoom_) return;
  if (auto leaving = connectionAt(makingRoom_)) leaving->giveWay();
}

void HTTPServer::connectionDidDie(const void* connection) {
  std::shared_ptr<HTTPConnection> dropped;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    dropped = takeOut(connections_, connection);
  }
  // Another server's connections die on their own queues; this one's on its connections'
  // queue, listed or not (stop() lets go of the list at once).
  if (!connectionQueue_->isCurrent()) return;
  places_->remove(connection);
  // Its descriptors are free: the waiting newcomer need not wait for the listener's pause.
  if (connection == makingRoom_) {
    makingRoom_ = nullptr;
    asyncSocket_->acceptAgain();
  }
}

void HTTPServer::webSocketDidDie(const void* ws) {
  std::shared_ptr<HTTPWebSocketHook> dropped;  // released after the lock
  // dropped is declared before the guard, and locals are destroyed in reverse order, so the lock
  // is released before the WebSocket reference.
  std::lock_guard<std::mutex> lock(webSocketsLock_);
  dropped = takeOut(webSockets_, ws);
}

// ---------------------------------------------------------------------------
// Publishing

void HTTPServer::publishBonjour() {
  requireServerQueue();
  // Without a service type nothing is published, and netService_ stays null.
  if (!type_) return;
  netService_ = hv::NetService::create(domain_, *type_, name_, asyncSocket_->localPort());
  netService_->setDelegate(std::weak_ptr<hv::NetServiceDelegate>(weak_from_this()));
  std::optional<hv::Data> txtRecordData;
  if (txtRecordDictionary_) txtRecordData = hv::NetService::dataFromTXTRecordDictionary(*txtRecordDictionary_);
  startBonjourThreadIfNeeded();
  auto ns = netService_;
  performBonjourBlock([ns, txtRecordData] {
    ns->publish();
    // The TXT record is set after publish, in the same block on the Bonjour thread.
    if (txtRecordData) ns->setTXTRecordData(txtRecordData);
  });
}

void HTTPServer::unpublishBonjour() {
  requireServerQueue();
  if (netService_) {
    auto ns = netService_;
    performBonjourBlock([ns] { ns->stop(); });
    // Reset only after stop has run, since performBonjourBlock waits for it.
    netService_.reset();
  }
}

void HTTPServer::republishBonjour() {
  auto self = shared_from_this();
  serverQueue_->async([self]() mutable {
    // A new service is made from the current domain, type, name and port.
    self->unpublishBonjour();
    self->publishBonjour();
    self.reset();
  });
}

void HTTPServer::netServiceDidPublish(hv::NetService& ns) {
  HTTPLogInfo("Bonjour Service Published: domain({}) type({}) name({})", ns.domain(), ns.type(), ns.name());
}

void HTTPServer::netServiceDidNotPublish(hv::NetService& ns, const hv::Dictionary& errorDict) {
  HTTPLogError("Failed to Publish Service: domain({}) type({}) name({}) - {}", ns.domain(), ns.type(), ns.name(),
               hv::Value(errorDict).description());
}

void HTTPServer::startBonjourThreadIfNeeded() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& bt = BonjourThread::shared();
    // The thread captures bt by reference; bt is never destroyed, so the detached thread can keep
    // using it.
    std::thread([&bt] {
      hv::RunLoop& loop = hv::RunLoop::current();
      {
        std::lock_guard<std::mutex> lock(bt.mutex);
        bt.loop = &loop;
        bt.id = std::this_thread::get_id();
      }
      bt.cv.notify_all();
      loop.run();
    }).detach();
    std::unique_lock<std::mutex> lock(bt.mutex);
    // Waits until the thread has stored its loop, so performBonjourBlock never posts to a null
    // loop.
    bt.cv.wait(lock, [&] { return bt.loop != nullptr; });
  });
}

void HTTPServer::performBonjourBlock(const std::function<void()>& block) {
  startBonjourThreadIfNeeded();
  auto& bt = BonjourThread::shared();
  // Already on the Bonjour thread, the block runs directly: posting it and waiting would block the
  // very loop that must run it.
  if (std::this_thread::get_id() == bt.id) {
    block();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  // The state is shared so that it outlives whichever side finishes last. block is captured by
  // reference, which holds because this call waits for done.
  auto state = std::make_shared<Done>();
  bt.loop->post([state, &block] {
    if (std::this_thread::get_id() != BonjourThread::shared().id) {
      state->error = std::make_exception_ptr(std::logic_error("Executed on incorrect thread"));
    } else {
      try {
        block();
      } catch (...) {
        // Exceptions thrown by the block are carried back and rethrown on the caller's thread.
        state->error = std::current_exception();
      }
    }
    // done is set under the mutex, so the waiter cannot miss the notification.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
}
