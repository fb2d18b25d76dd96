/*
 * Serves one upgraded HTTP connection as a WebSocket on a private serial queue. initWithRequest
 * makes the object the socket's delegate, start answers the handshake, and each finished socket
 * read comes back to socketDidReadData with a tag that names its protocol step. Each tag's handler
 * issues the next read, so the connection advances as a chain of one pending read at a time: a
 * 1-byte prefix, then a length or terminator read, then the payload. isRFC6455_ picks between the
 * legacy chain and the RFC 6455 chain. Every ending path goes through didClose, which reports once
 * to the delegate and posts WebSocketDidDieNotification.
 */
#include "servers/WebSocket.h"

#include <cctype>
#include <climits>

#include "hv/crypto.h"
#include "hv/notification_center.h"
#include "servers/HTTPLogging.h"
#include "servers/WebSocketDriver.h"

namespace {

constexpr const char* kLogTagWebSocket = "WebSocket";
// Fixed string appended to the client's Sec-WebSocket-Key before SHA-1 hashing in the RFC 6455
// handshake.
constexpr const char* kAcceptKeyGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

hv::Data bytesOf(const std::string& text) { return hv::Data(text.begin(), text.end()); }

}  // namespace

// Version 76 needs both challenge keys; a request carrying only one of them counts as version 75.
bool WebSocket::isVersion76Request(const HTTPMessage& request) {
  return request.headerField("Sec-WebSocket-Key1").has_value() && request.headerField("Sec-WebSocket-Key2").has_value();
}

bool WebSocket::isRFC6455Request(const HTTPMessage& request) {
  return request.headerField("Sec-WebSocket-Key").has_value();
}

std::shared_ptr<WebSocket> WebSocket::initWithRequest(const std::shared_ptr<HTTPMessage>& request,
                                                      std::shared_ptr<GCDAsyncSocket> socket) {
  // Either pointer missing yields no object, so every WebSocket has a request copy and a socket.
  if (!request || !socket) return nullptr;
  auto ws = std::make_shared<WebSocket>(PrivateTag{}, *request, std::move(socket));
  // The socket is given websocketQueue_ for its callbacks, the same serial queue that start, stop
  // and setDelegate post to. The weak pointer leaves ownership with the caller.
  ws->asyncSocket_->setDelegate(std::weak_ptr<GCDAsyncSocketDelegate>(ws), ws->websocketQueue_, true);
  return ws;
}

WebSocket::WebSocket(PrivateTag, const HTTPMessage& request, std::shared_ptr<GCDAsyncSocket> socket)
    : websocketQueue_(hv::DispatchQueue::createSerial("WebSocket")),
      request_(request),
      asyncSocket_(std::move(socket)),
      term_{0xFF} {
  // Both flags are fixed here from the request and steer the handshake headers and the frame
  // format for the object's whole life.
  isVersion76_ = isVersion76Request(request_);
  isRFC6455_ = isRFC6455Request(request_);
}

// The delegate is cleared before disconnecting, so the socket has no way back into an object that
// is being destroyed.
WebSocket::~WebSocket() {
  if (asyncSocket_) {
    asyncSocket_->setDelegate(std::weak_ptr<GCDAsyncSocketDelegate>{}, nullptr, false);
    asyncSocket_->disconnect();
  }
}

// Read synchronously on the work queue; the result is null once the delegate has been released.
std::shared_ptr<WebSocketDelegate> WebSocket::delegate() {
  std::shared_ptr<WebSocketDelegate> result;
  websocketQueue_->sync([&] {
    std::lock_guard lock(delegateMutex_);
    result = delegate_.lock();
  });
  return result;
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate) {
  auto self = shared_from_this();
  // Queued asynchronously, so a new delegate takes effect only after work already on the queue has
  // run.
  websocketQueue_->async([self, delegate = std::move(delegate)] {
    std::lock_guard lock(self->delegateMutex_);
    self->delegate_ = delegate;
  });
}

// ---- Start and stop -------------------------------------------------------------------------

void WebSocket::start() {
  auto self = shared_from_this();
  websocketQueue_->async([self] {
    // A second start does nothing.
    if (self->isStarted_) return;
    self->isStarted_ = true;
    // Version 76 must first read the 8-byte challenge body. The TAG_HTTP_REQUEST_BODY handler then
    // sends the headers and the 16-byte answer and opens. Other versions answer and open at once.
    if (self->isVersion76_) {
      self->readRequestBody();
    } else {
      self->sendResponseHeaders();
      self->didOpen();
    }
  });
}

void WebSocket::stop() {
  auto self = shared_from_this();
  // Only the socket is closed here; the report to the delegate follows through socketDidDisconnect
  // and didClose.
  websocketQueue_->async([self] { self->asyncSocket_->disconnect(); });
}

// ---- Handshake ------------------------------------------------------------------------------

void WebSocket::readRequestBody() {
  if (!isVersion76_) {
    HTTPLogError("{}: WebSocket version 75 doesn't contain a request body", kLogTagWebSocket);
    return;
  }
  // Version 76 carries exactly 8 body bytes after the headers; sendResponseBody rejects any other
  // length.
  asyncSocket_->readDataToLength(8, TIMEOUT_NONE, TAG_HTTP_REQUEST_BODY);
}

std::string WebSocket::originResponseHeaderValue() {
  if (auto origin = request_.headerField("Origin")) return *origin;
  return "http://localhost:" + std::to_string(asyncSocket_->localPort());
}

std::string WebSocket::locationResponseHeaderValue() {
  const std::string scheme = asyncSocket_->isSecure() ? "wss" : "ws";
  const std::string path = request_.url().value_or("/");
  if (auto host = request_.headerField("Host")) return scheme + "://" + *host + path;
  return scheme + "://localhost:" + std::to_string(asyncSocket_->localPort()) + path;
}

std::string WebSocket::secWebSocketKeyResponseHeaderValue() {
  // A missing key hashes just the fixed string. The result is the Base64 of the 20-byte SHA-1
  // digest.
  const std::string key = request_.headerField("Sec-WebSocket-Key").value_or("") + kAcceptKeyGUID;
  return hv::crypto::base64Encode(hv::crypto::sha1(key));
}

void WebSocket::sendResponseHeaders() {
  HTTPMessage response = HTTPMessage::initResponseWithStatusCode(101, "Web Socket Protocol Handshake", HTTPVersion1_1);
  response.setHeaderField("Upgrade", "WebSocket");
  response.setHeaderField("Connection", "Upgrade");
  // Version 76 uses the Sec- prefixed names and all other requests use the bare ones. RFC 6455
  // requests also get Sec-WebSocket-Accept.
  response.setHeaderField(isVersion76_ ? "Sec-WebSocket-Origin" : "WebSocket-Origin", originResponseHeaderValue());
  response.setHeaderField(isVersion76_ ? "Sec-WebSocket-Location" : "WebSocket-Location",
                          locationResponseHeaderValue());
  if (isRFC6455_) response.setHeaderField("Sec-WebSocket-Accept", secWebSocketKeyResponseHeaderValue());
  asyncSocket_->writeData(response.messageData(), TIMEOUT_NONE, TAG_HTTP_RESPONSE_HEADERS);
}

// Digits form one number and spaces are counted; every other character is ignored. "12 34" gives
// 1234/1 = 1234, sent as 00 00 04 D2.
hv::Data WebSocket::processKey(const std::string& key) {
  int64_t number = 0;
  bool overflow = false;
  int64_t blanks = 0;
  for (char c : key) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Clamped like a 64-bit decimal read of an over-long number.
      if (!overflow &&
          (__builtin_mul_overflow(number, 10, &number) || __builtin_add_overflow(number, c - '0', &number)))
        overflow = true;
    } else if (c == ' ') {
      ++blanks;
    }
  }
  // An overflowing digit run counts as LLONG_MAX before the division. The quotient is then cut to
  // its low 32 bits.
  if (overflow) number = LLONG_MAX;
  // A key with no spaces yields four zero bytes instead of a division by zero.
  const uint32_t result = blanks > 0 ? static_cast<uint32_t>(number / blanks) : 0;
  return hv::Data{static_cast<uint8_t>(result >> 24), static_cast<uint8_t>(result >> 16),
                  static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result)};
}

void WebSocket::sendResponseBody(const hv::Data& requestBody) {
  if (!isVersion76_) {
    HTTPLogError("{}: WebSocket version 75 doesn't contain a response body", kLogTagWebSocket);
    return;
  }
  if (requestBody.size() != 8) {
    HTTPLogError("{}: Invalid requestBody length", kLogTagWebSocket);
    return;
  }
  // The challenge is 16 bytes: key1's 4 bytes, key2's 4 bytes and the 8 body bytes. The answer
  // written is their 16-byte MD5.
  hv::Data challenge = processKey(request_.headerField("Sec-WebSocket-Key1").value_or(""));
  const hv::Data second = processKey(request_.headerField("Sec-WebSocket-Key2").value_or(""));
  challenge.insert(challenge.end(), second.begin(), second.end());
  challenge.insert(challenge.end(), requestBody.begin(), requestBody.end());
  asyncSocket_->writeData(hv::crypto::md5(hv::crypto::ByteView(challenge.data(), challenge.size())), TIMEOUT_NONE,
                          TAG_HTTP_RESPONSE_BODY);
}

// ---- Events -------------------------------------------------------------------------------

void WebSocket::didOpen() {
  isOpen_ = true;
  // The first read of an RFC 6455 connection is a frame header byte; on a legacy one it is the
  // 0x00 frame prefix.
  asyncSocket_->readDataToLength(1, TIMEOUT_NONE, isRFC6455_ ? TAG_PAYLOAD_PREFIX : TAG_PREFIX);
  std::shared_ptr<WebSocketDelegate> delegate;
  {
    std::lock_guard lock(delegateMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->webSocketDidOpen(shared_from_this());
}

void WebSocket::didReceiveMessage(const std::string& msg) {
  std::shared_ptr<WebSocketDelegate> delegate;
  {
    std::lock_guard lock(delegateMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->webSocketDidReceiveMessage(shared_from_this(), msg);
}

void WebSocket::didClose() {
  // Reported once; the socket goes with it, so a bad frame does not leave it open.
  if (closed_) return;
  closed_ = true;
  isOpen_ = false;
  // Disconnecting before the report means the delegate never sees a socket that can still read.
  asyncSocket_->disconnect();
  std::shared_ptr<WebSocketDelegate> delegate;
  {
    std::lock_guard lock(delegateMutex_);
    delegate = delegate_.lock();
  }
  auto self = shared_from_this();
  if (delegate) delegate->webSocketDidClose(self);
  // The object is posted as its HTTPWebSocketHook pointer, so observers that compare that pointer
  // can identify this connection.
  hv::NotificationCenter::defaultCenter().post(WebSocketDidDieNotification,
                                               static_cast<const HTTPWebSocketHook*>(this));
}

// ---- Frames -------------------------------------------------------------------------------

bool WebSocket::isValidWebSocketFrame(uint8_t frame) const {
  // 0x81 gives opcode 1 with no reserved bits and is valid. 0xC1 sets reserved bit 0x40 and is
  // rejected. Opcodes 3–7 and 11–15 are rejected.
  const uint8_t opcode = frame & 0x0F;
  const bool reserved = frame & 0x70;
  return opcode < 11 && !(opcode >= 3 && opcode <= 7) && !reserved;
}

void WebSocket::readPayload(uint64_t length) {
  // The 4-byte key read is issued before the payload read, so the key comes first in the chain.
  if (nextFrameMasked_) {
    asyncSocket_->readDataToLength(4, TIMEOUT_NONE, TAG_MSG_MASKING_KEY);
  }
  if (length == 0) {
    // Nothing to read: an empty payload is complete at once (after its key, if any).
    if (nextFrameMasked_) {
      pendingEmptyPayload_ = true;
      return;
    }
    // An unmasked empty payload is handled at once as a finished payload read of no bytes.
    socketDidReadData(asyncSocket_, {}, TAG_MSG_WITH_LENGTH);
    return;
  }
  asyncSocket_->readDataToLength(length, TIMEOUT_NONE, TAG_MSG_WITH_LENGTH);
}

void WebSocket::socketDidReadData(const std::shared_ptr<GCDAsyncSocket>&, hv::Data data, long tag) {
  // Reads finishing after the close are dropped, so no handler issues a new read on a closed
  // socket.
  if (closed_) return;
  switch (tag) {
    case TAG_HTTP_REQUEST_BODY:
      sendResponseHeaders();
      sendResponseBody(data);
      didOpen();
      break;
    case TAG_PREFIX:
      // A legacy prefix byte with the high bit set, or no byte at all, ends the connection.
      if (data.empty() || (data[0] & 0x80)) {
        didClose();
      } else {
        // Reads through the next 0xFF. A frame that has not ended within kMaxLegacyFrameLength
        // bytes stops growing the buffer.
        asyncSocket_->readDataToData(term_, TIMEOUT_NONE, kMaxLegacyFrameLength, TAG_MSG_PLUS_SUFFIX);
      }
      break;
    case TAG_MSG_PLUS_SUFFIX: {
      if (data.empty()) {
        didClose();
        break;
      }
      // The 0x00 that opened the frame was read on its own; the 0xFF ends it.
      std::string text(data.begin(), data.end() - 1);
      didReceiveMessage(text);
      asyncSocket_->readDataToLength(1, TIMEOUT_NONE, TAG_PREFIX);
      break;
    }
    case TAG_PAYLOAD_PREFIX:
      if (data.empty() || !isValidWebSocketFrame(data[0])) {
        didClose();
        break;
      }
      // The opcode is kept for TAG_MSG_WITH_LENGTH, which delivers only text.
      nextOpCode_ = data[0] & 0x0F;
      asyncSocket_->readDataToLength(1, TIMEOUT_NONE, TAG_PAYLOAD_LENGTH);
      break;
    case TAG_PAYLOAD_LENGTH: {
      if (data.empty()) {
        didClose();
        break;
      }
      // The key from the previous frame is dropped, so an unmasked frame is never XORed with a
      // stale key.
      nextFrameMasked_ = data[0] & 0x80;
      maskingKey_.reset();
      const uint8_t length = data[0] & 0x7F;
      // Lengths 0–125 are the payload size itself. 126 means a 2-byte length follows and 127 an
      // 8-byte one.
      if (length == 126)
        asyncSocket_->readDataToLength(2, TIMEOUT_NONE, TAG_PAYLOAD_LENGTH16);
      else if (length == 127)
        asyncSocket_->readDataToLength(8, TIMEOUT_NONE, TAG_PAYLOAD_LENGTH64);
      else
        readPayload(length);
      break;
    }
    case TAG_PAYLOAD_LENGTH16:
      if (data.size() != 2) {
        didClose();
        break;
      }
      // Big-endian: bytes 01 2C give 300.
      readPayload((static_cast<uint64_t>(data[0]) << 8) | data[1]);
      break;
    // 8-byte lengths are not accepted; such a frame ends the connection.
    case TAG_PAYLOAD_LENGTH64: didClose(); break;
    case TAG_MSG_MASKING_KEY:
      // A key is stored only if all 4 bytes came. A waiting empty payload then completes.
      if (data.size() == 4) maskingKey_ = std::array<uint8_t, 4>{data[0], data[1], data[2], data[3]};
      if (pendingEmptyPayload_) {
        pendingEmptyPayload_ = false;
        socketDidReadData(asyncSocket_, {}, TAG_MSG_WITH_LENGTH);
      }
      break;
    case TAG_MSG_WITH_LENGTH: {
      if (nextFrameMasked_ && maskingKey_) {
        // Byte i is XORed with key byte i % 4. With no stored key, the bytes pass unchanged.
        for (size_t i = 0; i < data.size(); ++i) data[i] ^= (*maskingKey_)[i % 4];
      }
      // Only text frames (opcode 1) reach the delegate. Binary, continuation, ping, pong and close
      // frames all end the connection.
      if (nextOpCode_ != 1) {
        didClose();
        break;
      }
      // Text must be UTF-8; anything else ends the connection rather than reaching the
      // delegate as text.
      if (!PSWebSocketDriver::isValidUTF8(data.data(), data.size())) {
        HTTPLogWarn("{}: text frame that is not UTF-8", kLogTagWebSocket);
        didClose();
        break;
      }
      didReceiveMessage(std::string(data.begin(), data.end()));
      // A new header byte is read only after the message is delivered, so frames are handled
      // strictly one at a time.
      asyncSocket_->readDataToLength(1, TIMEOUT_NONE, TAG_PAYLOAD_PREFIX);
      break;
    }
    default: break;
  }
}

void WebSocket::socketDidDisconnect(const std::shared_ptr<GCDAsyncSocket>&, const std::optional<hv::Error>&) {
  // didClose's own disconnect can lead back here; closed_ keeps the report to one.
  didClose();
}

// ---- Sending ------------------------------------------------------------------------------

void WebSocket::sendMessage(const std::string& msg) { sendData(bytesOf(msg)); }

// RFC 6455 frames start with 0x81, a final text frame, and are sent unmasked. A 300-byte message
// gets the header 81 7E 01 2C.
void WebSocket::sendData(const hv::Data& msg) {
  hv::Data frame;
  if (isRFC6455_) {
    const uint64_t length = msg.size();
    frame.reserve(length + 10);
    frame.push_back(0x81);
    if (length < 126) {
      frame.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
      frame.push_back(126);
      frame.push_back(static_cast<uint8_t>(length >> 8));
      frame.push_back(static_cast<uint8_t>(length));
    } else {
      frame.push_back(127);
      // For 8-byte lengths, four zero bytes come first, then the low 32 bits of the size,
      // big-endian.
      frame.insert(frame.end(), 4, 0);
      for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(length >> shift));
    }
  } else {
    // Legacy frames are the bytes between a 0x00 prefix and a 0xFF suffix.
    frame.reserve(msg.size() + 2);
    frame.push_back(0x00);
  }
  frame.insert(frame.end(), msg.begin(), msg.end());
  if (!isRFC6455_) frame.push_back(0xFF);
  asyncSocket_->writeData(std::move(frame), TIMEOUT_NONE, 0);
}
