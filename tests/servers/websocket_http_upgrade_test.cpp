// The HTTP server's own WebSocket, reached through an upgrade request on the HTTP
// listener: RFC 6455 (against the `ws` client and raw bytes) and the legacy protocol.
#include <gtest/gtest.h>

#include <mutex>

#include "http_test_server.h"
#include "servers/HTTPConnection.h"
#include "servers/WebSocket.h"
#include "websocket_test_support.h"

namespace wstest {
namespace {

// Every field is read and written under mutex, both by the callbacks and by tests through
// locked().
struct UpgradeRecorder : WebSocketDelegate {
  std::mutex mutex;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> messages;
  // The socket is kept from the open, so tests can send messages that the server starts.
  std::shared_ptr<WebSocket> socket;

  void webSocketDidOpen(const std::shared_ptr<WebSocket>& ws) override {
    std::lock_guard lock(mutex);
    ++opened;
    socket = ws;
  }
  // Each message is recorded and then echoed back with an "echo:" prefix. The echo is sent after
  // the lock is released.
  void webSocketDidReceiveMessage(const std::shared_ptr<WebSocket>& ws, const std::string& msg) override {
    {
      std::lock_guard lock(mutex);
      messages.push_back(msg);
    }
    ws->sendMessage("echo:" + msg);
  }
  void webSocketDidClose(const std::shared_ptr<WebSocket>&) override {
    std::lock_guard lock(mutex);
    ++closed;
  }
  // locked runs f under the mutex and returns its result by value; for messages that is a copy of
  // the vector.
  template <typename F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

// One shared recorder serves every connection. Tests replace or reset it through this reference.
std::shared_ptr<UpgradeRecorder>& recorder() {
  static std::shared_ptr<UpgradeRecorder> instance;
  return instance;
}

// Only the path "/socket" is upgraded. Any other path gets nullptr, which the legacy test sees
// answered with 404.
class UpgradingConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<HTTPWebSocketHook> webSocketForURI(const std::string& path) override {
    if (path != "/socket") return nullptr;
    // The socket is built from the connection's parsed request and its async socket.
    auto ws = WebSocket::initWithRequest(request_, asyncSocket_);
    // A socket that could not be made stays null and is returned as null.
    if (ws) ws->setDelegate(recorder());
    return ws;
  }
};

class HTTPUpgradeTest : public ::testing::Test {
 protected:
  // The recorder is created before the server, so every upgraded connection takes this test's
  // instance.
  void SetUp() override {
    recorder() = std::make_shared<UpgradeRecorder>();
    server = std::make_unique<TestHTTPServer<UpgradingConnection>>();
    ASSERT_NE(server->port, 0);
  }
  // The server is stopped first. The loop then runs for 0.05 s, with a predicate that is never
  // true, so pending close callbacks can arrive before the recorder is dropped.
  void TearDown() override {
    server.reset();
    runUntil([] { return false; }, 0.05);
    recorder().reset();
  }
  bool waitForMessages(size_t count) {
    return runUntil([&] { return recorder()->locked([&] { return recorder()->messages.size() >= count; }); });
  }
  bool waitForClose() {
    return runUntil([&] { return recorder()->locked([&] { return recorder()->closed > 0; }); });
  }
  std::unique_ptr<TestHTTPServer<UpgradingConnection>> server;
};

TEST(WebSocketLegacyKeyTest, ProcessKey) {
  // Digits 4146546015 over 5 blanks, and 1299853100 over 5 blanks.
  EXPECT_EQ(WebSocket::processKey("4 @1  46546xW%0l 1 5"), (hv::Data{0x31, 0x6E, 0x41, 0x13}));
  EXPECT_EQ(WebSocket::processKey("12998 5 Y3 1  .P00"), (hv::Data{0x0F, 0x7E, 0xD6, 0x3C}));
  // A key with no blanks yields four zero bytes.
  EXPECT_EQ(WebSocket::processKey("12345"), (hv::Data{0, 0, 0, 0}));  // no blanks
  // Forty 9s over one blank go past 32 bits, and this case expects all four bytes to be 0xFF.
  EXPECT_EQ(WebSocket::processKey(std::string(40, '9') + " "), (hv::Data{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(HTTPUpgradeTest, RFC6455WithTheWsClient) {
  // The test stops with the reported problem if the node peer is unavailable.
  auto problem = nodePeerProblem();
  ASSERT_FALSE(problem.has_value()) << problem.value_or("");
  NodePeer peer("ws://127.0.0.1:" + std::to_string(server->port) + "/socket");
  auto upgrade = peer.waitFor("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["status"], 101);
  ASSERT_TRUE(peer.waitFor("open"));
  EXPECT_TRUE(runUntil([&] { return recorder()->locked([&] { return recorder()->opened == 1; }); }));
  peer.send({{"op", "send"}, {"text", "hello"}});
  auto echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["text"], "echo:hello");
  const std::string big(60000, 'b');
  peer.send({{"op", "send"}, {"text", big}});
  echoed = peer.waitFor("message");
  ASSERT_TRUE(echoed) << peer.history().back().dump();
  // The echo adds "echo:" (5 bytes) to the 60,000-byte message, giving 60,005.
  EXPECT_EQ((*echoed)["length"], 60005);
  // A close frame ends the connection.
  peer.send({{"op", "close"}, {"code", 1000}});
  ASSERT_TRUE(waitForClose());
  EXPECT_TRUE(peer.waitFor("close"));
  // After the close, the server's count of WebSocket connections returns to zero.
  EXPECT_TRUE(runUntil([&] { return server->server->numberOfWebSocketConnections() == 0; }));
}

TEST_F(HTTPUpgradeTest, RFC6455RawFrames) {
  RawClient client(server->port);
  ASSERT_TRUE(
      client.send("GET /socket HTTP/1.1\r\nHost: 127.0.0.1:1234\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(client.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  const std::string head = client.buffer().substr(0, client.buffer().find("\r\n\r\n") + 4);
  client.buffer().erase(0, head.size());
  // The status line here differs from the driver's "Switching Protocols" response.
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Web Socket Protocol Handshake\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // Location is built from the request's Host field and path. Origin uses localhost and the
  // listener's port.
  EXPECT_NE(head.find("WebSocket-Location: ws://127.0.0.1:1234/socket\r\n"), std::string::npos);
  EXPECT_NE(head.find("WebSocket-Origin: http://localhost:" + std::to_string(server->port) + "\r\n"),
            std::string::npos);

  // Masked and unmasked text frames both arrive unmasked.
  ASSERT_TRUE(client.send(clientFrame(0x81, "Hello") + clientFrame(0x81, "plain", false)));
  ASSERT_TRUE(waitForMessages(2));
  EXPECT_EQ(recorder()->locked([] { return recorder()->messages; }), (std::vector<std::string>{"Hello", "plain"}));
  // One echo is expected for each of the two frames. The first comes back as an unmasked final
  // text frame.
  ASSERT_TRUE(client.readUntil([](const std::string& b) { return parseServerFrames(b).size() == 2; }));
  auto frames = parseServerFrames(client.buffer());
  EXPECT_EQ(frames[0].firstByte, 0x81);
  EXPECT_EQ(frames[0].payload, "echo:Hello");

  // 200 bytes go out with the 16-bit length form.
  client.buffer().clear();
  auto socket = recorder()->locked([] { return recorder()->socket; });
  // 200 is sent in the 16-bit form: 0x7E followed by 0x00C8.
  socket->sendMessage(std::string(200, 'm'));
  ASSERT_TRUE(client.readUntil([](const std::string& b) { return b.size() >= 204; }));
  EXPECT_EQ(client.buffer().substr(0, 4), std::string("\x81\x7e\x00\xc8", 4));

  // A ping ends the connection.
  ASSERT_TRUE(client.send(clientFrame(0x89, "ping")));
  // Both the delegate and the raw client observe the close.
  ASSERT_TRUE(waitForClose());
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(HTTPUpgradeTest, RFC6455BadFramesClose) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"64-bit length", clientFrame(0x81, std::string(70000, 'x'), true, uint64_t(70000))},
      {"reserved bits", clientFrame(0xC1, "x")},
      {"binary", clientFrame(0x82, "x")},
      {"not UTF-8", clientFrame(0x81, "\xff")},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case makes waitForClose see only this case's close. It works
    // because connections read recorder() when they upgrade.
    recorder() = std::make_shared<UpgradeRecorder>();
    RawClient client(server->port);
    ASSERT_TRUE(
        client.send("GET /socket HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_TRUE(client.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
    ASSERT_TRUE(client.send(c.bytes)) << c.name;
    EXPECT_TRUE(waitForClose()) << c.name;
    EXPECT_TRUE(client.waitForClose()) << c.name;
    // Each bad frame closes the connection without delivering any message: the 64-bit length form,
    // reserved bits, a binary frame and invalid UTF-8.
    EXPECT_TRUE(recorder()->locked([] { return recorder()->messages.empty(); })) << c.name;
  }
}

TEST_F(HTTPUpgradeTest, LegacyVersion76) {
  RawClient client(server->port);
  // The eight bytes after the blank line are the key body, which the 16-byte digest is computed
  // over.
  ASSERT_TRUE(client.send(
      std::string("GET /socket HTTP/1.1\r\nHost: example.com\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n"
                  "^n:ds[4U")));
  // The wait lasts until the head and the 16-byte digest that follows it have both arrived.
  ASSERT_TRUE(client.readUntil([](const std::string& b) {
    size_t end = b.find("\r\n\r\n");
    return end != std::string::npos && b.size() >= end + 4 + 16;
  }));
  const size_t end = client.buffer().find("\r\n\r\n") + 4;
  const std::string head = client.buffer().substr(0, end);
  EXPECT_NE(head.find("Sec-WebSocket-Location: ws://example.com/socket\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Origin: "), std::string::npos);
  // This protocol answers with a digest, not an Accept field.
  EXPECT_EQ(head.find("Sec-WebSocket-Accept"), std::string::npos);
  EXPECT_EQ(client.buffer().substr(end, 16), "8jKS'y:G*Co,Wxa-");
  client.buffer().clear();

  // Each message is framed as 0x00, then text, then 0xFF.
  ASSERT_TRUE(client.send(std::string("\x00hi\xff\x00there\xff", 11)));
  ASSERT_TRUE(waitForMessages(2));
  EXPECT_EQ(recorder()->locked([] { return recorder()->messages; }), (std::vector<std::string>{"hi", "there"}));
  // The two echoes take 9 + 12 = 21 bytes.
  ASSERT_TRUE(client.readUntil([](const std::string& b) { return b.size() >= 21; }))
      << "closed " << client.peerClosed() << " got " << client.buffer().size() << " closes " << recorder()->closed;
  EXPECT_EQ(client.buffer().substr(0, 9), std::string("\x00"
                                                      "echo:hi\xff",
                                                      9));

  // The closing handshake's first byte (high bit set) ends it.
  ASSERT_TRUE(client.send(std::string("\xff\x00", 2)));
  ASSERT_TRUE(waitForClose());
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(HTTPUpgradeTest, LegacyVersion75AndUnknownPaths) {
  RawClient client(server->port);
  // Without key fields the request is version 75, so the response carries no Sec- fields.
  ASSERT_TRUE(client.send("GET /socket HTTP/1.1\r\nHost: h:1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n"));
  ASSERT_TRUE(client.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_NE(client.buffer().find("WebSocket-Location: ws://h:1/socket\r\n"), std::string::npos);
  EXPECT_EQ(client.buffer().find("Sec-WebSocket"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return recorder()->locked([&] { return recorder()->opened == 1; }); }));

  RawClient other(server->port);
  ASSERT_TRUE(other.send("GET /elsewhere HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n"));
  ASSERT_TRUE(other.readUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  // An unknown path is not upgraded and is answered with 404.
  EXPECT_EQ(other.buffer().rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace wstest
