// The HTTP server's own WebSocket: takes over an HTTP connection's socket after an
// upgrade request, answers the handshake and then exchanges text messages with the peer.
// It speaks the legacy protocol (versions 75 and 76, text between 0x00 and 0xFF) and
// RFC 6455 frames (text only; anything else ends the connection).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hv/dispatch.h"
#include "hv/value.h"
#include "servers/GCDAsyncSocket.h"
#include "servers/HTTPMessage.h"
#include "servers/HTTPWebSocketHook.h"

class WebSocket;

// Every method is optional.
class WebSocketDelegate {
 public:
  virtual ~WebSocketDelegate() = default;
  virtual void webSocketDidOpen(const std::shared_ptr<WebSocket>& ws) {}
  virtual void webSocketDidReceiveMessage(const std::shared_ptr<WebSocket>& ws, const std::string& msg) {}
  virtual void webSocketDidClose(const std::shared_ptr<WebSocket>& ws) {}
};

class WebSocket : public HTTPWebSocketHook,
                  public GCDAsyncSocketDelegate,
                  public std::enable_shared_from_this<WebSocket> {
  struct PrivateTag {};

 public:
  // Read tags.
  enum : long {
    TIMEOUT_NONE = -1,
    TAG_HTTP_REQUEST_BODY = 100,
    TAG_HTTP_RESPONSE_HEADERS = 200,
    TAG_HTTP_RESPONSE_BODY = 201,
    TAG_PREFIX = 300,
    TAG_MSG_PLUS_SUFFIX = 301,
    TAG_MSG_WITH_LENGTH = 302,
    TAG_MSG_MASKING_KEY = 303,
    TAG_PAYLOAD_PREFIX = 304,
    TAG_PAYLOAD_LENGTH = 305,
    TAG_PAYLOAD_LENGTH16 = 306,
    TAG_PAYLOAD_LENGTH64 = 307,
  };
  // A legacy frame longer than this ends the connection instead of growing the buffer.
  static constexpr uint64_t kMaxLegacyFrameLength = 1 << 20;

  static bool isWebSocketRequest(const HTTPMessage& request) { return HTTPWebSocketHook::isWebSocketRequest(request); }
  static bool isVersion76Request(const HTTPMessage& request);
  static bool isRFC6455Request(const HTTPMessage& request);

  // Takes over `socket` (null request or socket: no object) and becomes its delegate.
  static std::shared_ptr<WebSocket> initWithRequest(const std::shared_ptr<HTTPMessage>& request,
                                                    std::shared_ptr<GCDAsyncSocket> socket);
  WebSocket(PrivateTag, const HTTPMessage& request, std::shared_ptr<GCDAsyncSocket> socket);
  ~WebSocket() override;

  std::shared_ptr<WebSocketDelegate> delegate();
  void setDelegate(std::weak_ptr<WebSocketDelegate> delegate);
  const std::shared_ptr<hv::DispatchQueue>& websocketQueue() const { return websocketQueue_; }

  void start() override;
  void stop() override;

  void sendMessage(const std::string& msg);
  void sendData(const hv::Data& msg);

  // The 4 big-endian bytes of a legacy key: its digits as a number divided by its blanks.
  static hv::Data processKey(const std::string& key);

  // Socket delegate.
  void socketDidReadData(const std::shared_ptr<GCDAsyncSocket>& sock, hv::Data data, long tag) override;
  void socketDidDisconnect(const std::shared_ptr<GCDAsyncSocket>& sock, const std::optional<hv::Error>& error) override;

 protected:
  // Hooks for subclasses.
  virtual void didOpen();
  virtual void didReceiveMessage(const std::string& msg);
  virtual void didClose();

 private:
  bool isValidWebSocketFrame(uint8_t frame) const;
  void readRequestBody();
  void sendResponseHeaders();
  void sendResponseBody(const hv::Data& requestBody);
  std::string originResponseHeaderValue();
  std::string locationResponseHeaderValue();
  std::string secWebSocketKeyResponseHeaderValue();
  void readPayload(uint64_t length);

  std::shared_ptr<hv::DispatchQueue> websocketQueue_;
  HTTPMessage request_;
  std::shared_ptr<GCDAsyncSocket> asyncSocket_;
  hv::Data term_;
  bool isStarted_ = false;
  bool isOpen_ = false;
  bool isVersion76_ = false;
  std::weak_ptr<WebSocketDelegate> delegate_;
  std::mutex delegateMutex_;
  bool isRFC6455_ = false;
  bool nextFrameMasked_ = false;
  uint64_t nextOpCode_ = 0;
  std::optional<std::array<uint8_t, 4>> maskingKey_;
  bool closed_ = false;
  bool pendingEmptyPayload_ = false;  // an empty masked payload waits for its key
};
