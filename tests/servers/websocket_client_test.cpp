// The WebSocket connection in client mode, over its own TCP and TLS connection, against
// a `ws` server run by Node.js.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_certificates.h"
#include "websocket_test_support.h"

using nlohmann::json;

namespace wstest {
namespace {

// Counts opens and collects messages, failures and close codes for the runUntil conditions below.
struct ClientEvents : PSWebSocketDelegate {
  int opened = 0;
  std::vector<std::string> messages;
  std::vector<hv::Error> failures;
  std::vector<long> closes;
  void webSocketDidOpen(const std::shared_ptr<PSWebSocket>&) override { ++opened; }
  void webSocketDidReceiveMessage(const std::shared_ptr<PSWebSocket>&, PSWebSocketMessage message) override {
    messages.push_back(text(message));
  }
  void webSocketDidFailWithError(const std::shared_ptr<PSWebSocket>&, const hv::Error& error) override {
    failures.push_back(error);
  }
  void webSocketDidCloseWithCode(const std::shared_ptr<PSWebSocket>&, long code, const std::optional<std::string>&,
                                 bool) override {
    closes.push_back(code);
  }
};

// The server's roots for the time of a test: the client checks chains against them.
struct TrustedRoots {
  // Sets SSL_CERT_FILE, overwriting any value, for the object's lifetime; the destructor removes
  // the variable rather than restoring an earlier value.
  explicit TrustedRoots(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedRoots() { ::unsetenv("SSL_CERT_FILE"); }
};

std::shared_ptr<PSWebSocket> clientFor(const std::string& url, const std::shared_ptr<ClientEvents>& events) {
  PSWebSocketRequest request;
  request.url = url;
  auto socket = PSWebSocket::clientSocketWithRequest(request);
  socket->setDelegate(events);
  return socket;
}

TEST(WebSocketClientTest, TalksToAServerPlainAndOverTLS) {
  auto problem = nodePeerProblem();
  // If the Node.js peer cannot run, the test stops with the returned reason.
  ASSERT_FALSE(problem) << *problem;
  const auto& certificates = hvtest::TestCertificates::shared();
  TrustedRoots roots(certificates.caFile);
  for (bool secure : {false, true}) {
    json options = json::object();
    if (secure) options["tls"] = {{"key", certificates.serverKeyPem}, {"cert", certificates.serverCertificatePem}};
    // The options go to the script as one JSON argument; the script reports its port in a
    // listening message.
    NodePeer server(NodePeer::Script{"ws_server_peer.js"}, {options.dump()});
    auto listening = server.waitFor("listening");
    ASSERT_TRUE(listening) << secure;
    const std::string url = std::string(secure ? "wss" : "ws") +
                            "://localhost:" + std::to_string((*listening)["port"].get<int>()) + "/chat";
    auto events = std::make_shared<ClientEvents>();
    auto socket = clientFor(url, events);
    socket->open();
    // Waits for the open or for a failure, so a failed handshake ends the wait at once rather than
    // at the hang guard.
    ASSERT_TRUE(runUntil([&] { return events->opened == 1 || !events->failures.empty(); })) << secure;
    // On failure, prints the first error's description.
    ASSERT_EQ(events->opened, 1) << (events->failures.empty() ? "" : events->failures[0].description);
    auto connection = server.waitFor("connection");
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["url"], "/chat");

    // The test expects this text to come back from the server as a message.
    socket->send(std::string("hello from the client"));
    ASSERT_TRUE(runUntil([&] { return !events->messages.empty(); }));
    EXPECT_EQ(events->messages[0], "hello from the client");
    socket->close();
    ASSERT_TRUE(runUntil([&] { return !events->closes.empty(); }));
    // Both sides must see close code 1000 after close().
    EXPECT_EQ(events->closes[0], 1000);
    auto closed = server.waitFor("close");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
  }
}

TEST(WebSocketClientTest, AServerCertificateFromAnUnknownAuthorityFails) {
  auto problem = nodePeerProblem();
  ASSERT_FALSE(problem) << *problem;
  // Freshly generated certificates whose authority is not in the trusted roots, so the chain check
  // must fail.
  const auto stranger = hvtest::TestCertificates::generate();
  TrustedRoots roots(hvtest::TestCertificates::shared().caFile);
  NodePeer server(NodePeer::Script{"ws_server_peer.js"},
                  {json{{"tls", {{"key", stranger.serverKeyPem}, {"cert", stranger.serverCertificatePem}}}}.dump()});
  auto listening = server.waitFor("listening");
  ASSERT_TRUE(listening);
  auto events = std::make_shared<ClientEvents>();
  auto socket = clientFor("wss://localhost:" + std::to_string((*listening)["port"].get<int>()) + "/", events);
  socket->open();
  ASSERT_TRUE(runUntil([&] { return !events->failures.empty() || events->opened > 0; }));
  EXPECT_EQ(events->opened, 0);
  ASSERT_EQ(events->failures.size(), 1u);
  // Exactly one failure and no open, reported under the SSL stream error domain.
  EXPECT_EQ(events->failures[0].domain, "kCFStreamErrorDomainSSL");
}

TEST(WebSocketClientTest, StreamPropertiesAreSetOnlyBeforeOpen) {
  PSWebSocketRequest request;
  request.url = "ws://127.0.0.1:1/";
  // Type 3 is expected to read back as the background service type string.
  request.networkServiceType = 3;
  auto socket = PSWebSocket::clientSocketWithRequest(request);
  EXPECT_EQ(socket->copyStreamPropertyForKey(PSWebSocket::kCFStreamNetworkServiceType),
            hv::Value(std::string("kCFStreamNetworkServiceTypeBackground")));
  socket->setStreamProperty(hv::Value(std::string("v")), "custom");
  EXPECT_EQ(socket->copyStreamPropertyForKey("custom"), hv::Value(std::string("v")));
  // An unset key reads as a null value, not an error.
  EXPECT_TRUE(socket->copyStreamPropertyForKey("absent").isNull());
  // After open, stream properties are fixed, and setting one throws PSWebSocketException.
  socket->open();
  try {
    socket->setStreamProperty(hv::Value(std::string("w")), "custom");
    // Reached only when no exception was thrown.
    FAIL() << "no exception";
  } catch (const PSWebSocketException& exception) {
    EXPECT_EQ(exception.name(), "Invalid State");
    EXPECT_STREQ(exception.what(), "You cannot set stream properties on a PSWebSocket once it is opened.");
  }
  socket->close();
}

}  // namespace
}  // namespace wstest
