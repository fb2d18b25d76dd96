// The local WebSocket server against an independent client: `ws` run by Node.js.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "hv/crypto.h"
#include "hv/main_thread.h"
#include "support/test_certificates.h"
#include "websocket_test_support.h"

using nlohmann::json;

// Fails the current test with the reason nodePeerProblem gives when Node.js or the ws package is
// missing. ASSERT_FALSE returns from the enclosing function, so this only works in a void test
// body, and the do-while(0) makes it act as one statement.
#define REQUIRE_NODE()                                         \
  do {                                                         \
    auto problem = wstest::nodePeerProblem();                  \
    ASSERT_FALSE(problem.has_value()) << problem.value_or(""); \
  } while (0)

namespace wstest {
namespace {

// Lowercase hex, two characters per byte, high nibble first. For example, the byte 0xA5 gives
// "a5", and empty data gives "". This matches the sha256 text the Node.js peer reports, so digests
// can be compared as strings.
std::string hex(const hv::Data& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each test gets a new delegate and a new server bound to a port the system picks, so no state
// carries over between tests.
class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_shared<AppChannelDelegate>();
    server = startServer(delegate);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely on
    // server being non-null.
    ASSERT_NE(server, nullptr);
    url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/channel";
  }
  void TearDown() override {
    if (!server) return;
    // The delegate is detached before stop, so whatever stop reports is not recorded into this
    // test's delegate.
    server->setDelegate({});
    server->stop();
    server.reset();
    runUntil([] { return false; }, 0.05);  // let queued reports drain
  }

  std::shared_ptr<AppChannelDelegate> delegate;
  std::shared_ptr<PSWebSocketServer> server;
  std::string url;
};

TEST_F(WebSocketServerTest, EchoesTextAndBinaryMessages) {
  REQUIRE_NODE();
  NodePeer peer(url);
  auto open = peer.waitFor("open");
  ASSERT_TRUE(open) << "no open event";
  // With no options the peer offers no extension, so none is negotiated.
  EXPECT_EQ((*open)["extensions"], "");
  // The delegate sets socket from the open callback on the server's side. Waiting on it means the
  // server has finished its part, not just the peer.
  ASSERT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
  EXPECT_EQ(delegate->requests, 1);
  EXPECT_EQ(delegate->socket->request().target, "/channel");

  // The text mixes ASCII with two-byte and four-byte UTF-8 sequences, so text must come back byte
  // for byte.
  peer.send({{"op", "send"}, {"text", "hello \xc3\xbc \xf0\x9f\x98\x80"}});
  auto echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_FALSE((*echoed)["binary"].get<bool>());
  EXPECT_EQ((*echoed)["text"], "hello \xc3\xbc \xf0\x9f\x98\x80");

  std::string bytes;
  // All 256 byte values. They go to the peer as base64 because the command line to the peer is
  // JSON text.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  peer.send({{"op", "send"}, {"binary", true}, {"base64", hv::crypto::base64Encode(bytes)}});
  echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_TRUE((*echoed)["binary"].get<bool>());
  EXPECT_EQ((*echoed)["base64"], hv::crypto::base64Encode(bytes));

  // The delegate keeps text as a string and binary as hv::Data. The variant held shows which kind
  // of frame arrived.
  ASSERT_EQ(delegate->messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::string>(delegate->messages[0]));
  ASSERT_TRUE(std::holds_alternative<hv::Data>(delegate->messages[1]));
  EXPECT_EQ(text(delegate->messages[1]), bytes);
  EXPECT_TRUE(delegate->exitCodes.empty());
}

TEST_F(WebSocketServerTest, CarriesLargeMessagesAndEmptyOnes) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  // Each message its own byte, and smaller ones after larger: storage reused from one
  // message to the next must carry nothing over.
  char fill = 'a';
  // The lengths sit on the frame-length encoding edges. Up to 125 fits the 7-bit field, 126 to
  // 65535 take the 16-bit form, and 65536 and up take the 64-bit form. 3u << 20 is 3145728 bytes.
  for (size_t length : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(3u << 20),
                        size_t(70000), size_t(65536), size_t(1000), size_t(65535), size_t(0), size_t(126)}) {
    // fill is bumped before each send, so the twelve messages use 'b' through 'm', and neighbours
    // never share a byte.
    ++fill;
    peer.send({{"op", "send"}, {"binary", true}, {"repeat", std::string(1, fill)}, {"length", length}});
    auto echoed = peer.waitFor("message");
    ASSERT_TRUE(echoed) << length;
    EXPECT_EQ((*echoed)["length"], length);
    // The peer reports only length and digest, so megabytes never travel back through JSON.
    EXPECT_EQ((*echoed)["sha256"], hex(hv::crypto::sha256(std::string(length, fill)))) << length;
  }
}

TEST_F(WebSocketServerTest, JoinsFragmentsAndAnswersAPingBetweenThem) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  // "frag", "men" and "ted" join into "fragmented". The ping is sent while the message is still
  // open.
  peer.send({{"op", "send"}, {"text", "frag"}, {"fin", false}});
  peer.send({{"op", "ping"}, {"text", "between"}});
  peer.send({{"op", "send"}, {"text", "men"}, {"fin", false}});
  peer.send({{"op", "send"}, {"text", "ted"}, {"fin", true}});
  // waitFor drops events that do not match. If the echo came before the pong it would be discarded
  // and the next wait would fail, so this order also checks that the pong answers before the
  // message ends.
  auto pong = peer.waitFor("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["base64"], hv::crypto::base64Encode(std::string("between")));
  auto echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["text"], "fragmented");
  // The delegate sees one joined message, not three fragments.
  ASSERT_EQ(delegate->messages.size(), 1u);
  EXPECT_EQ(text(delegate->messages[0]), "fragmented");
}

TEST_F(WebSocketServerTest, ServerPingIsAnsweredAndHandled) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  ASSERT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
  // The handler runs on the socket's thread, and may outlive this test if it fails.
  struct Pong {
    std::mutex m;
    std::optional<hv::Data> data;
    std::optional<hv::Data> taken() {
      std::lock_guard<std::mutex> lock(m);
      return data;
    }
  };
  auto pong = std::make_shared<Pong>();
  // The handler gets the payload of the answering pong, which should echo "hi".
  delegate->socket->ping(hv::Data{'h', 'i'}, [pong](const hv::Data& data) {
    std::lock_guard<std::mutex> lock(pong->m);
    pong->data = data;
  });
  auto ping = peer.waitFor("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["base64"], hv::crypto::base64Encode(std::string("hi")));
  ASSERT_TRUE(runUntil([&] { return pong->taken().has_value(); }));
  EXPECT_EQ(pong->taken(), (hv::Data{'h', 'i'}));
}

TEST_F(WebSocketServerTest, PausedInputIsNotReadUntilResumed) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  ASSERT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
  // While paused, the server must not hand data to the delegate even though the peer has already
  // sent it.
  delegate->socket->setInputPaused(true);
  EXPECT_TRUE(delegate->socket->isInputPaused());
  peer.send({{"op", "send"}, {"text", "held"}});
  // Waits the full 0.3 seconds, since the condition never becomes true.
  runUntil([] { return false; }, 0.3);
  EXPECT_TRUE(delegate->messages.empty());
  delegate->socket->setInputPaused(false);
  ASSERT_TRUE(runUntil([&] { return !delegate->messages.empty(); }));
  EXPECT_EQ(text(delegate->messages[0]), "held");
  EXPECT_EQ(delegate->socket->readyState(), PSWebSocketReadyStateOpen);
  auto address = delegate->socket->remoteHost();
  ASSERT_TRUE(address);
  EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u);
}

// One negotiation form. clientOptions go to the peer's perMessageDeflate option, and each
// expectedParameters entry must appear in the server's Sec-WebSocket-Extensions answer.
struct CompressionCase {
  const char* name;
  json clientOptions;
  std::vector<std::string> expectedParameters;  // in the negotiated extension; empty: none

  // Failure messages name the case rather than dump its bytes.
  friend void PrintTo(const CompressionCase& c, std::ostream* out) { *out << c.name; }
};

// Reuses the plain fixture, so each case gets its own server and delegate.
class WebSocketCompressionTest : public WebSocketServerTest, public ::testing::WithParamInterface<CompressionCase> {};

TEST_P(WebSocketCompressionTest, MessagesSurviveEveryNegotiatedForm) {
  REQUIRE_NODE();
  const auto& param = GetParam();
  json options = param.clientOptions;
  // A threshold of 0 asks the peer to compress messages of every size, so even the empty message
  // below goes through the deflate path.
  options["threshold"] = 0;
  NodePeer peer(url, {{"perMessageDeflate", options}});
  auto upgrade = peer.waitFor("upgrade");
  ASSERT_TRUE(upgrade);
  // The header is read from the upgrade response. value() gives "" when the server sent no
  // extension header.
  const std::string extensions = (*upgrade)["headers"].value("sec-websocket-extensions", "");
  ASSERT_TRUE(peer.waitFor("open"));
  // An empty expectation means the server declined compression. The messages must still round-trip
  // uncompressed.
  if (param.expectedParameters.empty()) {
    EXPECT_EQ(extensions, "");
  } else {
    for (const auto& parameter : param.expectedParameters)
      EXPECT_NE(extensions.find(parameter), std::string::npos) << extensions;
  }
  // The same text again and again: with a kept context later copies are back-references.
  const std::string repeated = std::string(3000, 'a') + " the quick brown fox " + std::string(2000, 'b');
  for (int i = 0; i < 4; ++i) {
    // The index suffix makes each message differ, so a stale or mixed-up echo shows up as a digest
    // mismatch.
    peer.send({{"op", "send"}, {"text", repeated + std::to_string(i)}});
    auto echoed = peer.waitFor("message");
    ASSERT_TRUE(echoed) << i;
    EXPECT_EQ((*echoed)["sha256"], hex(hv::crypto::sha256(repeated + std::to_string(i)))) << i;
  }
  // 200000 bytes is past the 16-bit length form.
  peer.send({{"op", "send"}, {"binary", true}, {"repeat", "q"}, {"length", 200000}});
  auto echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["sha256"], hex(hv::crypto::sha256(std::string(200000, 'q'))));
  peer.send({{"op", "send"}, {"text", ""}});
  echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["text"], "");
  // Four repeated texts, one binary and one empty text make 6.
  EXPECT_EQ(delegate->messages.size(), 6u);
  EXPECT_TRUE(delegate->exitCodes.empty());
}

// The last case asks for an 8-bit server window. The expectation is that the server then
// negotiates no extension at all, rather than answering with some other window.
INSTANTIATE_TEST_SUITE_P(
    Forms, WebSocketCompressionTest,
    ::testing::Values(
        CompressionCase{"ContextTakeover",
                        json::object(),
                        {"permessage-deflate", "server_max_window_bits=15", "client_max_window_bits=15"}},
        CompressionCase{"ServerNoContextTakeover", {{"serverNoContextTakeover", true}}, {"server_no_context_takeover"}},
        CompressionCase{"ClientNoContextTakeover", {{"clientNoContextTakeover", true}}, {"client_no_context_takeover"}},
        CompressionCase{"SmallServerWindow", {{"serverMaxWindowBits", 10}}, {"server_max_window_bits=10"}},
        CompressionCase{"SmallClientWindow", {{"clientMaxWindowBits", 9}}, {"client_max_window_bits=9"}},
        CompressionCase{"WindowTheDeflaterCannotMake", {{"serverMaxWindowBits", 8}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketServerTest, PeerCloseIsAnsweredWith1000AndReportedClean) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  // The peer closes with 1001 and "bye". The server answers with 1000 while reporting the peer's
  // reason.
  peer.send({{"op", "close"}, {"code", 1001}, {"reason", "bye"}});
  auto closed = peer.waitFor("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, 1000);
  EXPECT_EQ(delegate->closes[0].reason, "bye");
  EXPECT_TRUE(delegate->closes[0].wasClean);
  EXPECT_TRUE(delegate->failures.empty());
  // The close callback adds 73 when neither pathwayFlag nor restartFlag is set. A single entry
  // shows the close was reported once and no failure was reported.
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{73});
}

TEST_F(WebSocketServerTest, PeerCloseWithoutCode) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  peer.send({{"op", "close"}});
  auto closed = peer.waitFor("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, 1000);
  // With no code, the close frame has no reason either, so the delegate gets an empty optional,
  // not an empty string.
  EXPECT_FALSE(delegate->closes[0].reason.has_value());
}

TEST_F(WebSocketServerTest, ServerCloseReachesThePeer) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  ASSERT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
  // 4001 is from the range the protocol leaves to applications, and the peer must see it and
  // "done" unchanged.
  delegate->socket->closeWithCode(4001, "done");
  auto closed = peer.waitFor("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 4001);
  EXPECT_EQ((*closed)["reason"], "done");
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, 4001);
  EXPECT_TRUE(delegate->closes[0].wasClean);
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{73});
  // Sending after the close is dropped quietly.
  delegate->socket->send(std::string("late"));
  EXPECT_EQ(delegate->socket->readyState(), PSWebSocketReadyStateClosed);
}

// stop must send a close with 1000 to every open socket. The delegate then sees both the server's
// stop and that socket's close.
TEST_F(WebSocketServerTest, StopClosesOpenSocketsWith1000) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  ASSERT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
  server->stop();
  auto closed = peer.waitFor("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  ASSERT_TRUE(runUntil([&] { return delegate->stopped == 1 && !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, 1000);
}

TEST_F(WebSocketServerTest, PeerThatVanishesIsAFailure) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  // terminate drops the TCP connection without a close frame.
  peer.send({{"op", "terminate"}});
  ASSERT_TRUE(runUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->failures[0].domain, "PSWebSocketErrorDomain");
  EXPECT_EQ(delegate->failures[0].code, 3);
  EXPECT_EQ(delegate->failures[0].description, "Input stream end encountered");
  // A dropped connection is reported only as a failure, never also as a close, and it adds exit
  // code 72.
  EXPECT_TRUE(delegate->closes.empty());
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{72});
}

// AppChannelDelegate accepts only while applicationConnected is unset, so the second request is
// counted but refused with 403.
TEST_F(WebSocketServerTest, OnlyTheFirstApplicationIsAccepted) {
  REQUIRE_NODE();
  NodePeer first(url);
  ASSERT_TRUE(first.waitFor("open"));
  NodePeer second(url);
  auto refused = second.waitFor("unexpected-response");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 403);
  EXPECT_EQ((*refused)["statusMessage"], "Forbidden");
  EXPECT_EQ(delegate->requests, 2);
  EXPECT_EQ(delegate->opened, 1);
  // The first one is untouched.
  first.send({{"op", "send"}, {"text", "still here"}});
  auto echoed = first.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["text"], "still here");
}

TEST_F(WebSocketServerTest, BrowserOriginIsRefusedBeforeTheDelegateIsAsked) {
  REQUIRE_NODE();
  {
    NodePeer page(url, {{"origin", "https://pages.example"}});
    auto refused = page.waitFor("unexpected-response");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 403);
  }
  // requests stays 0, so the Origin check happens before serverAcceptWebSocketWithRequest. Since
  // applicationConnected was never set, the next client is still accepted.
  EXPECT_EQ(delegate->requests, 0);
  NodePeer application(url);
  EXPECT_TRUE(application.waitFor("open"));
}

TEST_F(WebSocketServerTest, InvalidUTF8IsAFailureWithoutCloseFrame) {
  REQUIRE_NODE();
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  // No "binary" key, so these bytes go out as a text frame whose payload is not valid UTF-8.
  peer.send({{"op", "send"}, {"base64", hv::crypto::base64Encode(std::string("ok \xff\xfe"))}});
  auto closed = peer.waitFor("close");
  ASSERT_TRUE(closed);
  // The peer sees 1006, which means the connection closed without a close frame. The delegate gets
  // error code 1007 instead.
  EXPECT_EQ((*closed)["code"], 1006);
  ASSERT_TRUE(runUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->failures[0].code, 1007);
  EXPECT_EQ(delegate->failures[0].description, "Invalid UTF-8");
  EXPECT_TRUE(delegate->messages.empty());
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{72});
}

TEST_F(WebSocketServerTest, OversizedMessageIsClosedWith1009) {
  REQUIRE_NODE();
  // The limit is exactly 65536 bytes: a message of that length passes, and one byte more closes
  // the connection.
  server->setMaxMessageLength(64 * 1024);
  NodePeer peer(url);
  ASSERT_TRUE(peer.waitFor("open"));
  peer.send({{"op", "send"}, {"binary", true}, {"repeat", "x"}, {"length", 64 * 1024}});
  ASSERT_TRUE(peer.waitFor("message"));
  peer.send({{"op", "send"}, {"binary", true}, {"repeat", "x"}, {"length", 64 * 1024 + 1}});
  auto closed = peer.waitFor("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1009);
  EXPECT_EQ((*closed)["reason"], "Message Too Big");
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, 1009);
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{73});
}

// A delegate that may be called on any thread, recording where each socket event came.
class AnyThreadEchoDelegate : public PSWebSocketServerDelegate {
 public:
  // Atomic because serverDidStart may run on a server thread while the main thread polls it.
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<std::string> events;  // under the lock
  bool allOnSocketQueues = true;    // under the lock
  bool anyOnMainThread = false;     // under the lock

  void serverDidStart(PSWebSocketServer&) override { ++started; }
  void serverDidFailWithError(PSWebSocketServer&, const hv::Error&) override {}
  void serverDidStop(PSWebSocketServer&) override {}
  void serverWebSocketDidOpen(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& socket) override {
    record(socket, "open");
  }
  void serverWebSocketDidReceiveMessage(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& socket,
                                        const PSWebSocketMessage& message) override {
    record(socket, text(message));
    socket->send(message);
  }
  void serverWebSocketDidFailWithError(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& socket,
                                       const hv::Error&) override {
    record(socket, "failure");
  }
  void serverWebSocketDidCloseWithCode(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& socket, long,
                                       const std::optional<std::string>&, bool) override {
    record(socket, "close");
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }

 private:
  // Every callback records itself here. allOnSocketQueues stays true only if each event ran on the
  // queue of the socket it concerns, and anyOnMainThread turns true if any ran on the main thread.
  void record(const std::shared_ptr<PSWebSocket>& socket, std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    allOnSocketQueues = allOnSocketQueues && socket->workQueue()->isCurrent();
    anyOnMainThread = anyOnMainThread || hv::isMainThread();
  }
};

// With the delegate on the sockets' queues, a burst of messages is answered in order while
// the main loop is held, and open and close come on the socket's queue too.
TEST(WebSocketServerOnSocketQueuesTest, AnswersWithoutTheMainThreadInOrder) {
  auto delegate = std::make_shared<AnyThreadEchoDelegate>();
  auto server = PSWebSocketServer::serverWithHost("127.0.0.1", 0);
  server->setDelegate(delegate);
  // Set before start, so callbacks go to each socket's work queue, not the main thread.
  server->setDelegateCallsOnSocketQueues(true);
  server->start();
  ASSERT_TRUE(runUntil([&] { return delegate->started > 0; }));
  RawClient client(server->port());
  ASSERT_TRUE(client.handshake().has_value());
  // handshake already removed the response head, and this drops any bytes left after it so only
  // echo frames are parsed below.
  client.buffer().clear();

  constexpr int kMessages = 200;
  std::string burst;
  // 0x81 is a final text frame. The whole burst goes out as one write, so the server has many
  // frames waiting at once.
  for (int i = 0; i < kMessages; ++i) burst += clientFrame(0x81, "message " + std::to_string(i));
  // The HoldingTheLoop calls wait with poll, not the main run loop. Answers can only come if the
  // server works without the main thread.
  ASSERT_TRUE(client.sendHoldingTheLoop(burst));
  ASSERT_TRUE(client.readHoldingTheLoop(
      [&](const std::string& bytes) { return parseServerFrames(bytes).size() >= static_cast<size_t>(kMessages); }));
  const auto frames = parseServerFrames(client.buffer());
  ASSERT_EQ(frames.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(frames[i].payload, "message " + std::to_string(i));

  client.buffer().clear();
  // 0x88 is a final close frame. Its payload is a two-byte close status code.
  ASSERT_TRUE(client.sendHoldingTheLoop(clientFrame(0x88, std::string("\x03\xe8", 2))));
  ASSERT_TRUE(client.waitForClose());
  // One open, 200 messages and one close make kMessages + 2 events.
  ASSERT_TRUE(runUntil([&] { return delegate->count() == kMessages + 2; }));
  // Held for the checks below, since record may still run on socket queues.
  std::lock_guard lock(delegate->mutex);
  EXPECT_EQ(delegate->events.front(), "open");
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(delegate->events[i + 1], "message " + std::to_string(i));
  EXPECT_EQ(delegate->events.back(), "close");
  EXPECT_TRUE(delegate->allOnSocketQueues);
  EXPECT_FALSE(delegate->anyOnMainThread);
  server->setDelegate({});
  server->stop();
}

TEST(SecureWebSocketServerTest, ServesTLSAndNeverPlainText) {
  REQUIRE_NODE();
  const auto& certificates = hvtest::TestCertificates::shared();
  // One PEM blob holding the private key followed by the certificate, passed as the server's
  // single identity entry.
  const std::string identity = certificates.serverKeyPem + certificates.serverCertificatePem;
  auto delegate = std::make_shared<AppChannelDelegate>();
  auto server = startServer(delegate, std::vector<hv::Data>{hv::Data(identity.begin(), identity.end())});
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->isSecure());
  {
    // The peer trusts the test CA through the ca option, so the server's certificate must check
    // out against it.
    NodePeer peer("wss://localhost:" + std::to_string(server->port()) + "/channel",
                  json{{"ca", certificates.caCertificatePem}});
    ASSERT_TRUE(peer.waitFor("open")) << "no open event";
    peer.send(json{{"op", "send"}, {"text", "over tls"}});
    auto echoed = peer.waitFor("message");
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["text"], "over tls");
    peer.send(json{{"op", "close"}, {"code", 1000}});
    EXPECT_TRUE(peer.waitFor("close"));
  }
  // A plain-text upgrade gets no plain-text answer.
  RawClient plain(server->port());
  ASSERT_TRUE(
      plain.send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  EXPECT_TRUE(plain.waitForClose());
  // The server must close without ever answering in plain HTTP.
  EXPECT_EQ(plain.buffer().find("HTTP/1.1"), std::string::npos);
  server->setDelegate({});
  server->stop();
}

}  // namespace
}  // namespace wstest
