/*
 * Runs a WebSocket connection over a pair of byte streams, as a client that opens its own streams
 * or as a server handed open ones. A driver turns input bytes into message, ping and close events
 * and returns its output through driverWrite into outputBuffer_; stream I/O, driver calls and
 * state changes happen on the work queue, while delegate reports go through executeDelegate. Flow
 * control ties the two pumps together: reading stops while outputBuffer_ is above
 * kOutputHighWater, while too many received messages await the delegate, or while a compressed
 * message is being parsed in shares. Callers create the object, optionally set stream properties,
 * call open once, and only then send; close and failure end in one report to the delegate.
 */
#include "servers/WebSocketConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "core/MLog.h"

namespace {

// One read takes a large message whole: 4 KiB pieces cost a system call and a parse step each.
constexpr size_t kMessageReadChunk = 64 * 1024;
// Reads per turn before other work of the queue gets a go.
constexpr int kReadsPerTurn = 16;

}  // namespace

// Only the driver's rules decide this.
bool PSWebSocket::isWebSocketRequest(const PSWebSocketRequest& request) {
  return PSWebSocketDriver::isWebSocketRequest(request);
}

std::shared_ptr<PSWebSocket> PSWebSocket::serverSocketWithRequest(const PSWebSocketRequest& request,
                                                                  std::shared_ptr<PSWebSocketStream> inputStream,
                                                                  std::shared_ptr<PSWebSocketStream> outputStream) {
  // Server sockets get streams that are already open; an open-completed event in server mode
  // throws in streamHandleEvent.
  std::shared_ptr<PSWebSocket> socket(new PSWebSocket(Server, request));
  socket->inputStream_ = std::move(inputStream);
  socket->outputStream_ = std::move(outputStream);
  return socket;
}

std::shared_ptr<PSWebSocket> PSWebSocket::clientSocketWithRequest(const PSWebSocketRequest& request) {
  std::shared_ptr<PSWebSocket> socket(new PSWebSocket(Client, request));
  // scheme://host[:port]/path; an IPv6 host in brackets.
  const std::string& url = request.url;
  const size_t schemeEnd = url.find("://");
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t pathStart = url.find_first_of("/?#", authorityStart);
  std::string authority =
      url.substr(authorityStart, pathStart == std::string::npos ? std::string::npos : pathStart - authorityStart);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::optional<unsigned long> port;
  const size_t close = authority.find(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    host = authority.substr(0, colon);
    const std::string digits = authority.substr(colon + 1);
    // At most five digits, so stoul cannot overflow. Zero or values above 65535 are rejected
    // below.
    if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos)
      port = std::stoul(digits);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host or an out-of-range port throws before any stream is created.
  if (host.empty() || (port && (*port == 0 || *port > 65535)))
    throw PSWebSocketException("Invalid State", "Failed to create streams for client socket");
  // With no port in the URL, a secure scheme uses 443 and anything else 80.
  const uint16_t thePort = static_cast<uint16_t>(port.value_or(socket->secure_ ? 443 : 80));
  auto [input, output] =
      PSWebSocketStream::pairToHost(host, thePort, socket->secure_ ? std::optional<bool>(true) : std::nullopt);
  if (!input || !output) throw PSWebSocketException("Invalid State", "Failed to create streams for client socket");
  static const char* const kServiceTypes[] = {"kCFStreamNetworkServiceTypeVoIP", "kCFStreamNetworkServiceTypeVideo",
                                              "kCFStreamNetworkServiceTypeBackground",
                                              "kCFStreamNetworkServiceTypeVoice"};
  // Values 1–4 pick the matching entry of kServiceTypes for both streams. Any other value leaves
  // the streams' service type alone.
  if (request.networkServiceType >= 1 && request.networkServiceType <= 4) {
    const hv::Value type{std::string(kServiceTypes[request.networkServiceType - 1])};
    input->setProperty(type, kCFStreamNetworkServiceType);
    output->setProperty(type, kCFStreamNetworkServiceType);
  }
  socket->inputStream_ = std::move(input);
  socket->outputStream_ = std::move(output);
  return socket;
}

// Read on the work queue; with no output stream the result is an empty value.
hv::Value PSWebSocket::copyStreamPropertyForKey(const std::string& key) {
  hv::Value result;
  executeWorkAndWait([&] {
    if (outputStream_) result = outputStream_->property(key);
  });
  return result;
}

void PSWebSocket::setStreamProperty(hv::Value value, const std::string& key) {
  bool allowed = false;
  executeWorkAndWait([&] {
    // Properties may be set only before open and while connecting. The check and the change happen
    // in one step on the work queue, and the exception is thrown on the caller's thread
    // afterwards. Only the output stream gets the value.
    allowed = !opened_ && readyState_ == PSWebSocketReadyStateConnecting;
    if (allowed && outputStream_) outputStream_->setProperty(std::move(value), key);
  });
  if (!allowed)
    throw PSWebSocketException("Invalid State", "You cannot set stream properties on a PSWebSocket once it is opened.");
}

PSWebSocket::PSWebSocket(Mode mode, const PSWebSocketRequest& request)
    : PSWebSocketQueues("PSWebSocket <" + request.url + ">"), mode_(mode), request_(request) {
  // The driver keeps a plain pointer to this object as its delegate.
  driver_ = mode == Server ? PSWebSocketDriver::serverDriverWithRequest(request_)
                           : PSWebSocketDriver::clientDriverWithRequest(request_);
  driver_->setDelegate(this);
  const std::string scheme = pshttp::lowercased(request_.url.substr(0, request_.url.find(':')));
  secure_ = scheme.rfind("https", 0) == 0 || scheme.rfind("wss", 0) == 0;
  // Bytes that arrived with the request body are parsed before anything read from the stream. The
  // body is cleared so they are not held twice.
  if (!request_.body.empty()) {
    inputBuffer_.appendData(request_.body);
    request_.body.clear();
  }
}

PSWebSocket::~PSWebSocket() {
  // No task of ours is queued any more (each holds us): closing the streams is enough.
  if (inputStream_) inputStream_->close();
  if (outputStream_) outputStream_->close();
}

void PSWebSocket::setMaxMessageLength(size_t length) {
  auto self = shared_from_this();
  // Applied asynchronously on the work queue, after work already queued there.
  executeWork([self, length] { self->driver_->setMaxMessageLength(length); });
}

// ---- Public operations ----------------------------------------------------------------------

void PSWebSocket::open() {
  auto self = shared_from_this();
  executeWork([self] { self->openOnQueue(); });
}

void PSWebSocket::openOnQueue() {
  // A second open, or an open after closing started, throws on the work queue.
  if (opened_ || readyState_ != PSWebSocketReadyStateConnecting)
    throw PSWebSocketException("Invalid State", "You cannot open a PSWebSocket more than once.");
  opened_ = true;
  auto self = shared_from_this();
  if (inputStream_) inputStream_->setDelegate(std::static_pointer_cast<PSWebSocketStreamDelegate>(self));
  if (outputStream_) outputStream_->setDelegate(std::static_pointer_cast<PSWebSocketStreamDelegate>(self));
  // While the driver starts, its handshake bytes only collect in outputBuffer_, because
  // driverWrite does not pump during batching. They are written once the streams are scheduled and
  // opened below.
  batchingWrites_ = true;
  driver_->start();
  batchingWrites_ = false;
  if (inputStream_) inputStream_->scheduleOnQueue(workQueue_);
  if (outputStream_) outputStream_->scheduleOnQueue(workQueue_);
  if (inputStream_ && inputStream_->status() == PSStreamStatus::NotOpen) inputStream_->open();
  if (outputStream_ && outputStream_->status() == PSStreamStatus::NotOpen) outputStream_->open();
  pumpInputRepeatedly();
  pumpOutput();
  // The timer holds only a weak pointer, so it does not keep the socket alive. It fails the
  // connection with code 1 only if it is still connecting when the timer fires.
  if (request_.timeoutInterval > 0) {
    std::weak_ptr<PSWebSocket> weak = self;
    workQueue_->asyncAfter(request_.timeoutInterval, [weak] {
      auto socket = weak.lock();
      if (socket && socket->readyState_ == PSWebSocketReadyStateConnecting) socket->failWithCode(1, "Timed out.");
    });
  }
}

void PSWebSocket::send(PSWebSocketMessage message) {
  // Counted before queuing, so sendOnQueue can tell whether more sends are already behind it.
  sendsOnTheWay_.fetch_add(1);
  auto self = shared_from_this();
  executeWorkHereIfIdle([self, message = std::move(message)]() mutable { self->sendOnQueue(message); });
}

void PSWebSocket::releaseOutput() {
  // Only the release that brings outputHolds_ from 1 to 0 pumps. With two holds, the first release
  // returns early and the second writes.
  if (outputHolds_.fetch_sub(1) != 1) return;
  auto self = shared_from_this();
  executeWorkHereIfIdle([self] { self->pumpOutput(); });
}

void PSWebSocket::recycleMessage(PSWebSocketMessage message) {
  auto* data = std::get_if<hv::Data>(&message);
  // Only binary messages with allocated storage are kept, at most two at a time. pumpInput hands
  // them to the driver before its next read.
  if (!data || data->capacity() == 0) return;
  std::lock_guard lock(recycledMutex_);
  if (recycled_.size() < 2) recycled_.push_back(std::move(*data));
}

void PSWebSocket::sendOnQueue(PSWebSocketMessage& message) {
  // The last of several sends queued one behind the other writes them all.
  const bool lastOnTheWay = sendsOnTheWay_.fetch_sub(1) == 1;
  // Throws on the work queue if the socket was never opened or its handshake has not finished.
  if (!opened_ || readyState_ == PSWebSocketReadyStateConnecting)
    throw PSWebSocketException("Invalid State",
                               "You cannot send a PSWebSocket messages before it is finished opening.");
  batchingWrites_ = true;
  if (const auto* text = std::get_if<std::string>(&message))
    driver_->sendText(*text);
  else
    driver_->sendBinary(std::get<hv::Data>(message));
  batchingWrites_ = false;
  if (lastOnTheWay && outputHolds_.load() == 0) pumpOutput();
  // Written out or copied to the output buffer: the storage serves the next message read.
  if (auto* data = std::get_if<hv::Data>(&message)) driver_->recycleBuffer(std::move(*data));
}

void PSWebSocket::ping(hv::Data data, std::function<void(const hv::Data&)> handler) {
  auto self = shared_from_this();
  executeWork([self, data = std::move(data), handler = std::move(handler)]() mutable {
    // Handlers are kept in order and taken one per pong in driverDidReceivePong. A ping sent
    // without a handler adds nothing to the list.
    if (handler) self->pingHandlers_.push_back(std::move(handler));
    self->batchingWrites_ = true;
    self->driver_->sendPing(data);
    self->batchingWrites_ = false;
    self->pumpOutput();
  });
}

void PSWebSocket::closeWithCode(long code, std::optional<std::string> reason) {
  auto self = shared_from_this();
  executeWork([self, code, reason = std::move(reason)] { self->closeOnQueue(code, reason); });
}

void PSWebSocket::closeOnQueue(long code, std::optional<std::string> reason) {
  // Only a connecting or open socket starts closing; later calls do nothing.
  if (readyState_ != PSWebSocketReadyStateConnecting && readyState_ != PSWebSocketReadyStateOpen) return;
  const PSWebSocketReadyState old = readyState_;
  readyState_ = PSWebSocketReadyStateClosing;
  // A close frame is sent only on an open connection; a connecting one is just torn down.
  // closeCode_ records the code for the later report.
  if (old == PSWebSocketReadyStateOpen) {
    closeCode_ = code;
    batchingWrites_ = true;
    driver_->sendCloseCode(code, reason);
    batchingWrites_ = false;
  }
  // The output already buffered, close frame included, is flushed before the streams close. The
  // backstop ends the connection if that never happens.
  disconnectGracefully();
  scheduleCloseBackstop();
}

// A peer that never takes the rest of the output must not keep the socket for ever.
void PSWebSocket::scheduleCloseBackstop() {
  std::weak_ptr<PSWebSocket> weak = shared_from_this();
  workQueue_->asyncAfter(kCloseBackstopSeconds, [weak] {
    auto socket = weak.lock();
    // Nothing is done if the streams are already gone, that is, if a normal close or failure
    // already ran disconnect.
    if (!socket || (!socket->inputStream_ && !socket->outputStream_)) return;
    socket->readyState_ = PSWebSocketReadyStateClosed;
    socket->disconnect();
    // The close is reported as not clean, unless a close or failure has already been reported.
    if (!socket->sentClose_ && !socket->failed_) {
      socket->sentClose_ = true;
      socket->notifyDidCloseWithCode(socket->closeCode_, socket->closeReason_, false);
    }
  });
}

PSWebSocketReadyState PSWebSocket::readyState() {
  PSWebSocketReadyState state = PSWebSocketReadyStateConnecting;
  // Read synchronously on the work queue, so the answer reflects all work queued before the call.
  executeWorkAndWait([&] { state = readyState_; });
  return state;
}

bool PSWebSocket::isInputPaused() {
  bool paused = false;
  executeWorkAndWait([&] { paused = inputPaused_; });
  return paused;
}

void PSWebSocket::setInputPaused(bool paused) {
  executeWorkAndWait([&] {
    if (paused == inputPaused_) return;
    inputPaused_ = paused;
    // Unpausing restarts reading at once, because no stream event may come for bytes that are
    // already waiting.
    if (!paused) pumpInputRepeatedly();
  });
}

bool PSWebSocket::isOutputPaused() {
  bool paused = false;
  executeWorkAndWait([&] { paused = outputPaused_; });
  return paused;
}

void PSWebSocket::setOutputPaused(bool paused) {
  executeWorkAndWait([&] {
    if (paused == outputPaused_) return;
    outputPaused_ = paused;
    // Unpausing flushes whatever collected in outputBuffer_ while paused.
    if (!paused) pumpOutput();
  });
}

std::optional<hv::Data> PSWebSocket::remoteAddress() {
  std::shared_ptr<PSWebSocketStream> stream;
  executeWorkAndWait([&] { stream = inputStream_; });
  if (!stream) return std::nullopt;
  // The peer address comes from the input stream's native socket. No stream, an invalid handle or
  // a failed getpeername all give nullopt.
  const int fd = stream->nativeSocketHandle();
  if (fd < 0) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  return hv::Data(bytes, bytes + length);
}

std::optional<std::string> PSWebSocket::remoteHost() {
  auto address = remoteAddress();
  // At least the family field must be present before the address is read as a sockaddr.
  if (!address || address->size() < sizeof(sa_family_t)) return std::nullopt;
  sockaddr_storage storage{};
  std::copy(address->begin(), address->end(), reinterpret_cast<uint8_t*>(&storage));
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    if (!::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return std::nullopt;
    port = ntohs(in->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) return std::nullopt;
    port = ntohs(in6->sin6_port);
  } else {
    return std::nullopt;
  }
  return std::string(host) + ":" + std::to_string(port);
}

// ---- Driver events (on the work queue) -----------------------------------------------------

void PSWebSocket::driverDidOpen(PSWebSocketDriver&) {
  // The driver may open only once, and only from the connecting state.
  if (readyState_ != PSWebSocketReadyStateConnecting)
    throw PSWebSocketException("Invalid State", "Ready state must be connecting to become open");
  readyState_ = PSWebSocketReadyStateOpen;
  notifyDidOpen();
  // The streams may not be scheduled yet while the driver starts; open pumps them then.
  if (!batchingWrites_) {
    pumpInputRepeatedly();
    pumpOutput();
  }
}

void PSWebSocket::driverDidReceiveMessage(PSWebSocketDriver&, PSWebSocketMessage message) {
  notifyDidReceiveMessage(std::move(message));
}

void PSWebSocket::driverDidReceivePing(PSWebSocketDriver&, const hv::Data& payload) {
  auto self = shared_from_this();
  // A ping counts as input work until its pong is written, so a flood of pings also stops reading
  // at kMaxInputWorkInFlight.
  beginInputWork();
  // The pong goes through the delegate queue before returning to the work queue, so it is written
  // behind delegate work queued earlier.
  executeDelegate([self, payload] {
    self->executeWork([self, payload] {
      self->batchingWrites_ = true;
      self->driver_->sendPong(payload);
      self->batchingWrites_ = false;
      self->pumpOutput();
      self->endInputWork();
    });
  });
}

void PSWebSocket::endInputWork() {
  // fetch_sub returns the earlier count. Reading restarts only when that count was exactly the
  // limit, that is, when the limit had stopped input. Other decrements leave the pump to its usual
  // triggers.
  if (inputWorkInFlight_.fetch_sub(1) != kMaxInputWorkInFlight) return;
  auto self = shared_from_this();
  executeWork([self] { self->pumpInputRepeatedly(); });
}

void PSWebSocket::driverDidReceivePong(PSWebSocketDriver&, const hv::Data& payload) {
  // A pong with no waiting handler is ignored. Otherwise the oldest handler gets this payload on
  // the delegate queue.
  if (pingHandlers_.empty()) return;
  auto handler = std::move(pingHandlers_.front());
  pingHandlers_.pop_front();
  executeDelegate([handler = std::move(handler), payload] { handler(payload); });
}

// A violation ends the connection, but the answers owed to the messages and pings read
// before it are written first: the failure waits until the delegate has had those events.
void PSWebSocket::driverDidFailWithError(PSWebSocketDriver&, const hv::Error& error) {
  auto self = shared_from_this();
  executeDelegate([self, error] {
    // Without a delegate, the failure runs as soon as this task runs on the delegate queue.
    auto fail = [self, error] { self->failWithError(error); };
    if (auto delegate = self->delegate())
      delegate->webSocketAfterReportedEvents(self, fail);
    else
      fail();
  });
}

void PSWebSocket::driverDidCloseWithCode(PSWebSocketDriver&, long code, std::optional<std::string> reason) {
  // The peer's reason is kept for the close report. An open connection answers with code 1000,
  // while one that started the close itself does not send a second frame.
  receivedClose_ = true;
  closeReason_ = std::move(reason);
  if (readyState_ == PSWebSocketReadyStateOpen) closeOnQueue(1000, std::nullopt);
  auto self = shared_from_this();
  // Queued after the current work, so the answering close frame is already in outputBuffer_ when
  // the flush and close begin.
  executeWork([self] { self->disconnectGracefully(); });
}

void PSWebSocket::driverWrite(PSWebSocketDriver&, const uint8_t* bytes, size_t length) {
  // Once closing or disconnected, the driver's further output is dropped.
  if (closeWhenFinishedOutput_) return;
  outputBuffer_.appendBytes(bytes, length);
  // During batching, bytes only collect; the code that set batchingWrites_ pumps afterwards.
  if (!batchingWrites_) pumpOutput();
}

// ---- Failure ---------------------------------------------------------------------------------

void PSWebSocket::failWithCode(long code, std::string reason) {
  failWithError(PSWebSocketDriver::errorWithCode(code, std::move(reason)));
}

void PSWebSocket::failWithError(const hv::Error& error) {
  auto self = shared_from_this();
  // These two errors become a close with their own code, sent to the peer if the connection is
  // open and reported as a close. Every other error is reported as a failure.
  if (error.domain == PSWebSocketErrorDomain &&
      (error.code == PSWebSocketStatusCodeProtocolError || error.code == PSWebSocketStatusCodeMessageTooBig)) {
    // The peer is told why in a close frame; the report is a close with that code.
    executeWork([self, error] {
      self->closeCode_ = error.code;
      self->closeReason_ = error.description;
      self->closeOnQueue(error.code, error.description);
      self->executeWork([self] { self->disconnectGracefully(); });
    });
    return;
  }
  executeWork([self, error] {
    // A connection that is already closed reports nothing more.
    if (self->readyState_ == PSWebSocketReadyStateClosed) return;
    self->failed_ = true;
    self->readyState_ = PSWebSocketReadyStateClosed;
    self->notifyDidFailWithError(error);
    self->disconnectGracefully();
    // A failure reported while the streams remain open still has the backstop to force them shut.
    if (self->inputStream_ || self->outputStream_) self->scheduleCloseBackstop();
  });
}

// ---- Pumps -------------------------------------------------------------------------------------

bool PSWebSocket::canPumpInput() const {
  // Reading waits while the output buffer is above kOutputHighWater and while
  // kMaxInputWorkInFlight messages or pings await the delegate, so a peer cannot grow either side
  // without limit. It also waits while deferred parsing is running or another pumpInput call is
  // active.
  return (readyState_ == PSWebSocketReadyStateConnecting || readyState_ == PSWebSocketReadyStateOpen) &&
         !pumpingInput_ && !parsingDeferred_ && !inputPaused_ && inputStream_ && inputStream_->hasBytesAvailable() &&
         !driver_->hasFailed() && outputBuffer_.bytesAvailable() <= kOutputHighWater &&
         inputWorkInFlight_.load() < kMaxInputWorkInFlight;
}

void PSWebSocket::pumpInputRepeatedly() {
  // At most kReadsPerTurn reads; if more input remains, the rest is queued as new work so other
  // tasks on the queue run in between.
  for (int i = 0; i < kReadsPerTurn; ++i) {
    if (!canPumpInput()) break;
    pumpInput();
  }
  if (canPumpInput()) {
    auto self = shared_from_this();
    executeWork([self] { self->pumpInputRepeatedly(); });
  }
}

void PSWebSocket::pumpInput() {
  if (!canPumpInput()) return;
  pumpingInput_ = true;
  std::shared_ptr<PSWebSocketStream> stream = inputStream_;
  {
    std::lock_guard lock(recycledMutex_);
    // Buffers returned through recycleMessage go back to the driver before it needs storage for
    // the next message.
    for (hv::Data& data : recycled_) driver_->recycleBuffer(std::move(data));
    recycled_.clear();
  }
  uint8_t chunk[kMessageReadChunk];
  const long count = stream->read(chunk, sizeof chunk);
  bool turnSpent = false;
  if (count > 0) {
    // With nothing buffered, the driver parses straight from the chunk and only the unparsed tail
    // is copied. If 1000 bytes are read and 990 parsed, 10 are buffered. When bytes are already
    // buffered, the chunk is appended behind them to keep the order.
    if (!inputBuffer_.hasBytesAvailable()) {
      long consumed = driver_->execute(chunk, static_cast<size_t>(count));
      if (consumed < 0) consumed = 0;
      turnSpent = driver_->turnSpent();
      if (consumed < count) inputBuffer_.appendBytes(chunk + consumed, static_cast<size_t>(count - consumed));
    } else {
      inputBuffer_.appendBytes(chunk, static_cast<size_t>(count));
    }
  } else if (count == -1) {
    // A failed read reports the stream's error, or an input/output error if the stream gives none.
    // A read of 0 bytes changes nothing.
    failWithError(stream->streamError().value_or(hv::Error{"NSPOSIXErrorDomain", 5, "Input/output error"}));
  }
  // If the driver used up its turn, from the chunk or the buffer, the rest is parsed in shares by
  // deferParsing. Otherwise parsing ends here.
  if (turnSpent || !parseBufferedInput())
    deferParsing();
  else
    finishParsing();
  pumpingInput_ = false;
}

bool PSWebSocket::parseBufferedInput() {
  // Returns false while the driver's turn is spent and bytes remain. It returns true once the
  // buffer is empty, the driver has failed, or the driver parsed nothing because it needs more
  // bytes.
  while (inputStream_ && inputBuffer_.hasBytesAvailable() && !driver_->hasFailed()) {
    const long consumed = driver_->execute(inputBuffer_.bytes(), inputBuffer_.bytesAvailable());
    // The offset moves past the parsed bytes; compact later drops them from storage.
    if (consumed > 0) inputBuffer_.setOffset(inputBuffer_.offset() + consumed);
    if (driver_->turnSpent()) return false;
    if (consumed < 1) break;
  }
  return true;
}

void PSWebSocket::finishParsing() {
  // An input flush is reported only when the connection is open and neither the stream nor the
  // buffer holds unread bytes.
  inputBuffer_.compact();
  if (readyState_ == PSWebSocketReadyStateOpen && inputStream_ && !inputStream_->hasBytesAvailable() &&
      !inputBuffer_.hasBytesAvailable())
    notifyDidFlushInput();
}

// The driver has inflated its share of a compressed message for this turn. The rest is
// parsed off the thread this turn ran on (the descriptor events' thread, which keeps the
// work queue and runs every connection's reads), a share at a time, with the queue's other
// work in between; nothing more is read meanwhile.
void PSWebSocket::deferParsing() {
  // canPumpInput checks this flag, so no new bytes are read until the deferred parsing has caught
  // up.
  parsingDeferred_ = true;
  auto self = shared_from_this();
  hv::DispatchQueue::global()->async([self] {
    bool more = true;
    while (more) {
      // Each share runs on the work queue while this global-queue task waits for it. When a share
      // finishes the input, the flag is cleared and reading resumes.
      self->executeWorkAndWait([&] {
        runGuarded([&] {
          more = !self->parseBufferedInput();
          if (more) return;
          self->parsingDeferred_ = false;
          self->finishParsing();
          self->pumpInputRepeatedly();
        });
      });
    }
  });
}

void PSWebSocket::pumpOutput() {
  // Guarded against re-entry, because the failure and close paths below can lead back here.
  if (pumpingOutput_ || outputPaused_) return;
  pumpingOutput_ = true;
  // Records whether input was stopped by the high-water mark, so that falling back below it
  // restarts reading at the end.
  const bool wasHeldBack = outputBuffer_.bytesAvailable() > kOutputHighWater;
  do {
    while (outputStream_ && outputStream_->hasSpaceAvailable() && outputBuffer_.hasBytesAvailable()) {
      const long written = outputStream_->write(outputBuffer_.bytes(), outputBuffer_.bytesAvailable());
      // A failed write marks the socket failed and closed and drops the streams before reporting.
      // Returning at once leaves the rest of the buffer unwritten.
      if (written < 0) {
        failed_ = true;
        readyState_ = PSWebSocketReadyStateClosed;
        disconnect();
        notifyDidFailWithError(
            PSWebSocketDriver::errorWithCode(PSWebSocketErrorCodeConnectionFailed, "Failed to write to output stream"));
        pumpingOutput_ = false;
        return;
      }
      // A write of 0 bytes stops writing until the next space-available event.
      if (written == 0) break;
      outputBuffer_.setOffset(outputBuffer_.offset() + written);
    }
    // A requested close happens only when every byte, close frame included, has been written and
    // the input stream is open. sentClose_ makes it happen once. It counts as a clean close unless
    // a failure was reported.
    if (closeWhenFinishedOutput_ && !outputBuffer_.hasBytesAvailable() && inputStream_ &&
        inputStream_->status() != PSStreamStatus::NotOpen && inputStream_->status() != PSStreamStatus::Closed &&
        !sentClose_) {
      sentClose_ = true;
      readyState_ = PSWebSocketReadyStateClosed;
      disconnect();
      if (!failed_) notifyDidCloseWithCode(closeCode_, closeReason_, true);
    }
    outputBuffer_.compact();
    if (readyState_ == PSWebSocketReadyStateOpen && outputStream_ && outputStream_->hasSpaceAvailable() &&
        !outputBuffer_.hasBytesAvailable())
      notifyDidFlushOutput();
  } while (outputStream_ && outputStream_->hasSpaceAvailable() && outputBuffer_.hasBytesAvailable());
  pumpingOutput_ = false;
  // Reading resumes only if it had been held back by the output and the buffer has now drained
  // below the mark.
  if (wasHeldBack && outputBuffer_.bytesAvailable() <= kOutputHighWater) pumpInputRepeatedly();
}

void PSWebSocket::disconnectGracefully() {
  // Further driver output is refused, and the stream closes once pumpOutput has written what is
  // already buffered.
  closeWhenFinishedOutput_ = true;
  pumpOutput();
}

void PSWebSocket::disconnect() {
  closeWhenFinishedOutput_ = true;  // nothing more is written
  if (inputStream_) {
    // Delegates are cleared before closing, so the old streams send no more events. The ones
    // already queued are ignored by the stream check in streamHandleEvent.
    inputStream_->setDelegate({});
    inputStream_->close();
  }
  if (outputStream_) {
    outputStream_->setDelegate({});
    outputStream_->close();
  }
  inputStream_.reset();
  outputStream_.reset();
}

// ---- Stream events (on the work queue) ----------------------------------------------------

void PSWebSocket::streamHandleEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event) {
  // Events that arrive off the work queue run again on it, as stated in the comment below.
  if (!workQueue_->isCurrent()) {
    // Handed over by the network thread: go on on our own queue, there and then when the
    // queue is idle (reading and parsing never block), which saves waking a second thread
    // for every message.
    auto self = shared_from_this();
    executeWorkHereIfIdle([self, stream, event] { self->streamHandleEvent(stream, event); });
    return;
  }
  // Events from streams the socket no longer holds, for example after disconnect, are ignored.
  if (stream != inputStream_ && stream != outputStream_) return;
  runGuarded([&] {
    switch (event) {
      case PSStreamEventOpenCompleted:
        if (mode_ == Server)
          throw PSWebSocketException("Invalid State", "Server mode should have already opened streams.");
        if (readyState_ == PSWebSocketReadyStateConnecting || readyState_ == PSWebSocketReadyStateOpen) {
          pumpOutput();
          pumpInputRepeatedly();
        }
        break;
      case PSStreamEventHasBytesAvailable: pumpInputRepeatedly(); break;
      case PSStreamEventHasSpaceAvailable: pumpOutput(); break;
      case PSStreamEventErrorOccurred:
        failWithError(stream->streamError().value_or(hv::Error{"NSPOSIXErrorDomain", 5, "Input/output error"}));
        // The failure is queued, and the unparsed input is dropped at once.
        inputBuffer_.reset();
        break;
      case PSStreamEventEndEncountered: {
        // Bytes still in the stream are read and parsed first, so a close frame that arrived just
        // before the end is seen.
        pumpInput();
        if (auto error = stream->streamError()) {
          failWithError(*error);
          break;
        }
        readyState_ = PSWebSocketReadyStateClosed;
        if (sentClose_ || failed_) break;
        if (receivedClose_) {
          // The peer said goodbye and went: that is a clean close.
          sentClose_ = true;
          disconnect();
          // A close from the peer followed by the end is a clean close, with the recorded code or
          // 1000 if none was set.
          notifyDidCloseWithCode(closeCode_ ? closeCode_ : 1000, closeReason_, true);
          break;
        }
        // An end with no close frame from the peer is reported as a failure naming the stream that
        // ended.
        failed_ = true;
        disconnect();
        const char* which = stream->direction() == PSWebSocketStream::Direction::Input ? "Input" : "Output";
        notifyDidFailWithError(PSWebSocketDriver::errorWithCode(PSWebSocketErrorCodeConnectionFailed,
                                                                std::string(which) + " stream end encountered"));
        break;
      }
    }
  });
}

// ---- Delegate notifications -------------------------------------------------------------------

void PSWebSocket::notifyDidOpen() {
  auto self = shared_from_this();
  executeDelegate([self] {
    if (auto delegate = self->delegate()) delegate->webSocketDidOpen(self);
  });
}

void PSWebSocket::notifyDidReceiveMessage(PSWebSocketMessage message) {
  auto self = shared_from_this();
  // Each message counts as input work until the delegate has handled it, which limits how many can
  // wait on the delegate queue.
  beginInputWork();
  executeDelegate([self, message = std::move(message)]() mutable {
    if (auto delegate = self->delegate()) delegate->webSocketDidReceiveMessage(self, std::move(message));
    self->endInputWork();
  });
}

void PSWebSocket::notifyDidFailWithError(const hv::Error& error) {
  auto self = shared_from_this();
  executeDelegate([self, error] {
    if (auto delegate = self->delegate()) delegate->webSocketDidFailWithError(self, error);
  });
}

void PSWebSocket::notifyDidCloseWithCode(long code, std::optional<std::string> reason, bool wasClean) {
  auto self = shared_from_this();
  executeDelegate([self, code, reason = std::move(reason), wasClean] {
    if (auto delegate = self->delegate()) delegate->webSocketDidCloseWithCode(self, code, reason, wasClean);
  });
}

// Flush reports are queued only for delegates that ask for them, so the other delegates get no
// task per flush.
bool PSWebSocket::delegateImplementsFlushReports() const {
  auto delegate = this->delegate();
  return delegate && delegate->implementsFlushReports();
}

void PSWebSocket::notifyDidFlushInput() {
  if (!delegateImplementsFlushReports()) return;
  auto self = shared_from_this();
  executeDelegate([self] {
    if (auto delegate = self->delegate()) delegate->webSocketDidFlushInput(self);
  });
}

void PSWebSocket::notifyDidFlushOutput() {
  if (!delegateImplementsFlushReports()) return;
  auto self = shared_from_this();
  executeDelegate([self] {
    if (auto delegate = self->delegate()) delegate->webSocketDidFlushOutput(self);
  });
}
