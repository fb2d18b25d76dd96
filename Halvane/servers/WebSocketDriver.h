// The WebSocket protocol without I/O: upgrade rule, handshake, frame parsing and
// checking, UTF-8 validation, framing of outgoing messages and per-message compression.
// Every byte it produces and every event goes to its delegate, synchronously.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"
#include "servers/WebSocketDeflater.h"
#include "servers/WebSocketError.h"
#include "servers/WebSocketHTTP.h"
#include "servers/WebSocketInflater.h"

// A received or sent message: text (UTF-8) or binary data.
using PSWebSocketMessage = std::variant<std::string, hv::Data>;

class PSWebSocketDriver;

class PSWebSocketDriverDelegate {
 public:
  virtual ~PSWebSocketDriverDelegate() = default;
  virtual void driverDidOpen(PSWebSocketDriver& driver) = 0;
  virtual void driverDidReceiveMessage(PSWebSocketDriver& driver, PSWebSocketMessage message) = 0;
  virtual void driverDidReceivePing(PSWebSocketDriver& driver, const hv::Data& payload) = 0;
  virtual void driverDidReceivePong(PSWebSocketDriver& driver, const hv::Data& payload) = 0;
  virtual void driverDidFailWithError(PSWebSocketDriver& driver, const hv::Error& error) = 0;
  virtual void driverDidCloseWithCode(PSWebSocketDriver& driver, long code, std::optional<std::string> reason) = 0;
  virtual void driverWrite(PSWebSocketDriver& driver, const uint8_t* bytes, size_t length) = 0;
};

struct PSWebSocketFrame {
  bool fin = false, rsv1 = false, rsv2 = false, rsv3 = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t payloadLength = 0;
  bool control = false;
  uint64_t headerExtraLength = 0;
  std::array<uint8_t, 4> maskKey{};
  uint32_t maskOffset = 0;
  std::shared_ptr<hv::Data> buffer;  // the frames of one message share the first one's
  uint64_t payloadRemainingLength = 0;
  bool pmd = false;
  uint8_t lengthCode = 0;  // the 7-bit length as sent (126, 127: extended forms)
};

class PSWebSocketDriver {
 public:
  enum Mode : long { Client = 0, Server = 1 };
  // Messages (compressed or not) longer than this are refused with 1009 by default.
  static constexpr size_t kDefaultMaxMessageLength = 16 * 1024 * 1024;
  // A message may have one frame for every 16 bytes of that length, and never fewer than
  // 1,024 frames; more are refused with 1009 as well.
  static constexpr size_t kBytesPerAllowedFrame = 16;
  static constexpr size_t kMinFramesPerMessage = 1024;

  static bool isWebSocketRequest(const PSWebSocketRequest& request);
  static std::unique_ptr<PSWebSocketDriver> clientDriverWithRequest(const PSWebSocketRequest& request);
  static std::unique_ptr<PSWebSocketDriver> serverDriverWithRequest(const PSWebSocketRequest& request);
  PSWebSocketDriver(Mode mode, PSWebSocketRequest request);

  // Server: writes the handshake response; client: the handshake request.
  void start();
  // Feeds received bytes; answers how many were consumed. After a failure nothing more is.
  long execute(const uint8_t* bytes, size_t maxLength);
  // The last execute stopped before the end of its bytes because it had inflated its share
  // for one turn: the caller lets other work run, then goes on with the bytes left.
  bool turnSpent() const { return turnSpent_; }
  // What one execute inflates at most.
  static constexpr size_t kInflatedBytesPerTurn = 256 * 1024;

  void sendText(std::string_view text);
  void sendBinary(std::span<const uint8_t> data);
  void sendCloseCode(long code, const std::optional<std::string>& reason);
  void sendPing(std::span<const uint8_t> data);
  void sendPong(std::span<const uint8_t> data);

  static hv::Error errorWithCode(long code, std::optional<std::string> reason = std::nullopt) {
    return psWebSocketError(code, std::move(reason));
  }
  void failWithErrorCode(long code, std::optional<std::string> reason);
  void failWithError(const hv::Error& error);

  static std::string acceptHeaderForKey(std::string_view key);
  static std::string base64EncodedData(std::span<const uint8_t> data);
  std::vector<std::string> pmdExtensionsHeaderComponents() const;
  bool pmdConfigureWithExtensionsHeaderComponents(const std::vector<std::string>& components);

  Mode mode() const { return mode_; }
  void setDelegate(PSWebSocketDriverDelegate* delegate) { delegate_ = delegate; }
  PSWebSocketDriverDelegate* delegate() const { return delegate_; }
  const std::optional<std::string>& protocol() const { return protocol_; }
  void setProtocol(std::optional<std::string> protocol) { protocol_ = std::move(protocol); }
  const PSWebSocketRequest& request() const { return request_; }

  void setMaxMessageLength(size_t length);
  size_t maxMessageLength() const { return maxMessageLength_; }
  size_t maxFramesPerMessage() const;

  bool pmdEnabled() const { return pmdEnabled_; }
  long pmdClientWindowBits() const { return pmdClientWindowBits_; }
  long pmdServerWindowBits() const { return pmdServerWindowBits_; }
  bool pmdClientNoContextTakeover() const { return pmdClientNoContextTakeover_; }
  bool pmdServerNoContextTakeover() const { return pmdServerNoContextTakeover_; }
  long state() const { return state_; }
  bool hasFailed() const { return state_ == kStateFailed; }

  // The UTF-8 automaton: one byte; the state and code point persist (0 accept, 1 reject).
  static uint32_t utf8Step(uint32_t* state, uint32_t* codePoint, uint8_t byte);
  static bool isValidUTF8(const uint8_t* bytes, size_t length);

  // Takes back a message's storage once its user is done with it: the next messages are
  // read into it, so that large messages do not allocate, and hand back to the kernel,
  // their memory each time.
  void recycleBuffer(hv::Data buffer);

 private:
  static constexpr long kStateHandshakeRequest = 0;
  static constexpr long kStateHandshake = 1;
  static constexpr long kStateFrameHeader = 2;
  static constexpr long kStateExtendedHeader = 3;
  static constexpr long kStatePayload = 4;
  static constexpr long kStateFailed = 5;

  long readHandshakeResponse(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error);
  long readFrameHeader(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error);
  long readExtendedHeader(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error);
  long readPayload(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error);
  std::optional<hv::Error> checkLength(const PSWebSocketFrame& frame) const;
  std::optional<hv::Error> processFrames();
  void writeMessageWithOpCode(uint8_t opcode, const uint8_t* data, size_t length);
  void startServer();
  void startClient();
  bool thisSideNoContextTakeover() const;

  PSWebSocketRequest request_;
  long state_;
  std::string handshakeSecKey_;
  // The message in progress (its current frame), then a control frame being read.
  std::deque<PSWebSocketFrame> frames_;
  size_t messageFrames_ = 0;  // frames of the message in progress so far
  bool pmdEnabled_ = true;
  long pmdClientWindowBits_ = -15;
  bool pmdClientNoContextTakeover_ = false;
  long pmdServerWindowBits_ = -15;
  bool pmdServerNoContextTakeover_ = false;
  bool pmdClientWindowBitsOffered_ = false;
  std::unique_ptr<PSWebSocketInflater> inflater_;
  std::unique_ptr<PSWebSocketDeflater> deflater_;
  bool inflateTailPending_ = false;  // compressed bytes of this message fed, tail not yet
  size_t inflatedThisTurn_ = 0;      // by the running execute
  bool turnSpent_ = false;
  uint32_t utf8DecoderState_ = 0;
  uint32_t utf8DecoderCodePoint_ = 0;
  Mode mode_;
  PSWebSocketDriverDelegate* delegate_ = nullptr;
  std::optional<std::string> protocol_;
  size_t maxMessageLength_ = kDefaultMaxMessageLength;
  std::string handshakeResponse_;  // client: response bytes read so far
  hv::Data scratch_;
  std::vector<hv::Data> spareBuffers_;  // empty, with capacity
};
