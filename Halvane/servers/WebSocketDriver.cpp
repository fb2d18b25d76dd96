/*
 * Parses and writes the WebSocket protocol for one connection without touching sockets: bytes come
 * in through execute and go out through the delegate's driverWrite. start sends the client's
 * upgrade request or the server's 101 answer, and a client then reads the server's response head
 * before any frames. After the handshake, execute walks a state machine of frame header, extended
 * header and payload. It keeps the frames of the message in progress in frames_, where a control
 * frame sits on top while it is read, and reports complete messages, pings, pongs and closes.
 * permessage-deflate is negotiated from the extensions header and drives the inflater for reading
 * and a PSWebSocketDeflater for writing.
 */
#include "servers/WebSocketDriver.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "hv/crypto.h"
#include "hv/strings.h"
#include "servers/HTTPLogging.h"

namespace {

// Appended to the key before hashing in acceptHeaderForKey. The same computation answers a client
// and checks a server.
constexpr const char* kHandshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Cap on a client's buffered response head: readHandshakeResponse stores no byte past it and fails
// once it is full with no head end.
constexpr size_t kMaxResponseHead = 16384;
// Message storage kept for reuse: a few buffers, none larger than this.
constexpr size_t kSpareBuffers = 4;
// 1 MiB. recycleBuffer keeps no buffer with more capacity than this, and an uncompressed frame's
// first reservation is clamped to it however long the frame claims to be.
constexpr size_t kSpareBufferCapacity = 1u << 20;

// XORs `bytes` with the mask key, starting at key byte `offset`; eight bytes a step.
void applyMask(uint8_t* bytes, size_t n, const std::array<uint8_t, 4>& key, uint32_t offset) {
  // The key is laid out from offset twice over, so one 64-bit XOR covers eight bytes: with offset
  // 2 the pattern is key[2], key[3], key[0], key[1], repeated.
  uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[(offset + i) % 4];
  uint64_t wide;
  std::memcpy(&wide, pattern, sizeof wide);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    word ^= wide;
    std::memcpy(bytes + i, &word, sizeof word);
  }
  // i is a multiple of 8 when the word loop ends, so i % 8 picks the right key phase for the tail.
  for (; i < n; ++i) bytes[i] ^= pattern[i % 8];
}

// Lower-cased, split at ";", each part trimmed of spaces, empty parts dropped.
std::vector<std::string> headerComponents(const std::optional<std::string>& value) {
  std::vector<std::string> parts;
  // An absent header gives no parts. Only ';' splits here, so a value like 'a, b' stays one part;
  // pmdConfigureWithExtensionsHeaderComponents splits commas itself.
  if (!value) return parts;
  std::string lowered = pshttp::lowercased(*value);
  size_t at = 0;
  // Uses <= so the part after the last ';' is read too: 'Permessage-Deflate; x ' gives
  // 'permessage-deflate' and 'x'.
  while (at <= lowered.size()) {
    size_t end = lowered.find(';', at);
    if (end == std::string::npos) end = lowered.size();
    std::string_view part = hv::trimmedView(std::string_view(lowered).substr(at, end - at), " ");
    if (!part.empty()) parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

std::set<std::string> headerComponentSet(const std::optional<std::string>& value) {
  auto parts = headerComponents(value);
  return {parts.begin(), parts.end()};
}

// Reads a leading integer the lenient way (white space, sign, digits; else 0).
long integerValue(std::string_view text) {
  std::string copy(text);
  // strtol stops at the first non-digit and yields 0 when no digit leads: '10' gives 10 and 'x'
  // gives 0. The copy gives it a terminated string.
  return std::strtol(copy.c_str(), nullptr, 10);
}

bool isValidCloseCode(long code) {
  // Codes accepted in a received close frame: 1000-1003, 1007-1011 and 3000-4999. Any other code,
  // 1004-1006 included, fails the connection with 1002.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

// ---- Construction and handshake ------------------------------------------------------------

bool PSWebSocketDriver::isWebSocketRequest(const PSWebSocketRequest& request) {
  // A server upgrade needs a Sec-WebSocket-Key, version 13, the upgrade and websocket tokens, a
  // GET method in any letter case and an empty body. Tokens match case-insensitively, and only as
  // whole ';'-separated parts.
  auto key = request.valueForHTTPHeaderField("Sec-WebSocket-Key");
  auto version = headerComponentSet(request.valueForHTTPHeaderField("Sec-WebSocket-Version"));
  auto upgrade = headerComponentSet(request.valueForHTTPHeaderField("Upgrade"));
  auto connection = headerComponentSet(request.valueForHTTPHeaderField("Connection"));
  return key.has_value() && version.count("13") && connection.count("upgrade") && upgrade.count("websocket") &&
         pshttp::lowercased(request.method) == "get" && request.body.empty();
}

std::unique_ptr<PSWebSocketDriver> PSWebSocketDriver::clientDriverWithRequest(const PSWebSocketRequest& request) {
  return std::make_unique<PSWebSocketDriver>(Client, request);
}

std::unique_ptr<PSWebSocketDriver> PSWebSocketDriver::serverDriverWithRequest(const PSWebSocketRequest& request) {
  return std::make_unique<PSWebSocketDriver>(Server, request);
}

// A server is created waiting in kStateHandshake and a client in kStateHandshakeRequest. start()
// checks this state, so a second call throws.
PSWebSocketDriver::PSWebSocketDriver(Mode mode, PSWebSocketRequest request)
    : request_(std::move(request)), state_(mode == Server ? kStateHandshake : kStateHandshakeRequest), mode_(mode) {}

void PSWebSocketDriver::setMaxMessageLength(size_t length) {
  // The inflater is told as well if negotiation has made one; one made later gets the value when
  // it is created.
  maxMessageLength_ = length;
  if (inflater_) inflater_->setMaxOutputLength(length);
}

std::string PSWebSocketDriver::acceptHeaderForKey(std::string_view key) {
  std::string joined(key);
  joined += kHandshakeGUID;
  // SHA-1 of the key plus the GUID, in base64. A server sends it back, and a client compares the
  // server's Sec-WebSocket-Accept with it for its own key.
  return base64EncodedData(hv::crypto::sha1(joined));
}

std::string PSWebSocketDriver::base64EncodedData(std::span<const uint8_t> data) {
  return hv::crypto::base64Encode(hv::crypto::ByteView(data.data(), data.size()));
}

void PSWebSocketDriver::start() {
  if (mode_ == Server)
    startServer();
  else
    startClient();
}

void PSWebSocketDriver::startServer() {
  if (state_ != kStateHandshake) throw std::logic_error("Cannot start a driver more than once");
  // An invalid request or bad extension parameters are reported through failWithError, nothing is
  // written, and the state stays kStateHandshake.
  if (!isWebSocketRequest(request_)) {
    failWithErrorCode(PSWebSocketErrorCodeUnknown, "Invalid websocket request");
    return;
  }
  if (!pmdConfigureWithExtensionsHeaderComponents(
          headerComponents(request_.valueForHTTPHeaderField("Sec-WebSocket-Extensions")))) {
    failWithErrorCode(PSWebSocketErrorCodeHandshakeFailed, "invalid permessage-deflate extension parameters");
    return;
  }
  // The key is present here, since isWebSocketRequest required it.
  handshakeSecKey_ = request_.valueForHTTPHeaderField("Sec-WebSocket-Key").value_or("");
  PSHTTPHeaderFields fields{{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Accept", acceptHeaderForKey(handshakeSecKey_)}};
  // Sent only when protocol_ is already set; this method does not choose it.
  if (protocol_) fields.emplace_back("Sec-WebSocket-Protocol", *protocol_);
  auto components = pmdExtensionsHeaderComponents();
  if (!components.empty()) {
    std::string joined;
    for (const auto& component : components) {
      if (!joined.empty()) joined += "; ";
      joined += component;
    }
    fields.emplace_back("Sec-WebSocket-Extensions", joined);
  }
  // The 101 answer is written before the state changes and driverDidOpen runs, so anything the
  // delegate writes on open goes out after it.
  const std::string response = pshttp::serializeResponse(101, "Switching Protocols", fields);
  if (delegate_) delegate_->driverWrite(*this, reinterpret_cast<const uint8_t*>(response.data()), response.size());
  state_ = kStateFrameHeader;
  if (delegate_) delegate_->driverDidOpen(*this);
}

void PSWebSocketDriver::startClient() {
  if (state_ != kStateHandshakeRequest) throw std::logic_error("Cannot start a driver more than once");
  // 16 random bytes, base64-encoded, form the key that the server must answer in hashed form.
  hv::Data nonce(16);
  hv::crypto::randomBytes(nonce.data(), nonce.size());
  handshakeSecKey_ = base64EncodedData(nonce);

  // scheme://host[:port]/path?query
  const std::string& url = request_.url;
  const size_t schemeEnd = url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "ws" : pshttp::lowercased(url.substr(0, schemeEnd));
  const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t pathStart = url.find_first_of("/?", authorityStart);
  const std::string authority =
      url.substr(authorityStart, pathStart == std::string::npos ? std::string::npos : pathStart - authorityStart);
  std::string target = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (!target.empty() && target.front() == '?') target = "/" + target;
  const bool secure = scheme == "https" || scheme == "wss";

  PSHTTPHeaderFields fields{{"Host", authority},
                            {"Connection", "upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", handshakeSecKey_},
                            {"Origin", std::string("http") + (secure ? "s" : "") + "://" + authority}};
  // The request's own header fields follow the generated ones rather than replacing them.
  for (const auto& field : request_.headerFields) fields.push_back(field);
  auto components = pmdExtensionsHeaderComponents();
  if (!components.empty()) {
    std::string joined;
    for (const auto& component : components) {
      if (!joined.empty()) joined += "; ";
      joined += component;
    }
    fields.emplace_back("Sec-WebSocket-Extensions", joined);
  }
  const std::string head = pshttp::serializeRequest("GET", target, fields);
  if (delegate_) delegate_->driverWrite(*this, reinterpret_cast<const uint8_t*>(head.data()), head.size());
  // From here the driver waits for the server's response head, which readHandshakeResponse reads.
  state_ = kStateHandshake;
}

long PSWebSocketDriver::readHandshakeResponse(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error) {
  const size_t before = handshakeResponse_.size();
  // take is what still fits under the cap: with 16000 bytes held and 1000 arriving, 384 are
  // stored.
  const size_t take = std::min(length, kMaxResponseHead - std::min(before, kMaxResponseHead));
  handshakeResponse_.append(reinterpret_cast<const char*>(bytes), take);
  const size_t end =
      pshttp::findHeadEnd(reinterpret_cast<const uint8_t*>(handshakeResponse_.data()), handshakeResponse_.size());
  if (end == std::string::npos) {
    if (handshakeResponse_.size() >= kMaxResponseHead)
      *error =
          errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "HTTP headers did not finish after reading 16384 bytes");
    // Every stored byte counts as consumed while the head is incomplete; once the cap is reached,
    // the error stops execute.
    return static_cast<long>(take);
  }
  // Counts only this call's bytes up to the head's end, so frame bytes that came with the head
  // stay for execute's next step. With nothing held, 300 bytes received and a head ending at 200,
  // 200 are consumed and the other 100 are parsed as frames.
  const long consumed = static_cast<long>(end - before);
  auto response = pshttp::parseResponseHead(std::string_view(handshakeResponse_).substr(0, end));
  if (!response) {
    *error = errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "Not a valid HTTP response");
    return consumed;
  }
  if (response->statusCode != 101) {
    std::string line = response->statusLine;
    // A status line 'HTTP/1.1 403 Forbidden' makes the message 'Handshake failed: 403 Forbidden'.
    if (line.rfind("HTTP/1.1 ", 0) == 0) line = line.substr(9);
    *error = errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "Handshake failed: " + line);
    // The caller sees what the server answered: its status and its whole response head.
    auto userInfo = std::make_shared<hv::Dictionary>();
    userInfo->set("HTTPStatus", hv::Value(static_cast<int64_t>(response->statusCode)));
    userInfo->set("HTTPResponse", hv::Value(handshakeResponse_.substr(0, end)));
    (*error)->userInfo = std::move(userInfo);
    return consumed;
  }
  // An absent header compares unequal to the expected value, so it fails too.
  if (response->valueForHTTPHeaderField("Sec-WebSocket-Accept") != acceptHeaderForKey(handshakeSecKey_)) {
    *error = errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "Invalid Sec-WebSocket-Accept");
    return consumed;
  }
  // A missing version header is accepted; only a different value fails.
  if (auto version = response->valueForHTTPHeaderField("Sec-WebSocket-Version"); version && *version != "13") {
    *error = errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "Invalid Sec-WebSocket-Version");
    return consumed;
  }
  // Checked only when the request asked for protocols. The answer must equal one of the requested
  // names, split at spaces and commas, so 'chat, superchat' accepts 'superchat' but not 'super' or
  // an empty answer.
  if (auto requested = request_.valueForHTTPHeaderField("Sec-WebSocket-Protocol"); requested && !requested->empty()) {
    auto answered = response->valueForHTTPHeaderField("Sec-WebSocket-Protocol").value_or("");
    bool found = false;
    size_t at = 0;
    while (at <= requested->size()) {
      size_t stop = requested->find_first_of(" ,", at);
      if (stop == std::string::npos) stop = requested->size();
      if (stop > at && requested->compare(at, stop - at, answered) == 0 && stop - at == answered.size()) found = true;
      at = stop + 1;
    }
    if (!found) {
      *error = errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "Invalid Sec-WebSocket-Protocol");
      return consumed;
    }
    protocol_ = answered;
  }
  if (!pmdConfigureWithExtensionsHeaderComponents(
          headerComponents(response->valueForHTTPHeaderField("Sec-WebSocket-Extensions")))) {
    *error = errorWithCode(PSWebSocketErrorCodeHandshakeFailed, "permessage-deflate could not negotiate parameters");
    return consumed;
  }
  // The stored head is dropped once the handshake has succeeded.
  handshakeResponse_.clear();
  state_ = kStateFrameHeader;
  if (delegate_) delegate_->driverDidOpen(*this);
  return consumed;
}

// ---- Compression negotiation --------------------------------------------------------------

bool PSWebSocketDriver::pmdConfigureWithExtensionsHeaderComponents(const std::vector<std::string>& components) {
  // All negotiated state is reset first, so a failed or empty negotiation leaves compression off.
  pmdEnabled_ = false;
  pmdClientWindowBits_ = -15;
  pmdServerWindowBits_ = -15;
  pmdClientNoContextTakeover_ = false;
  pmdServerNoContextTakeover_ = false;
  pmdClientWindowBitsOffered_ = false;
  inflater_.reset();
  deflater_.reset();

  // Several offers may be listed, separated by commas: the first deflate offer whose
  // parameters work is taken.
  std::vector<std::vector<std::string>> offers(1);
  // Commas split offers and ';' splits parameters: the components 'permessage-deflate' and 'a,
  // permessage-deflate' give the offers [permessage-deflate, a] and [permessage-deflate].
  for (const auto& component : components) {
    size_t at = 0;
    while (true) {
      size_t comma = component.find(',', at);
      std::string_view piece = hv::trimmedView(
          std::string_view(component).substr(at, comma == std::string::npos ? std::string::npos : comma - at), " ");
      if (!piece.empty()) offers.back().emplace_back(piece);
      if (comma == std::string::npos) break;
      offers.emplace_back();
      at = comma + 1;
    }
  }

  // The result is true with compression off when no offer names permessage-deflate, or when a
  // server declined one. It is false when deflate was offered but no offer could be used and none
  // was declined; both callers turn that into a handshake failure.
  bool anyDeflateOffer = false;
  bool declined = false;
  for (const auto& offer : offers) {
    bool enabled = false, clientNoContext = false, serverNoContext = false, clientBitsOffered = false;
    long clientBits = -15, serverBits = -15;
    for (const auto& component : offer) {
      const size_t equals = component.find('=');
      std::string_view name = hv::trimmedView(std::string_view(component).substr(0, equals), " ");
      std::optional<std::string_view> value;
      if (equals != std::string::npos) value = hv::trimmedView(std::string_view(component).substr(equals + 1), " ");
      if (name == "permessage-deflate") {
        enabled = true;
      } else if (name == "client_max_window_bits") {
        clientBitsOffered = true;
        // Window bits are stored negated, as zlib takes raw-deflate windows, so '10' becomes -10.
        // A bare client_max_window_bits keeps -15 and only marks the parameter as offered.
        if (value) clientBits = -integerValue(*value);
      } else if (name == "server_max_window_bits") {
        if (value) serverBits = -integerValue(*value);
      } else if (name == "client_no_context_takeover") {
        clientNoContext = true;
      } else if (name == "server_no_context_takeover") {
        serverNoContext = true;
      }
    }
    if (!enabled) continue;
    anyDeflateOffer = true;
    // Bits outside 8..15 skip this offer. A value like 'x' reads as 0, so it also skips the offer.
    if (clientBits < -15 || clientBits > -8 || serverBits < -15 || serverBits > -8) continue;
    // zlib cannot make every window (raw deflate refuses 8 bits): a server declines the
    // extension then, a client cannot go on with it.
    const long ownBits = mode_ == Server ? serverBits : clientBits;
    if (!PSWebSocketDeflater::supportsWindowBits(ownBits)) {
      // A client cannot refuse what the server answered, so the negotiation fails.
      if (mode_ == Client) return false;
      declined = true;
      continue;
    }
    pmdEnabled_ = true;
    pmdClientWindowBits_ = clientBits;
    pmdServerWindowBits_ = serverBits;
    pmdClientNoContextTakeover_ = clientNoContext;
    pmdServerNoContextTakeover_ = serverNoContext;
    pmdClientWindowBitsOffered_ = clientBitsOffered;
    inflater_ = std::make_unique<PSWebSocketInflater>(mode_ == Server ? clientBits : serverBits);
    inflater_->setMaxOutputLength(maxMessageLength_);
    deflater_ = std::make_unique<PSWebSocketDeflater>(ownBits, 8);
    return true;
  }
  // No deflate offer, or only windows this side cannot make: go on without compression.
  return !anyDeflateOffer || declined;
}

std::vector<std::string> PSWebSocketDriver::pmdExtensionsHeaderComponents() const {
  std::vector<std::string> components;
  // Empty while compression is off, so no extensions header is sent.
  if (!pmdEnabled_) return components;
  components.emplace_back("permessage-deflate");
  // A server sends back the agreed parameters. client_max_window_bits appears only if the client
  // offered it, and server_max_window_bits always appears, e.g. 'permessage-deflate;
  // server_max_window_bits=15'.
  if (mode_ == Server) {
    if (pmdClientWindowBitsOffered_)
      components.push_back("client_max_window_bits=" + std::to_string(-pmdClientWindowBits_));
    components.push_back("server_max_window_bits=" + std::to_string(-pmdServerWindowBits_));
    if (pmdClientNoContextTakeover_) components.emplace_back("client_no_context_takeover");
    if (pmdServerNoContextTakeover_) components.emplace_back("server_no_context_takeover");
  } else {
    // A client's offer is fixed: deflate, with client_max_window_bits offered without a value.
    components.emplace_back("client_max_window_bits");
  }
  return components;
}

bool PSWebSocketDriver::thisSideNoContextTakeover() const {
  // Whether this side's compressor must start fresh for each message.
  return mode_ == Server ? pmdServerNoContextTakeover_ : pmdClientNoContextTakeover_;
}

// ---- Errors ----------------------------------------------------------------------------------

void PSWebSocketDriver::failWithErrorCode(long code, std::optional<std::string> reason) {
  failWithError(errorWithCode(code, std::move(reason)));
}

void PSWebSocketDriver::failWithError(const hv::Error& error) {
  if (delegate_) delegate_->driverDidFailWithError(*this, error);
}

// ---- Reading ------------------------------------------------------------------------------

long PSWebSocketDriver::execute(const uint8_t* bytes, size_t maxLength) {
  size_t total = 0;
  // The per-turn inflate budget and the flag that ends a turn early start over on each call.
  inflatedThisTurn_ = 0;
  turnSpent_ = false;
  // Each step consumes what it can from where the last one stopped. A step returning 0 needs more
  // bytes and ends the loop. The return value is the count the caller may drop from its buffer.
  while (total < maxLength && !turnSpent_) {
    std::optional<hv::Error> error;
    long consumed = 0;
    const uint8_t* at = bytes + total;
    const size_t left = maxLength - total;
    switch (state_) {
      // A server has no handshake bytes to read, so in this state it consumes nothing.
      case kStateHandshake: consumed = mode_ == Client ? readHandshakeResponse(at, left, &error) : 0; break;
      case kStateFrameHeader: consumed = readFrameHeader(at, left, &error); break;
      case kStateExtendedHeader: consumed = readExtendedHeader(at, left, &error); break;
      case kStatePayload: consumed = readPayload(at, left, &error); break;
      default: consumed = 0; break;
    }
    if (error) {
      // Whatever follows a violation is not read: the connection is going away.
      state_ = kStateFailed;
      frames_.clear();
      failWithError(*error);
      // Only the bytes consumed before the failing step are returned.
      return static_cast<long>(total);
    }
    if (consumed <= 0) break;
    total += static_cast<size_t>(consumed);
  }
  return static_cast<long>(total);
}

long PSWebSocketDriver::readFrameHeader(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error) {
  // Both header bytes are needed; returning 0 leaves them for the next call.
  if (length < 2) return 0;
  PSWebSocketFrame frame;
  frame.fin = bytes[0] & 0x80;
  frame.rsv1 = bytes[0] & 0x40;
  frame.rsv2 = bytes[0] & 0x20;
  frame.rsv3 = bytes[0] & 0x10;
  frame.opcode = bytes[0] & 0x0F;
  frame.masked = bytes[1] & 0x80;
  frame.lengthCode = bytes[1] & 0x7F;
  // Opcodes 8, 9 and 10 are close, ping and pong.
  frame.control = frame.opcode == 8 || frame.opcode == 9 || frame.opcode == 10;

  const uint8_t op = frame.opcode;
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
    *error = errorWithCode(1002, "Invalid opcode");
    return 0;
  }
  // A data message is in progress while any frame is left in frames_, since control frames are
  // popped as they finish.
  const bool inProgress = !frames_.empty();
  if (op < 8) {
    if (op != 0 && inProgress) {
      *error = errorWithCode(1002, "Data frames must not follow an initial data frame unless continuations");
      return 0;
    }
    if (op == 0 && !inProgress) {
      *error = errorWithCode(1002, "Data continuation frames must follow an initial data frame");
      return 0;
    }
    if (frame.rsv1 && !pmdEnabled_) {
      *error = errorWithCode(1002, "Data frames must only use rsv1 bit if permessage-deflate extension is on");
      return 0;
    }
    if (frame.rsv2 || frame.rsv3) {
      *error = errorWithCode(1002, "Data frames must never use rsv2 or rsv3 bits");
      return 0;
    }
  } else {
    if (!frame.fin) {
      *error = errorWithCode(1002, "Control frames must be final");
      return 0;
    }
    if (frame.rsv1 || frame.rsv2 || frame.rsv3) {
      *error = errorWithCode(1002, "Control frames must not use reserved bits");
      return 0;
    }
    // Control payloads must fit the 7-bit length, so lengthCode 126 or 127 is refused.
    if (frame.lengthCode >= 126) {
      *error = errorWithCode(1002, "Control frames payload must < 126");
      return 0;
    }
  }
  // Masking runs one way: a client must receive unmasked frames, and a server masked ones.
  if (frame.masked && mode_ == Client) {
    *error = errorWithCode(1002, "Frames must never be masked from server");
    return 0;
  }
  if (!frame.masked && mode_ == Server) {
    *error = errorWithCode(1002, "Frames must always be masked from client");
    return 0;
  }

  frame.payloadLength = frame.lengthCode;
  frame.payloadRemainingLength = frame.lengthCode;
  // Counts the bytes after the first two: a masked frame with lengthCode 126 needs 2 + 4 = 6 more,
  // and with 127 it needs 12.
  frame.headerExtraLength = (frame.masked ? 4 : 0) + (frame.lengthCode == 126 ? 2 : frame.lengthCode == 127 ? 8 : 0);
  if (op == 0) {
    // A continuation takes the first frame's opcode, shared buffer and compression flag, so later
    // steps treat it as part of that message.
    const PSWebSocketFrame& previous = frames_.back();
    frame.opcode = previous.opcode;
    frame.buffer = previous.buffer;
    frame.pmd = pmdEnabled_ && (frame.rsv1 || previous.pmd);
    // Empty frames carry no bytes for the length bound to count: a message's frames are
    // bounded on their own.
    if (++messageFrames_ > maxFramesPerMessage()) {
      *error = errorWithCode(PSWebSocketStatusCodeMessageTooBig);
      return 0;
    }
    // A completed fragment leaves nothing behind but the message's buffer: the new frame
    // takes its place.
    frames_.back() = std::move(frame);
  } else {
    // A new data message starts the frame count over at 1.
    if (!frame.control) messageFrames_ = 1;
    frame.pmd = !frame.control && pmdEnabled_ && frame.rsv1;
    hv::Data storage;
    // Control frames get a fresh buffer. Data messages reuse spare storage from recycleBuffer when
    // there is any.
    if (!frame.control && !spareBuffers_.empty()) {
      storage = std::move(spareBuffers_.back());
      spareBuffers_.pop_back();
    }
    frame.buffer = std::make_shared<hv::Data>(std::move(storage));
    frames_.push_back(std::move(frame));
  }
  const PSWebSocketFrame& added = frames_.back();

  // A frame with no extra header bytes and a zero length is already complete and is processed at
  // once. Otherwise the length is checked before any payload is read.
  if (added.headerExtraLength > 0) {
    state_ = kStateExtendedHeader;
  } else if (added.payloadLength == 0) {
    state_ = kStateFrameHeader;
    if ((*error = processFrames())) return 0;
  } else {
    if ((*error = checkLength(added))) return 0;
    state_ = kStatePayload;
  }
  return 2;
}

long PSWebSocketDriver::readExtendedHeader(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error) {
  PSWebSocketFrame& frame = frames_.back();
  // Nothing is consumed until every extra header byte has arrived.
  if (length < frame.headerExtraLength) return 0;
  size_t at = 0;
  if (frame.lengthCode == 127) {
    uint64_t value = 0;
    // Lengths are big-endian: 0x01 0x00 after lengthCode 126 gives 256.
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    frame.payloadLength = value;
    at = 8;
  } else if (frame.lengthCode == 126) {
    frame.payloadLength = (static_cast<uint64_t>(bytes[0]) << 8) | bytes[1];
    at = 2;
  }
  frame.payloadRemainingLength = frame.payloadLength;
  if (frame.masked) {
    std::copy(bytes + at, bytes + at + 4, frame.maskKey.begin());
    // The mask phase starts over for each frame.
    frame.maskOffset = 0;
  }
  const long consumed = static_cast<long>(frame.headerExtraLength);
  if (frame.payloadLength == 0) {
    state_ = kStateFrameHeader;
    if ((*error = processFrames())) return 0;
  } else {
    if ((*error = checkLength(frame))) return 0;
    state_ = kStatePayload;
  }
  return consumed;
}

size_t PSWebSocketDriver::maxFramesPerMessage() const {
  // 0 means there is no length cap and so no frame cap either. Otherwise the cap grows with the
  // length but never drops below kMinFramesPerMessage.
  if (maxMessageLength_ == 0) return std::numeric_limits<size_t>::max();
  return std::max(kMinFramesPerMessage, maxMessageLength_ / kBytesPerAllowedFrame);
}

std::optional<hv::Error> PSWebSocketDriver::checkLength(const PSWebSocketFrame& frame) const {
  // Control frames pass unchecked, and so does everything when the length is unlimited.
  if (frame.control || maxMessageLength_ == 0) return std::nullopt;
  // Compressed frames are measured by what they carry; what they expand to is bounded by
  // the inflater.
  const uint64_t held = frame.pmd ? 0 : frame.buffer->size();
  // Testing the frame alone first keeps held + payloadLength from overflowing on a huge 64-bit
  // claim. With a cap of 1000 and 600 bytes held, a 500-byte frame fails.
  if (frame.payloadLength > maxMessageLength_ || held + frame.payloadLength > maxMessageLength_)
    return errorWithCode(PSWebSocketStatusCodeMessageTooBig);
  return std::nullopt;
}

long PSWebSocketDriver::readPayload(const uint8_t* bytes, size_t length, std::optional<hv::Error>* error) {
  PSWebSocketFrame& frame = frames_.back();
  // Reads no more than this frame still needs; any further input belongs to later frames.
  size_t n = static_cast<size_t>(std::min<uint64_t>(length, frame.payloadRemainingLength));
  const bool firstChunk = frame.payloadRemainingLength == frame.payloadLength;
  hv::Data& buffer = *frame.buffer;
  const size_t before = buffer.size();

  if (frame.pmd) {
    // When the server resets its compressor for each message, the client resets its inflater on
    // the first chunk of each message's first frame, so both dictionaries start empty together.
    if (firstChunk && messageFrames_ == 1 && mode_ == Client && pmdServerNoContextTakeover_) inflater_->reset();
    if (firstChunk) {
      // Each compressed frame starts inflating into the message's shared buffer.
      if (auto status = inflater_->begin(frame.buffer.get()); !status) {
        *error = status.error();
        return 0;
      }
    }
    // A few compressed bytes may stand for a thousand times as many: a turn inflates its
    // share and no more, so that one peer's message cannot hold the thread its reads run
    // on (other connections' reads run there too).
    const uint8_t* payload = bytes;
    if (frame.masked) {
      // Compressed input is unmasked in a scratch copy, since the inflater reads it instead of
      // storing it.
      scratch_.assign(bytes, bytes + n);
      applyMask(scratch_.data(), n, frame.maskKey, frame.maskOffset);
      payload = scratch_.data();
    }
    size_t fed = 0;
    // Once this turn's budget is spent, nothing is fed and fed stays 0.
    if (inflatedThisTurn_ < kInflatedBytesPerTurn) {
      const size_t held = buffer.size();
      if (auto status = inflater_->appendBytes(payload, n, kInflatedBytesPerTurn - inflatedThisTurn_, &fed); !status) {
        *error = status.error();
        return 0;
      }
      inflatedThisTurn_ += buffer.size() - held;
    }
    // The mask phase moves on by the bytes fed, so the unfed rest is unmasked from the right key
    // byte next turn: offset 3 with 6 bytes fed gives 1.
    if (frame.masked) frame.maskOffset = static_cast<uint32_t>((frame.maskOffset + fed) % 4);
    // Unfed input ends the turn. Returning only the fed count leaves the rest in the caller's
    // buffer for the next execute.
    if (fed < n) turnSpent_ = true;
    n = fed;
    // Marks a compressed message as unfinished. It is cleared once end() has run for the final
    // frame, here or, for an empty final frame, in processFrames.
    inflateTailPending_ = true;
    if (frame.fin && n == frame.payloadRemainingLength) {
      inflateTailPending_ = false;
      if (auto status = inflater_->end(); !status) {
        *error = status.error();
        return 0;
      }
    }
  } else {
    // Room for the whole frame at once (what a peer claims is bounded), and at least double
    // the room so far: a message in many small frames is copied a few times, not once a frame.
    if (firstChunk) {
      // E.g. 3000 bytes held in a capacity of 3072 with a 100-byte frame: wanted is 3100, so 6144
      // are reserved. A frame claiming 10 MiB reserves only 1 MiB and grows as its bytes arrive.
      const size_t wanted = before + static_cast<size_t>(std::min<uint64_t>(frame.payloadLength, kSpareBufferCapacity));
      if (wanted > buffer.capacity()) buffer.reserve(std::max(wanted, 2 * buffer.capacity()));
    }
    buffer.insert(buffer.end(), bytes, bytes + n);
    // Unmasks in place only the bytes just appended, and carries the key phase on to the next
    // chunk.
    if (frame.masked) {
      applyMask(buffer.data() + before, n, frame.maskKey, frame.maskOffset);
      frame.maskOffset = static_cast<uint32_t>((frame.maskOffset + n) % 4);
    }
  }
  // Whether this call ends the frame; a text message's last byte must leave the UTF-8 decoder at a
  // character boundary.
  const bool completes = n == frame.payloadRemainingLength;

  if (frame.opcode == 1) {
    // Only the bytes stored or inflated by this call are decoded. The decoder state carries over
    // chunks and frames, and state 1 marks an invalid byte.
    for (size_t i = before; i < buffer.size(); ++i) {
      if (utf8Step(&utf8DecoderState_, &utf8DecoderCodePoint_, buffer[i]) == 1) {
        *error = errorWithCode(PSWebSocketStatusCodeInvalidUTF8, "Invalid UTF-8");
        return 0;
      }
    }
    // At a message's last byte, a state of 2 or more means a multi-byte sequence was cut off.
    if (frame.fin && completes && utf8DecoderState_ >= 2) {
      *error = errorWithCode(PSWebSocketStatusCodeInvalidUTF8, "Invalid UTF-8");
      return 0;
    }
  }

  frame.payloadRemainingLength -= n;
  // A finished frame goes to processFrames. Otherwise only part of the frame has arrived, and the
  // state stays kStatePayload.
  if (frame.payloadRemainingLength == 0) {
    state_ = kStateFrameHeader;
    if ((*error = processFrames())) return 0;
  }
  return static_cast<long>(n);
}

std::optional<hv::Error> PSWebSocketDriver::processFrames() {
  // A copy, because popping or clearing frames_ below destroys the element, while the copy keeps
  // its shared buffer alive.
  PSWebSocketFrame frame = frames_.back();
  // A non-final data frame waits for its continuations, and its buffer stays in frames_.
  if (!frame.fin) return std::nullopt;
  // An empty final frame of a compressed message has no payload step to call end(), so it is
  // called here.
  if (frame.pmd && frame.payloadLength == 0 && inflateTailPending_) {
    inflateTailPending_ = false;
    if (auto status = inflater_->end(); !status) return status.error();
  }
  if (frame.control) {
    // A control frame leaves any data message in progress beneath it.
    frames_.pop_back();
  } else {
    // A complete data message resets all per-message decoding state.
    frames_.clear();
    utf8DecoderState_ = 0;
    utf8DecoderCodePoint_ = 0;
    inflateTailPending_ = false;
  }
  hv::Data& buffer = *frame.buffer;
  switch (frame.opcode) {
    case 1: {
      // The whole text is checked again as one run before it is delivered.
      if (!isValidUTF8(buffer.data(), buffer.size()))
        return errorWithCode(PSWebSocketStatusCodeInvalidUTF8, "Invalid UTF-8");
      std::string text(buffer.begin(), buffer.end());
      // The text is a copy, so the byte storage goes back to the spare pool. A binary message
      // instead moves its buffer to the delegate.
      recycleBuffer(std::move(buffer));
      if (delegate_) delegate_->driverDidReceiveMessage(*this, std::move(text));
      break;
    }
    case 2:
      if (delegate_) delegate_->driverDidReceiveMessage(*this, std::move(buffer));
      break;
    case 9:
      if (delegate_) delegate_->driverDidReceivePing(*this, buffer);
      break;
    case 10:
      if (delegate_) delegate_->driverDidReceivePong(*this, buffer);
      break;
    case 8: {
      // An empty close frame carries no code and is reported as
      // PSWebSocketStatusCodeNoStatusReceived.
      if (buffer.empty()) {
        if (delegate_) delegate_->driverDidCloseWithCode(*this, PSWebSocketStatusCodeNoStatusReceived, std::nullopt);
        break;
      }
      if (buffer.size() == 1) return errorWithCode(1002, "Invalid close payload");
      // Close codes are big-endian: 0x03 0xE8 gives 1000.
      const long code = (static_cast<long>(buffer[0]) << 8) | buffer[1];
      if (!isValidCloseCode(code)) return errorWithCode(1002, "Invalid close code");
      std::optional<std::string> reason;
      if (buffer.size() > 2) {
        if (!isValidUTF8(buffer.data() + 2, buffer.size() - 2))
          return errorWithCode(1002, "Invalid close reason; must be UTF-8");
        reason = std::string(buffer.begin() + 2, buffer.end());
      }
      if (delegate_) delegate_->driverDidCloseWithCode(*this, code, std::move(reason));
      break;
    }
    default: break;
  }
  return std::nullopt;
}

// ---- UTF-8 -------------------------------------------------------------------------------------

uint32_t PSWebSocketDriver::utf8Step(uint32_t* state, uint32_t* codePoint, uint8_t byte) {
  static const uint8_t kClass[256] = {
      // 0x00-0x7F
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // 0x80-0x8F, 0x90-0x9F
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
      // 0xA0-0xBF
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      // 0xC0-0xC1, 0xC2-0xDF
      8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
      // 0xE0, 0xE1-0xEC, 0xED, 0xEE-0xEF, 0xF0, 0xF1-0xF3, 0xF4, 0xF5-0xFF
      10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  static const uint8_t kTransition[9][12] = {
      {0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1},
      {1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1}, {1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1},
      {1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1}, {1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1}, {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
  // Steps a table-driven decoder one byte. State 0 means the bytes so far end on a whole
  // character, 1 means they were rejected, and 2 or more means continuation bytes are still
  // awaited. The code point gains six bits for each continuation byte.
  const uint8_t type = kClass[byte];
  *codePoint = *state != 0 ? (*codePoint << 6) | (byte & 0x3Fu) : (0xFFu >> type) & byte;
  *state = kTransition[*state][type];
  return *state;
}

void PSWebSocketDriver::recycleBuffer(hv::Data buffer) {
  // Keeps at most kSpareBuffers buffers, skipping any without storage or with more than 1 MiB of
  // capacity. clear() keeps the capacity for the next message.
  if (buffer.capacity() == 0 || buffer.capacity() > kSpareBufferCapacity || spareBuffers_.size() >= kSpareBuffers)
    return;
  buffer.clear();
  spareBuffers_.push_back(std::move(buffer));
}

bool PSWebSocketDriver::isValidUTF8(const uint8_t* bytes, size_t length) {
  uint32_t state = 0, codePoint = 0;
  for (size_t i = 0; i < length; ++i)
    if (utf8Step(&state, &codePoint, bytes[i]) == 1) return false;
  // A run that ends mid-sequence, with a state other than 0, is invalid.
  return state == 0;
}

// ---- Writing ------------------------------------------------------------------------------

void PSWebSocketDriver::sendText(std::string_view text) {
  writeMessageWithOpCode(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void PSWebSocketDriver::sendBinary(std::span<const uint8_t> data) {
  writeMessageWithOpCode(2, data.data(), data.size());
}

void PSWebSocketDriver::sendCloseCode(long code, const std::optional<std::string>& reason) {
  // The code goes first, big-endian, so 1000 becomes 0x03 0xE8; the reason's bytes follow it.
  hv::Data payload{static_cast<uint8_t>((code >> 8) & 0xFF), static_cast<uint8_t>(code & 0xFF)};
  if (reason) payload.insert(payload.end(), reason->begin(), reason->end());
  writeMessageWithOpCode(8, payload.data(), payload.size());
}

void PSWebSocketDriver::sendPing(std::span<const uint8_t> data) { writeMessageWithOpCode(9, data.data(), data.size()); }

void PSWebSocketDriver::sendPong(std::span<const uint8_t> data) {
  writeMessageWithOpCode(10, data.data(), data.size());
}

void PSWebSocketDriver::writeMessageWithOpCode(uint8_t opcode, const uint8_t* data, size_t length) {
  uint8_t header[14];
  size_t headerLength = 2;
  // Every message goes out as one final frame: FIN set, together with the opcode.
  header[0] = static_cast<uint8_t>(0x80 | opcode);

  const uint8_t* payload = data;
  size_t payloadLength = length;
  hv::Data compressed;
  // Only non-empty text and binary messages are compressed; control frames never are.
  if ((opcode == 1 || opcode == 2) && length > 0 && pmdEnabled_ && deflater_) {
    // Without context takeover the stream is torn down here, so begin() builds a fresh one with an
    // empty dictionary.
    if (thisSideNoContextTakeover()) deflater_->reset();
    compressed.reserve(length / 4);
    hv::Status status = deflater_->begin(&compressed);
    if (status) status = deflater_->appendBytes(data, length);
    if (status) status = deflater_->end();
    // On failure nothing is written, and the deflater is reset for the next message.
    if (!status) {
      failWithError(status.error());
      deflater_->reset();
      return;
    }
    // RSV1 marks the frame as compressed.
    header[0] |= 0x40;
    payload = compressed.data();
    payloadLength = compressed.size();
  }

  // E.g. 300 bytes: header[1] is 126 and 0x01 0x2C follow, for four header bytes. Past 65535, 127
  // is followed by an 8-byte big-endian length.
  if (payloadLength <= 125) {
    header[1] = static_cast<uint8_t>(payloadLength);
  } else if (payloadLength <= 65535) {
    header[1] = 126;
    header[2] = static_cast<uint8_t>(payloadLength >> 8);
    header[3] = static_cast<uint8_t>(payloadLength);
    headerLength = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i)
      header[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(payloadLength) >> (56 - 8 * i));
    headerLength = 10;
  }

  hv::Data masked;
  // A client masks every frame with a new random key placed after the length; the masked copy
  // leaves the caller's bytes untouched. The 14-byte header holds the largest case, 2 + 8 + 4.
  if (mode_ == Client) {
    header[1] |= 0x80;
    std::array<uint8_t, 4> key{};
    if (!hv::crypto::randomBytes(key.data(), key.size()))
      HTTPLogError("[{}]: {}", "PSWebSocketDriver", "SecRandomCopyBytes failed with: -1");
    std::copy(key.begin(), key.end(), header + headerLength);
    headerLength += 4;
    masked.assign(payload, payload + payloadLength);
    applyMask(masked.data(), masked.size(), key, 0);
    payload = masked.data();
  }

  // Header and payload go out as two writes, and an empty payload gets no second write.
  if (!delegate_) return;
  delegate_->driverWrite(*this, header, headerLength);
  if (payloadLength > 0) delegate_->driverWrite(*this, payload, payloadLength);
}
