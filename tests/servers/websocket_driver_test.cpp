// The protocol driver on its own: handshake, frame checks, UTF-8, framing and
// compression negotiation, fed bytes in memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <new>

#include "servers/WebSocketDriver.h"
#include "websocket_test_support.h"

// This test program counts the allocations a test asks for: the global allocation
// functions are replaced here, counting while a Scope on the same thread is open.
namespace allocationcount {
// Each thread has its own pointer, so allocations made on other threads are never counted. A null
// pointer means counting is off.
thread_local size_t* counter = nullptr;
// The Scope points the thread's counter at the caller's variable and clears it on exit. Scopes do
// not nest: when any Scope closes, counting stops on that thread.
struct Scope {
  explicit Scope(size_t* count) { counter = count; }
  ~Scope() { counter = nullptr; }
};
// The allocation is counted before it is made. A size of zero is raised to 1 so that a zero-byte
// new still gets a non-null block, because malloc(0) may return null and that would be taken as
// failure. A real failure throws bad_alloc, as the throwing forms of new must.
void* allocate(std::size_t size) {
  if (counter) ++*counter;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace allocationcount

// These replacements serve every allocation in the program, gtest's included, but they count only
// inside an open Scope.
void* operator new(std::size_t size) { return allocationcount::allocate(size); }
void* operator new[](std::size_t size) { return allocationcount::allocate(size); }
// The nothrow form shares the same counting path and turns its bad_alloc into a null return.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocationcount::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// The array nothrow form forwards to the scalar nothrow form, so each allocation is counted once.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Never inlined: an optimising build would otherwise see free() meet the memory of the
// operator new at the call site and warn of a mismatch (-Wmismatched-new-delete), though
// both are the ones above.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// Every delete form frees with free(), since every block above came from malloc.
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, because free() needs none.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace wstest {
namespace {

// The recorder turns each driver callback into an entry in events, in arrival order, so a test can
// compare the whole sequence at once. Every byte the driver writes collects in written.
struct Recorder : PSWebSocketDriverDelegate {
  int opened = 0;
  std::vector<std::string>
      events;  // in order: "text:..", "binary:N", "ping:..", "pong:..", "close:code:reason", "fail:code:text"
  std::vector<PSWebSocketMessage> messages;
  std::vector<hv::Error> errors;
  std::string written;

  void driverDidOpen(PSWebSocketDriver&) override { ++opened; }
  void driverDidReceiveMessage(PSWebSocketDriver&, PSWebSocketMessage message) override {
    // Text is recorded with its content. Binary is recorded only by its size, which keeps events
    // short for large payloads.
    if (auto* text = std::get_if<std::string>(&message))
      events.push_back("text:" + *text);
    else
      events.push_back("binary:" + std::to_string(std::get<hv::Data>(message).size()));
    // The full message is kept here, so tests can compare payload bytes exactly.
    messages.push_back(std::move(message));
  }
  void driverDidReceivePing(PSWebSocketDriver&, const hv::Data& payload) override {
    events.push_back("ping:" + std::string(payload.begin(), payload.end()));
  }
  void driverDidReceivePong(PSWebSocketDriver&, const hv::Data& payload) override {
    events.push_back("pong:" + std::string(payload.begin(), payload.end()));
  }
  void driverDidFailWithError(PSWebSocketDriver&, const hv::Error& error) override {
    errors.push_back(error);
    events.push_back("fail:" + std::to_string(error.code) + ":" + error.description);
  }
  void driverDidCloseWithCode(PSWebSocketDriver&, long code, std::optional<std::string> reason) override {
    events.push_back("close:" + std::to_string(code) + ":" + reason.value_or("<none>"));
  }
  void driverWrite(PSWebSocketDriver&, const uint8_t* bytes, size_t length) override {
    written.append(reinterpret_cast<const char*>(bytes), length);
  }
};

// The request is a minimal valid upgrade that uses the standard sample key. The extension field is
// added only when an offer is given, so the default offers no compression.
PSWebSocketRequest upgradeRequest(const std::string& extensions = "") {
  PSWebSocketRequest request;
  request.url = "http://127.0.0.1/channel";
  request.target = "/channel";
  request.headerFields = {{"Host", "127.0.0.1"},
                          {"Upgrade", "websocket"},
                          {"Connection", "Upgrade"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"}};
  if (!extensions.empty()) request.headerFields.emplace_back("Sec-WebSocket-Extensions", extensions);
  return request;
}

// The helper drives a server-side driver through its handshake at construction. The response is
// moved into handshake, so afterwards recorder.written holds only frames.
struct ServerDriver {
  explicit ServerDriver(const std::string& extensions = "")
      : driver(PSWebSocketDriver::Server, upgradeRequest(extensions)) {
    // The delegate must be set before start(), because start() writes the response and reports the
    // open through it, and the constructor captures both.
    driver.setDelegate(&recorder);
    driver.start();
    handshake = recorder.written;
    recorder.written.clear();
  }
  // As a connection does: the rest again after each turn the driver ends early.
  long feed(const std::string& bytes) {
    // at counts the bytes consumed so far across every execute call of this feed.
    size_t at = 0;
    turns = 0;
    // The driver is called again on the unconsumed tail for as long as it reports that its turn
    // ended early. The return value is the total taken, and bytes left over, such as a partial
    // header, are for the caller to resend with more.
    do {
      ++turns;
      // Each call gets only the bytes not yet consumed, starting at offset at.
      at += driver.execute(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at);
    } while (driver.turnSpent());
    return static_cast<long>(at);
  }
  // turns counts the execute calls made by the last feed; the bomb test checks it.
  int turns = 0;  // of the last feed
  // Byte by byte, as a slow peer would deliver it.
  void trickle(const std::string& bytes) {
    // pending holds the bytes delivered but not yet consumed. Each new byte is appended, pending
    // is fed whole, and the consumed prefix is erased, so every split point in the stream is
    // exercised.
    std::string pending;
    for (char c : bytes) {
      pending += c;
      long used = feed(pending);
      pending.erase(0, static_cast<size_t>(used));
    }
  }
  Recorder recorder;
  // Members are built in declaration order, so recorder exists before driver and outlives it.
  PSWebSocketDriver driver;
  std::string handshake;
};

TEST(WebSocketDriverTest, AcceptValueOfTheStandardsSample) {
  // The accept value is the base64 SHA-1 of the key joined to the fixed protocol GUID. For this
  // sample key the result is the well-known value shown.
  EXPECT_EQ(PSWebSocketDriver::acceptHeaderForKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketDriverTest, UpgradeRequestRule) {
  struct Case {
    std::string field, value;
    bool upgrade;
  } cases[] = {
      {"Connection", "keep-alive, Upgrade", false},  // split at ";" only
      {"Connection", "  Upgrade  ", true},
      {"Connection", "keep-alive; upgrade", true},
      {"Upgrade", "WebSocket", true},
      {"Upgrade", "h2c", false},
      {"Sec-WebSocket-Version", "8", false},
      {"Sec-WebSocket-Version", "8; 13", true},
  };
  // Each case replaces one field of an otherwise valid request, so that field alone decides the
  // result. The cases expect values split at ";" only, trimmed and compared without case:
  // "keep-alive; upgrade" and "  Upgrade  " pass, the comma list does not, and a version list
  // passes if any token is 13.
  for (const auto& c : cases) {
    auto request = upgradeRequest();
    request.setValue(c.value, c.field);
    EXPECT_EQ(PSWebSocketDriver::isWebSocketRequest(request), c.upgrade) << c.field << ": " << c.value;
  }
  // A missing key, a method other than GET, or a non-empty body each disqualify an otherwise valid
  // request.
  auto request = upgradeRequest();
  request.removeHTTPHeaderField("Sec-WebSocket-Key");
  EXPECT_FALSE(PSWebSocketDriver::isWebSocketRequest(request));
  request = upgradeRequest();
  request.method = "POST";
  EXPECT_FALSE(PSWebSocketDriver::isWebSocketRequest(request));
  request = upgradeRequest();
  request.body = {'x'};
  EXPECT_FALSE(PSWebSocketDriver::isWebSocketRequest(request));
}

TEST(WebSocketDriverTest, ServerHandshakeResponse) {
  ServerDriver server;
  EXPECT_EQ(server.handshake,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(server.recorder.opened, 1);
  // A second start() on the same driver is refused with logic_error.
  EXPECT_THROW(server.driver.start(), std::logic_error);

  // The refused request is reported as error -1 through the delegate. No response bytes are
  // written and no open is reported.
  Recorder recorder;
  auto request = upgradeRequest();
  request.method = "PUT";
  PSWebSocketDriver refused(PSWebSocketDriver::Server, request);
  refused.setDelegate(&recorder);
  refused.start();
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].code, -1);
  EXPECT_EQ(recorder.errors[0].description, "Invalid websocket request");
  EXPECT_EQ(recorder.opened, 0);
  EXPECT_TRUE(recorder.written.empty());
}

TEST(WebSocketDriverTest, CompressionNegotiation) {
  struct Case {
    std::string offer;
    std::optional<std::string> answer;  // nullopt: handshake fails
  } cases[] = {
      {"permessage-deflate", "permessage-deflate; server_max_window_bits=15"},
      {"permessage-deflate; client_max_window_bits",
       "permessage-deflate; client_max_window_bits=15; server_max_window_bits=15"},
      {"permessage-deflate; client_max_window_bits=9; server_max_window_bits=12",
       "permessage-deflate; client_max_window_bits=9; server_max_window_bits=12"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_max_window_bits=15; client_no_context_takeover; server_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=8", ""},  // zlib makes no 8-bit raw window: declined
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate",
       "permessage-deflate; server_max_window_bits=15"},
      {"x-webkit-deflate-frame", ""},
      {"permessage-deflate; client_max_window_bits=7", std::nullopt},
      {"permessage-deflate; server_max_window_bits=16", std::nullopt},
  };
  // The answers show the rules. server_max_window_bits=15 is always added. A bare
  // client_max_window_bits is answered with 15, and explicit values are echoed.
  // No-context-takeover flags are echoed, client before server. An 8-bit server window is
  // declined, so the next offer in the comma list is taken. An unknown extension is ignored.
  // Values outside 8..15 fail the handshake with code 2.
  for (const auto& c : cases) {
    ServerDriver server(c.offer);
    if (!c.answer) {
      ASSERT_EQ(server.recorder.errors.size(), 1u) << c.offer;
      EXPECT_EQ(server.recorder.errors[0].code, 2);
      EXPECT_EQ(server.recorder.errors[0].description, "invalid permessage-deflate extension parameters");
      EXPECT_EQ(server.recorder.opened, 0);
      continue;
    }
    EXPECT_EQ(server.recorder.opened, 1) << c.offer;
    const std::string field = "Sec-WebSocket-Extensions: ";
    const size_t at = server.handshake.find(field);
    // An empty answer means compression was not agreed: the response has no extension field and
    // pmdEnabled() is false.
    if (c.answer->empty()) {
      EXPECT_EQ(at, std::string::npos) << c.offer;
      EXPECT_FALSE(server.driver.pmdEnabled());
    } else {
      ASSERT_NE(at, std::string::npos) << c.offer;
      // This reads the field's value, from the end of its name to its CRLF.
      const size_t end = server.handshake.find("\r\n", at);
      EXPECT_EQ(server.handshake.substr(at + field.size(), end - at - field.size()), *c.answer) << c.offer;
    }
  }
}

TEST(WebSocketDriverTest, ProtocolViolationsAreErrors1002) {
  struct Case {
    std::string name, bytes, description;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "hi", false), "Frames must always be masked from client"},
      {"opcode 3", clientFrame(0x83, "hi"), "Invalid opcode"},
      {"opcode 11", clientFrame(0x8B, ""), "Invalid opcode"},
      {"rsv1 without deflate", clientFrame(0xC1, "hi"),
       "Data frames must only use rsv1 bit if permessage-deflate extension is on"},
      {"rsv2", clientFrame(0xA1, "hi"), "Data frames must never use rsv2 or rsv3 bits"},
      {"rsv3", clientFrame(0x92, "hi"), "Data frames must never use rsv2 or rsv3 bits"},
      {"fragmented ping", clientFrame(0x09, "p"), "Control frames must be final"},
      {"ping with rsv", clientFrame(0xC9, "p"), "Control frames must not use reserved bits"},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), "Control frames payload must < 126"},
      {"lone continuation", clientFrame(0x80, "x"), "Data continuation frames must follow an initial data frame"},
      {"new message inside one", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       "Data frames must not follow an initial data frame unless continuations"},
      {"one-byte close", clientFrame(0x88, "\x03"), "Invalid close payload"},
      {"close 1005", clientFrame(0x88, "\x03\xed"), "Invalid close code"},
      {"close 999", clientFrame(0x88, "\x03\xe7"), "Invalid close code"},
      {"close 1004", clientFrame(0x88, "\x03\xec"), "Invalid close code"},
      {"close 2999", clientFrame(0x88, "\x0b\xb7"), "Invalid close code"},
      {"close 5000", clientFrame(0x88, "\x13\x88"), "Invalid close code"},
      {"close reason not UTF-8", clientFrame(0x88, "\x03\xe8\xc3"), "Invalid close reason; must be UTF-8"},
  };
  // Each case runs on a fresh driver. The close codes are big-endian pairs, for example 0x03 0xED
  // = 1005, which may not be sent on the wire.
  for (const auto& c : cases) {
    ServerDriver server;
    server.feed(c.bytes);
    ASSERT_EQ(server.recorder.errors.size(), 1u) << c.name;
    EXPECT_EQ(server.recorder.errors[0].domain, "PSWebSocketErrorDomain");
    EXPECT_EQ(server.recorder.errors[0].code, 1002) << c.name;
    EXPECT_EQ(server.recorder.errors[0].description, c.description) << c.name;
    // Nothing after a violation is read or reported.
    EXPECT_EQ(server.feed(clientFrame(0x81, "after")), 0) << c.name;
    EXPECT_EQ(server.recorder.errors.size(), 1u) << c.name;
  }
}

// The driver takes a frame's fixed two-byte head on its own, but takes the extended length and
// mask only once they are complete. It reports the bytes used up to an error.
TEST(WebSocketDriverTest, ConsumesOnlyWholeHeadersAndReportsTheCountBeforeAnError) {
  ServerDriver server;
  std::string frame = clientFrame(0x81, std::string(300, 'a'));
  // One byte cannot hold the two-byte head, so nothing is taken.
  EXPECT_EQ(server.feed(frame.substr(0, 1)), 0);
  EXPECT_EQ(server.feed(frame.substr(0, 3)), 2);  // the 16-bit length is not complete yet
  // These are the 2 length bytes plus 3 of the 4 mask bytes. The extended header is still
  // incomplete, so nothing is taken.
  EXPECT_EQ(server.feed(frame.substr(2, 5)), 0);
  EXPECT_EQ(server.feed(frame.substr(2)), static_cast<long>(frame.size() - 2));
  ASSERT_EQ(server.recorder.events.size(), 1u);
  EXPECT_EQ(server.recorder.events[0], "text:" + std::string(300, 'a'));

  const std::string good = clientFrame(0x81, "ok");
  // Only the good frame's bytes count as consumed. The bad frame's bytes are not included.
  EXPECT_EQ(server.feed(good + clientFrame(0x83, "bad")), static_cast<long>(good.size()));
}

TEST(WebSocketDriverTest, ControlFrameInsideAFragmentedMessageComesFirst) {
  ServerDriver server;
  // Fed one byte at a time, the ping is reported as soon as it completes, before the fragmented
  // text message it interrupts.
  server.trickle(clientFrame(0x01, "Hel") + clientFrame(0x89, "ping!") + clientFrame(0x00, "lo, ") +
                 clientFrame(0x80, "world"));
  EXPECT_EQ(server.recorder.events, (std::vector<std::string>{"ping:ping!", "text:Hello, world"}));
}

TEST(WebSocketDriverTest, UTF8Validation) {
  {  // a sequence split across frames is fine
    ServerDriver server;
    // 0xC3 opens a two-byte sequence that 0xA9 completes in the next frame. Validation carries
    // over the frame boundary.
    server.feed(clientFrame(0x01, "caf\xc3") + clientFrame(0x80, "\xa9"));
    EXPECT_EQ(server.recorder.events, std::vector<std::string>{"text:caf\xc3\xa9"});
  }
  struct Case {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"ends inside a sequence", clientFrame(0x01, "caf") + clientFrame(0x80, "\xc3")},
      {"overlong", clientFrame(0x81, "\xc0\xaf")},
      {"surrogate", clientFrame(0x81, "\xed\xa0\x80")},
      {"above U+10FFFF", clientFrame(0x81, "\xf4\x90\x80\x80")},
      {"stray continuation", clientFrame(0x81, "a\x80")},
      {"empty final frame after an open sequence", clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, "")},
  };
  // Every bad case fails with 1007, including a message that ends while a sequence is still open.
  for (const auto& c : bad) {
    ServerDriver server;
    server.feed(c.bytes);
    ASSERT_EQ(server.recorder.errors.size(), 1u) << c.name;
    EXPECT_EQ(server.recorder.errors[0].code, 1007) << c.name;
    EXPECT_EQ(server.recorder.errors[0].description, "Invalid UTF-8") << c.name;
  }
  // A four-byte sequence (U+1F600) is valid when checked directly.
  EXPECT_TRUE(PSWebSocketDriver::isValidUTF8(reinterpret_cast<const uint8_t*>("\xf0\x9f\x98\x80"), 4));
  // Binary messages are not checked.
  ServerDriver server;
  // 0xFF 0xFE would be invalid text, but binary payloads are delivered unchecked.
  server.feed(clientFrame(0x82, "\xff\xfe"));
  EXPECT_EQ(server.recorder.events, std::vector<std::string>{"binary:2"});
}

TEST(WebSocketDriverTest, MaskedPayloadsSplitAnywhereAreUnmasked) {
  std::string payload(300, '\0');
  // The byte values vary with position, so unmasking with the wrong key offset at any split would
  // change the result.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 3);
  const std::string frame = clientFrame(0x82, payload);
  // Piece sizes such as 1, 3, 9 and 17 are not multiples of the 4-byte mask, so splits fall at
  // every mask phase, inside the header too.
  for (size_t piece : {1u, 3u, 9u, 17u, 64u}) {
    ServerDriver server;
    std::string pending;
    for (size_t at = 0; at < frame.size(); at += piece) {
      pending += frame.substr(at, piece);
      // The consumed prefix is dropped, and the remainder is resent together with the next piece.
      pending.erase(0, static_cast<size_t>(server.feed(pending)));
    }
    ASSERT_EQ(server.recorder.messages.size(), 1u) << piece;
    const auto& got = std::get<hv::Data>(server.recorder.messages[0]);
    EXPECT_EQ(std::string(got.begin(), got.end()), payload) << piece;
  }
}

TEST(WebSocketDriverTest, ClosePayloads) {
  struct Case {
    std::string payload, event;
  } cases[] = {
      {"", "close:1005:<none>"},
      {std::string("\x03\xe8", 2), "close:1000:<none>"},
      {"\x03\xe9going", "close:1001:going"},
      {"\x0f\xa0", "close:4000:<none>"},
  };
  // An empty payload reports 1005 with no reason. A code alone reports no reason rather than an
  // empty one. 0x0FA0 = 4000 is accepted from the private range.
  for (const auto& c : cases) {
    ServerDriver server;
    server.feed(clientFrame(0x88, c.payload));
    EXPECT_EQ(server.recorder.events, std::vector<std::string>{c.event});
  }
}

TEST(WebSocketDriverTest, OutgoingFramesUseTheShortestLengthForm) {
  struct Case {
    size_t length;
    std::string head;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  // Server frames are unmasked, so the head is followed directly by the payload: 125 fits in 7
  // bits, 126..65535 use marker 126 plus 16 bits, and 65536 uses 127 plus 64 bits, all big-endian.
  for (const auto& c : cases) {
    ServerDriver server;
    // The payload is c.length bytes, each of value 7.
    server.driver.sendBinary(hv::Data(c.length, 7));
    ASSERT_EQ(server.recorder.written.size(), c.head.size() + c.length);
    EXPECT_EQ(server.recorder.written.substr(0, c.head.size()), c.head) << c.length;
  }
  ServerDriver server;
  // The close frame is 0x88 with length 5 (two code bytes plus "bye"), and 1001 is written
  // big-endian as 0x03 0xE9.
  server.driver.sendCloseCode(1001, std::string("bye"));
  EXPECT_EQ(server.recorder.written,
            "\x88\x05\x03\xe9"
            "bye");
  server.recorder.written.clear();
  server.driver.sendText("hi");
  EXPECT_EQ(server.recorder.written, "\x81\x02hi");
}

TEST(WebSocketDriverTest, MessagesAboveTheCapAre1009) {
  // The cap is 1,000 bytes here, so at most 1,024 frames a message.
  const std::string oneByte = clientFrame(0x02, "x");
  std::string lastFrameAllowed = oneByte, oneFrameTooMany = oneByte;
  // The first one-byte frame plus kMinFramesPerMessage - 2 empty continuations leaves room for one
  // final frame.
  for (size_t i = 2; i < PSWebSocketDriver::kMinFramesPerMessage; ++i) lastFrameAllowed += clientFrame(0x00, "");
  // One more empty continuation makes the count one over.
  oneFrameTooMany = lastFrameAllowed + clientFrame(0x00, "");
  // Each sequence ends with an empty FIN continuation, which completes the message.
  lastFrameAllowed += clientFrame(0x80, "");
  oneFrameTooMany += clientFrame(0x80, "");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"whole", clientFrame(0x82, std::string(1000, 'x')), {"binary:1000"}},
      {"declared, not sent", clientFrame(0x82, "", true, uint64_t(1) << 62), {"fail:1009:Message Too Big"}},
      {"in fragments",
       clientFrame(0x02, std::string(600, 'x')) + clientFrame(0x80, std::string(401, 'x')),
       {"fail:1009:Message Too Big"}},
      {"1,024 frames", lastFrameAllowed, {"binary:1"}},
      // Empty frames carry no bytes for the cap to count.
      {"1,025 frames", oneFrameTooMany, {"fail:1009:Message Too Big"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDriver server;
    // The cap is set after the handshake and before any frame arrives. A single 1000-byte frame
    // passes, 600 + 401 fragment bytes fail, and a declared length of 2^62 fails from the header
    // alone, with no payload sent.
    server.driver.setMaxMessageLength(1000);
    server.feed(c.bytes);
    EXPECT_EQ(server.recorder.events, c.events);
  }
}

TEST(WebSocketDriverTest, AMessageInManyFragmentsIsNotCopiedAtEachFragment) {
  ServerDriver server;
  const std::string fragment(64, 'f');
  std::string bytes = clientFrame(0x02, fragment);
  for (int i = 2; i < 10000; ++i) bytes += clientFrame(0x00, fragment);
  bytes += clientFrame(0x80, fragment);
  size_t allocations = 0;
  {
    // Only the feed is counted. The budget also covers what the recorder allocates to store the
    // finished message.
    allocationcount::Scope counting(&allocations);
    // The feed carries 10,000 frames of 64 bytes each, that is 640,000 bytes.
    server.feed(bytes);
  }
  EXPECT_EQ(server.recorder.events, std::vector<std::string>{"binary:640000"});
  // Doubling from 64 bytes to 640,000 takes some 14 steps; growing to fit each fragment
  // would allocate (and copy the message so far) 10,000 times.
  EXPECT_LT(allocations, 40u);
}

// Raw deflate with the sync tail removed, as a permessage-deflate peer sends it.
std::string deflateMessage(z_stream* stream, const std::string& text) {
  // The output buffer is the input size plus 64. The helper makes a single deflate call into it.
  std::string out(text.size() + 64, '\0');
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream->avail_in = static_cast<uInt>(text.size());
  stream->next_out = reinterpret_cast<Bytef*>(out.data());
  stream->avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary with the four-byte empty stored block 00 00 FF FF.
  deflate(stream, Z_SYNC_FLUSH);
  // The string is trimmed to the bytes deflate actually produced.
  out.resize(out.size() - stream->avail_out);
  // Dropping those four bytes matches what permessage-deflate peers send. The stream is not reset,
  // so later messages may refer back to earlier ones.
  return out.substr(0, out.size() - 4);
}

TEST(WebSocketDriverTest, CompressedMessagesWithKeptContext) {
  ServerDriver server("permessage-deflate");
  z_stream client{};
  // Negative window bits (-15) select raw deflate with no zlib header, at level 9 and memLevel 8.
  ASSERT_EQ(deflateInit2(&client, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string text = std::string(2000, 'w') + " compressed";
  const std::string first = deflateMessage(&client, text);
  const std::string second = deflateMessage(&client, text);  // mostly a reference into the first
  EXPECT_LT(second.size(), first.size());
  // The first one in two fragments, the second trickled in.
  server.feed(clientFrame(0x41, first.substr(0, 5)) + clientFrame(0x80, first.substr(5)));
  // 0xC1 is FIN + RSV1 + text. It inflates only if the server kept its window from the first
  // message.
  server.trickle(clientFrame(0xC1, second));
  deflateEnd(&client);
  EXPECT_EQ(server.recorder.events, (std::vector<std::string>{"text:" + text, "text:" + text}));

  // Replies are compressed with RSV1 set and inflate back.
  server.recorder.written.clear();
  server.driver.sendText(text);
  ASSERT_GE(server.recorder.written.size(), 2u);
  // The reply's first byte is FIN + RSV1 + text, which marks it as compressed.
  EXPECT_EQ(static_cast<uint8_t>(server.recorder.written[0]), 0xC1);
  EXPECT_LT(server.recorder.written.size(), text.size());
}

TEST(WebSocketDriverTest, CompressionBombAndCorruptData) {
  {
    ServerDriver server("permessage-deflate");
    // The cap is 1 MiB, against 8 MiB of inflated zeros that compress to under 20,000 bytes.
    server.driver.setMaxMessageLength(1 << 20);
    z_stream client{};
    ASSERT_EQ(deflateInit2(&client, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string bomb = deflateMessage(&client, std::string(8 << 20, '\0'));
    deflateEnd(&client);
    EXPECT_LT(bomb.size(), 20000u);
    // 0xC2 is a final, compressed binary frame. Inflation hits the cap, so the result is error
    // 1009 with no message delivered.
    server.feed(clientFrame(0xC2, bomb));
    ASSERT_EQ(server.recorder.errors.size(), 1u);
    EXPECT_EQ(server.recorder.errors[0].code, 1009);
    EXPECT_TRUE(server.recorder.messages.empty());
    // A turn inflates its share and no more: the bound is reached in several.
    EXPECT_GE(server.turns, static_cast<int>((1 << 20) / PSWebSocketDriver::kInflatedBytesPerTurn));
  }
  {
    // A message that needs several turns still arrives whole, and the next one after it.
    ServerDriver server("permessage-deflate");
    z_stream client{};
    ASSERT_EQ(deflateInit2(&client, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The 3 MiB of 'x' get a letter every 4099 bytes, so the data is not uniform and its inflation
    // spans several turns.
    std::string large(3 << 20, 'x');
    for (size_t i = 0; i < large.size(); i += 4099) large[i] = static_cast<char>('a' + i % 26);
    const std::string frames =
        clientFrame(0xC1, deflateMessage(&client, large)) + clientFrame(0xC1, deflateMessage(&client, "after"));
    deflateEnd(&client);
    // All bytes of both frames are consumed within one feed over several turns, and the second
    // message follows the first.
    EXPECT_EQ(server.feed(frames), static_cast<long>(frames.size()));
    EXPECT_GT(server.turns, 1);
    EXPECT_TRUE(server.recorder.errors.empty());
    ASSERT_EQ(server.recorder.messages.size(), 2u);
    EXPECT_EQ(text(server.recorder.messages[0]), large);
    EXPECT_EQ(text(server.recorder.messages[1]), "after");
  }
  {
    ServerDriver server("permessage-deflate");
    // The bytes cannot be inflated, which is reported as a protocol error, 1002.
    server.feed(clientFrame(0xC1, "\xff\xff\xff\xff garbage"));
    ASSERT_EQ(server.recorder.errors.size(), 1u);
    EXPECT_EQ(server.recorder.errors[0].code, 1002);
    EXPECT_EQ(server.recorder.errors[0].description, "Failed to inflate bytes");
  }
}

// A client driver against a server driver, wired together in memory.
TEST(WebSocketDriverTest, ClientAndServerDriversTalk) {
  Recorder clientSide;
  PSWebSocketRequest request;
  // The URL's port is carried into the Host field of the client's request.
  request.url = "ws://127.0.0.1:8433/channel";
  PSWebSocketDriver client(PSWebSocketDriver::Client, request);
  client.setDelegate(&clientSide);
  client.start();
  // The client's written handshake is parsed as a request head and then handed to a server driver,
  // as a listener would do.
  auto parsed = pshttp::parseRequestHead(clientSide.written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, "/channel");
  EXPECT_EQ(parsed->valueForHTTPHeaderField("Host"), "127.0.0.1:8433");
  // By default the client offers compression, with client_max_window_bits.
  EXPECT_EQ(parsed->valueForHTTPHeaderField("Sec-WebSocket-Extensions"), "permessage-deflate; client_max_window_bits");
  ASSERT_TRUE(PSWebSocketDriver::isWebSocketRequest(*parsed));

  Recorder serverSide;
  PSWebSocketDriver server(PSWebSocketDriver::Server, *parsed);
  server.setDelegate(&serverSide);
  server.start();
  clientSide.written.clear();
  // The server's 101 response goes back to the client, which opens with compression agreed.
  client.execute(reinterpret_cast<const uint8_t*>(serverSide.written.data()), serverSide.written.size());
  ASSERT_EQ(clientSide.opened, 1);
  ASSERT_TRUE(clientSide.errors.empty());
  EXPECT_TRUE(client.pmdEnabled());
  serverSide.written.clear();

  const std::string text = std::string(5000, 'k') + "!";
  // Three rounds in each direction, each side keeps its compression context from one message to
  // the next.
  for (int i = 0; i < 3; ++i) {
    client.sendText(text);
    // Client frames are masked.
    EXPECT_TRUE(static_cast<uint8_t>(clientSide.written[1]) & 0x80);
    server.execute(reinterpret_cast<const uint8_t*>(clientSide.written.data()), clientSide.written.size());
    clientSide.written.clear();
    server.sendText(text + "?");
    client.execute(reinterpret_cast<const uint8_t*>(serverSide.written.data()), serverSide.written.size());
    serverSide.written.clear();
  }
  EXPECT_EQ(serverSide.events, std::vector<std::string>(3, "text:" + text));
  EXPECT_EQ(clientSide.events, std::vector<std::string>(3, "text:" + text + "?"));

  // A masked frame from a server is refused by a client.
  std::string masked = clientFrame(0x81, "x");
  // A frame masked the way a client would mask it is refused when it arrives from the server.
  client.execute(reinterpret_cast<const uint8_t*>(masked.data()), masked.size());
  ASSERT_EQ(clientSide.errors.size(), 1u);
  EXPECT_EQ(clientSide.errors[0].description, "Frames must never be masked from server");
}

TEST(WebSocketDriverTest, ClientRefusesABadHandshakeResponse) {
  struct Case {
    std::string response, description;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "Handshake failed: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: nope\r\n\r\n", "Invalid Sec-WebSocket-Accept"},
      {"garbage\r\n\r\n", "Not a valid HTTP response"},
      {std::string(16384, 'h'), "HTTP headers did not finish after reading 16384 bytes"},
  };
  // Each response goes to a fresh client. 16384 bytes with no blank line exceed the header limit.
  for (const auto& c : cases) {
    Recorder recorder;
    PSWebSocketRequest request;
    request.url = "ws://127.0.0.1/";
    PSWebSocketDriver client(PSWebSocketDriver::Client, request);
    client.setDelegate(&recorder);
    client.start();
    client.execute(reinterpret_cast<const uint8_t*>(c.response.data()), c.response.size());
    ASSERT_EQ(recorder.errors.size(), 1u) << c.description;
    EXPECT_EQ(recorder.errors[0].code, 2);
    EXPECT_EQ(recorder.errors[0].description, c.description);
    // Only a refused upgrade tells what the server answered.
    const auto& userInfo = recorder.errors[0].userInfo;
    // userInfo is present only for the 403 response, which starts with "HTTP/1.1 403".
    EXPECT_EQ(userInfo != nullptr, c.response.rfind("HTTP/1.1 403", 0) == 0) << c.description;
    if (userInfo) {
      // It carries the status as an int64 and the whole response text.
      EXPECT_EQ(userInfo->get("HTTPStatus"), hv::Value(int64_t{403}));
      EXPECT_EQ(userInfo->get("HTTPResponse"), hv::Value(c.response));
    }
  }
}

}  // namespace
}  // namespace wstest
