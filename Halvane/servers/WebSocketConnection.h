// One WebSocket connection: moves bytes between the socket streams and its buffers,
// lets the protocol driver turn them into messages, keeps the ready state, runs the
// closing handshake and reports to its delegate on the delegate queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hv/dispatch.h"
#include "hv/error.h"
#include "hv/value.h"
#include "servers/WebSocketBuffer.h"
#include "servers/WebSocketDriver.h"
#include "servers/WebSocketHTTP.h"
#include "servers/WebSocketQueues.h"
#include "servers/WebSocketStream.h"

class PSWebSocket;

enum PSWebSocketReadyState : long {
  PSWebSocketReadyStateConnecting = 0,
  PSWebSocketReadyStateOpen = 1,
  PSWebSocketReadyStateClosing = 2,
  PSWebSocketReadyStateClosed = 3,
};

class PSWebSocketDelegate {
 public:
  virtual ~PSWebSocketDelegate() = default;
  virtual void webSocketDidOpen(const std::shared_ptr<PSWebSocket>& webSocket) = 0;
  // The message is the delegate's; a binary one it hands back with recycleMessage is reused.
  virtual void webSocketDidReceiveMessage(const std::shared_ptr<PSWebSocket>& webSocket,
                                          PSWebSocketMessage message) = 0;
  virtual void webSocketDidFailWithError(const std::shared_ptr<PSWebSocket>& webSocket, const hv::Error& error) = 0;
  virtual void webSocketDidCloseWithCode(const std::shared_ptr<PSWebSocket>& webSocket, long code,
                                         const std::optional<std::string>& reason, bool wasClean) = 0;
  // Optional: the input, or the output, has drained. Called only for a delegate that says
  // it implements them: the reports come with every message.
  virtual bool implementsFlushReports() const { return false; }
  virtual void webSocketDidFlushInput(const std::shared_ptr<PSWebSocket>& webSocket) {}
  virtual void webSocketDidFlushOutput(const std::shared_ptr<PSWebSocket>& webSocket) {}
  // Called on the delegate queue: runs `work` once the events reported before it have been
  // handled, so that what the delegate sent in answer is queued first. A delegate that
  // hands events on elsewhere runs it in order with them; by default it runs at once.
  virtual void webSocketAfterReportedEvents(const std::shared_ptr<PSWebSocket>& webSocket, std::function<void()> work) {
    work();
  }
};

class PSWebSocket : public std::enable_shared_from_this<PSWebSocket>,
                    public PSWebSocketQueues<PSWebSocketDelegate>,
                    public PSWebSocketStreamDelegate,
                    private PSWebSocketDriverDelegate {
 public:
  enum Mode : long { Client = 0, Server = 1 };
  // Reading stops while this much output waits, so a peer that does not read what it
  // asks for (pongs) cannot make the output grow without bound.
  static constexpr size_t kOutputHighWater = 4 * 1024 * 1024;
  // Reading also stops while this many received messages and pings wait on the queues
  // for their delegate call or pong: a flood cannot pile up work beyond it.
  static constexpr int kMaxInputWorkInFlight = 64;
  static constexpr double kCloseBackstopSeconds = 30;

  static bool isWebSocketRequest(const PSWebSocketRequest& request);
  // A server-side connection over the two open streams of an accepted socket.
  static std::shared_ptr<PSWebSocket> serverSocketWithRequest(const PSWebSocketRequest& request,
                                                              std::shared_ptr<PSWebSocketStream> inputStream,
                                                              std::shared_ptr<PSWebSocketStream> outputStream);
  // A client-side connection that makes its own TCP connection to the request's URL (TLS
  // for wss and https, checking the server's certificate): port 443 when secure and 80
  // otherwise when the URL has none.
  static std::shared_ptr<PSWebSocket> clientSocketWithRequest(const PSWebSocketRequest& request);
  ~PSWebSocket() override;

  // Properties of the output stream. Setting one is allowed only before open.
  hv::Value copyStreamPropertyForKey(const std::string& key);
  void setStreamProperty(hv::Value value, const std::string& key);
  static constexpr const char* kCFStreamNetworkServiceType = "kCFStreamNetworkServiceType";

  // Calls below may come from any thread: they queue their work.
  void open();
  // A text (std::string) or binary (hv::Data) message.
  void send(PSWebSocketMessage message);
  // While held (any thread; holds nest), sent messages wait in the output buffer; the last
  // release writes them out together.
  void holdOutput() { outputHolds_.fetch_add(1); }
  void releaseOutput();
  // Gives a received message's storage back for the next ones (any thread).
  void recycleMessage(PSWebSocketMessage message);
  void ping(hv::Data data, std::function<void(const hv::Data&)> handler = nullptr);
  void close() { closeWithCode(1000, std::nullopt); }
  void closeWithCode(long code, std::optional<std::string> reason);

  // These wait for the work queue: never call them on it from a task that it waits for.
  PSWebSocketReadyState readyState();
  bool isInputPaused();
  void setInputPaused(bool paused);
  bool isOutputPaused();
  void setOutputPaused(bool paused);

  // The peer's socket address bytes, and as "host:port"; nullopt on failure.
  std::optional<hv::Data> remoteAddress();
  std::optional<std::string> remoteHost();

  const PSWebSocketRequest& request() const { return request_; }
  Mode mode() const { return mode_; }
  // The driver's message size cap (0: none); set before open.
  void setMaxMessageLength(size_t length);

  void streamHandleEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event) override;

 private:
  PSWebSocket(Mode mode, const PSWebSocketRequest& request);

  void driverDidOpen(PSWebSocketDriver& driver) override;
  void driverDidReceiveMessage(PSWebSocketDriver& driver, PSWebSocketMessage message) override;
  void driverDidReceivePing(PSWebSocketDriver& driver, const hv::Data& payload) override;
  void driverDidReceivePong(PSWebSocketDriver& driver, const hv::Data& payload) override;
  void driverDidFailWithError(PSWebSocketDriver& driver, const hv::Error& error) override;
  void driverDidCloseWithCode(PSWebSocketDriver& driver, long code, std::optional<std::string> reason) override;
  void driverWrite(PSWebSocketDriver& driver, const uint8_t* bytes, size_t length) override;

  void openOnQueue();
  void sendOnQueue(PSWebSocketMessage& message);
  void closeOnQueue(long code, std::optional<std::string> reason);
  bool canPumpInput() const;
  void pumpInputRepeatedly();
  void beginInputWork() { ++inputWorkInFlight_; }
  // Reading goes on once the work left drops below the bound.
  void endInputWork();
  void pumpInput();
  // Parses what the input buffer holds; false when the driver spent its turn first.
  bool parseBufferedInput();
  void finishParsing();
  void deferParsing();
  void pumpOutput();
  void disconnectGracefully();
  void scheduleCloseBackstop();
  void disconnect();
  void failWithCode(long code, std::string reason);
  void failWithError(const hv::Error& error);

  void notifyDidOpen();
  void notifyDidReceiveMessage(PSWebSocketMessage message);
  void notifyDidFailWithError(const hv::Error& error);
  void notifyDidCloseWithCode(long code, std::optional<std::string> reason, bool wasClean);
  bool delegateImplementsFlushReports() const;
  void notifyDidFlushInput();
  void notifyDidFlushOutput();

  const Mode mode_;
  PSWebSocketRequest request_;
  std::unique_ptr<PSWebSocketDriver> driver_;
  PSWebSocketBuffer inputBuffer_;
  PSWebSocketBuffer outputBuffer_;
  std::shared_ptr<PSWebSocketStream> inputStream_;
  std::shared_ptr<PSWebSocketStream> outputStream_;
  PSWebSocketReadyState readyState_ = PSWebSocketReadyStateConnecting;
  std::atomic<int> inputWorkInFlight_{0};
  std::atomic<int> outputHolds_{0};
  std::atomic<int> sendsOnTheWay_{0};  // queued by send(), not yet on the work queue's turn
  bool secure_ = false;
  bool opened_ = false;
  bool closeWhenFinishedOutput_ = false;
  bool sentClose_ = false;  // the close has been reported
  bool failed_ = false;
  bool pumpingInput_ = false;
  bool parsingDeferred_ = false;  // a later turn parses the rest of the input buffer
  bool pumpingOutput_ = false;
  bool inputPaused_ = false;
  bool outputPaused_ = false;
  bool receivedClose_ = false;
  bool batchingWrites_ = false;
  long closeCode_ = 0;
  std::optional<std::string> closeReason_;
  std::deque<std::function<void(const hv::Data&)>> pingHandlers_;
  // Storage handed back from other threads, passed on to the driver on the work queue.
  std::mutex recycledMutex_;
  std::vector<hv::Data> recycled_;
};
