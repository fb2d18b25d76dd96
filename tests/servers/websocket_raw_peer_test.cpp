// The local WebSocket server against bytes no correct client sends: protocol errors,
// broken heads, compression bombs, peers that vanish; and its start and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "hv/run_loop.h"
#include "servers/WebSocketConnection.h"
#include "servers/WebSocketNetworkThread.h"
#include "support/loopback_client.h"
#include "websocket_test_support.h"

namespace wstest {
namespace {

// The largest of a kernel setting's three values ("min default max"), 0 when unreadable.
size_t largestOf(const char* setting) {
  std::ifstream in(setting);
  size_t least = 0, usual = 0, largest = 0;
  in >> least >> usual >> largest;
  return largest;
}

// How many bursts a ping flood sends at most: more than a connection can hold in the kernel,
// however large the kernel lets its buffers grow (both ends, both ways), and in the server's
// output up to its bound. Only a server that stops reading stops the flood short of it.
size_t floodBursts(size_t burstBytes) {
  const size_t kernel = largestOf("/proc/sys/net/ipv4/tcp_rmem") + largestOf("/proc/sys/net/ipv4/tcp_wmem");
  EXPECT_GT(kernel, 0u) << "the kernel's socket buffer sizes are unknown";
  // A pong is a little smaller than the ping it answers.
  const size_t held = (2 * kernel + PSWebSocket::kOutputHighWater) / 10 * 11;
  return held / burstBytes + 2;
}

class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_shared<AppChannelDelegate>();
    server = startServer(delegate);
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override {
    if (!server) return;
    server->setDelegate({});
    server->stop();
    server.reset();
    runUntil([] { return false; }, 0.05);
  }
  std::unique_ptr<RawClient> openClient(const std::string& extraHeaders = "") {
    auto client = std::make_unique<RawClient>(server->port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->handshake(extraHeaders).has_value());
    EXPECT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
    return client;
  }

  std::shared_ptr<AppChannelDelegate> delegate;
  std::shared_ptr<PSWebSocketServer> server;
};

// Raw deflate without the sync tail.
std::string compress(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_SYNC_FLUSH);
  out.resize(out.size() - stream.avail_out - 4);
  deflateEnd(&stream);
  return out;
}

std::string inflateRaw(const std::string& data) {
  z_stream stream{};
  inflateInit2(&stream, -15);
  std::string input = data + std::string("\x00\x00\xff\xff", 4);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_SYNC_FLUSH);
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  return out;
}

// A message of 32 MiB of one letter, compressed: some 32 KB that inflate past the default bound.
const std::string& compressionBomb() {
  static const std::string bomb = compress(std::string(32 << 20, 'A'));
  return bomb;
}

struct ViolationCase {
  const char* name;
  std::string extraHeaders;
  std::string bytes;
  long code;
  std::string reason;

  // Failure messages name the case rather than dump its bytes.
  friend void PrintTo(const ViolationCase& c, std::ostream* out) { *out << c.name; }
};

class ViolationTest : public RawPeerTest, public ::testing::WithParamInterface<ViolationCase> {};

// Each violation gets a close frame with its code and text, then a clean close report.
TEST_P(ViolationTest, ClosesWithCodeAndReason) {
  const auto& param = GetParam();
  if (std::string(param.name) == "MessageTooBig") server->setMaxMessageLength(1 << 20);
  auto client = openClient(param.extraHeaders);
  ASSERT_TRUE(client->send(param.bytes));
  ASSERT_TRUE(client->waitForClose());
  auto frames = parseServerFrames(client->buffer());
  ASSERT_FALSE(frames.empty());
  const ParsedFrame& close = frames.back();
  EXPECT_EQ(close.firstByte, 0x88);
  ASSERT_GE(close.payload.size(), 2u);
  EXPECT_EQ((static_cast<uint8_t>(close.payload[0]) << 8) | static_cast<uint8_t>(close.payload[1]), param.code);
  EXPECT_EQ(close.payload.substr(2), param.reason);
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, param.code);
  EXPECT_EQ(delegate->closes[0].reason, param.reason);
  EXPECT_TRUE(delegate->closes[0].wasClean);
  EXPECT_TRUE(delegate->failures.empty());
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{73});
}

const std::string kDeflate = "Sec-WebSocket-Extensions: permessage-deflate\r\n";

INSTANTIATE_TEST_SUITE_P(
    Frames, ViolationTest,
    ::testing::Values(ViolationCase{"Unmasked", "", clientFrame(0x81, "hello", false), 1002,
                                    "Frames must always be masked from client"},
                      ViolationCase{"ReservedBits", "", clientFrame(0xB1, "hello"), 1002,
                                    "Data frames must never use rsv2 or rsv3 bits"},
                      ViolationCase{"Rsv1WithoutDeflate", "", clientFrame(0xC1, "hello"), 1002,
                                    "Data frames must only use rsv1 bit if permessage-deflate extension is on"},
                      ViolationCase{"BadOpcode", "", clientFrame(0x87, ""), 1002, "Invalid opcode"},
                      ViolationCase{"LongPing", "", clientFrame(0x89, std::string(200, 'p')), 1002,
                                    "Control frames payload must < 126"},
                      ViolationCase{"LoneContinuation", "", clientFrame(0x80, "x"), 1002,
                                    "Data continuation frames must follow an initial data frame"},
                      ViolationCase{"BadCloseCode", "", clientFrame(0x88, "\x03\xed"), 1002, "Invalid close code"},
                      ViolationCase{"MessageTooBig", "", clientFrame(0x82, "", true, uint64_t(0x7fffffffffffffff)),
                                    1009, "Message Too Big"},
                      ViolationCase{"CompressionBomb", kDeflate, clientFrame(0xC2, compressionBomb()), 1009,
                                    "Message Too Big"},
                      ViolationCase{"CorruptDeflate", kDeflate, clientFrame(0xC1, "\xff\xff\xff\xff\xff\xff"), 1002,
                                    "Failed to inflate bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Server frames as they are written (unmasked, short).
std::string serverFrame(uint8_t firstByte, const std::string& payload) {
  return std::string(1, static_cast<char>(firstByte)) + static_cast<char>(payload.size()) + payload;
}

// A valid message (or ping) and then a violation, in one write. The answer owed to what
// came first is written before the close frame, with the delegate on the main queue (the
// program's channel) and on the socket's own queue (the echo peer); nothing after the
// violation is answered (a ping there gets no pong).
struct ViolationAfterMessageCase {
  const char* name;
  std::string bytes;
  std::string answer;
  std::string reason;
  friend void PrintTo(const ViolationAfterMessageCase& c, std::ostream* out) { *out << c.name; }
};

class ViolationAfterMessageTest : public RawPeerTest,
                                  public ::testing::WithParamInterface<std::tuple<ViolationAfterMessageCase, bool>> {};

TEST_P(ViolationAfterMessageTest, TheAnswerComesBeforeTheClose) {
  const auto& [param, onSocketQueues] = GetParam();
  auto client = openClient();
  // From here on the delegate's records are written on the socket's queue: the main thread
  // reads none of them.
  server->setDelegateCallsOnSocketQueues(onSocketQueues);
  ASSERT_TRUE(client->send(param.bytes));
  ASSERT_TRUE(client->waitForClose());
  EXPECT_EQ(client->buffer(), param.answer + serverFrame(0x88, "\x03\xea" + param.reason));
  if (onSocketQueues) return;
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty(); }));
  EXPECT_EQ(delegate->closes[0].code, 1002);
}

const std::string kPing = clientFrame(0x89, "after");

INSTANTIATE_TEST_SUITE_P(
    Frames, ViolationAfterMessageTest,
    ::testing::Combine(
        ::testing::Values(
            ViolationAfterMessageCase{"ReservedBits", clientFrame(0x81, "Hello") + clientFrame(0xB1, "Hello") + kPing,
                                      serverFrame(0x81, "Hello"), "Data frames must never use rsv2 or rsv3 bits"},
            ViolationAfterMessageCase{"ReservedControlOpcode",
                                      clientFrame(0x81, "reserved") + clientFrame(0x8B, "") + kPing,
                                      serverFrame(0x81, "reserved"), "Invalid opcode"},
            ViolationAfterMessageCase{"ContinuationAfterFinal",
                                      clientFrame(0x01, "fragment1") + clientFrame(0x80, "fragment2") +
                                          clientFrame(0x00, "fragment3") + clientFrame(0x80, "fragment4"),
                                      serverFrame(0x81, "fragment1fragment2"),
                                      "Data continuation frames must follow an initial data frame"},
            ViolationAfterMessageCase{"PingThenReservedBits", clientFrame(0x89, "owed") + clientFrame(0xB2, "x"),
                                      serverFrame(0x8A, "owed"), "Data frames must never use rsv2 or rsv3 bits"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "OnSocketQueues" : "OnMainQueue");
    });

// A compressed message that inflates past the bound is inflated a share at a time, away
// from the thread where every connection's reads run: another client's messages are read
// and answered meanwhile, not only once the bomb has been refused. An echo counts only when
// the refusal had not reached the bomb's client yet once the echo was back.
TEST_F(RawPeerTest, OtherClientsAreAnsweredWhileABombIsInflated) {
  auto echoing = openClient();
  delegate->applicationConnected = false;  // the bomb's client is accepted as well
  auto bomber = openClient(kDeflate);
  ASSERT_TRUE(bomber->send(clientFrame(0xC2, compressionBomb())));
  auto refused = [&] {
    bomber->readUntil([](const std::string&) { return true; });
    return !parseServerFrames(bomber->buffer()).empty();
  };
  int answered = 0;
  for (;;) {
    const std::string message = "beside the bomb " + std::to_string(answered);
    ASSERT_TRUE(echoing->send(clientFrame(0x82, message)));
    ASSERT_TRUE(echoing->readUntil([](const std::string& bytes) { return !parseServerFrames(bytes).empty(); }));
    EXPECT_EQ(parseServerFrames(echoing->buffer()).front().payload, message);
    echoing->buffer().clear();
    if (refused()) break;
    ++answered;
  }
  EXPECT_GE(answered, 2);
  const ParsedFrame close = parseServerFrames(bomber->buffer()).front();
  EXPECT_EQ(close.firstByte, 0x88);
  EXPECT_EQ(close.payload.substr(2), "Message Too Big");
}

// Drained input and output are reported to a delegate that implements the reports (the
// program's channel does not, and is spared a report with every message).
TEST(WebSocketServerFlushTest, ReportsReachADelegateThatImplementsThem) {
  struct FlushCounting : AppChannelDelegate {
    bool implementsFlushReports() const override { return true; }
    void serverWebSocketDidFlushInput(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&) override { ++inputs; }
    void serverWebSocketDidFlushOutput(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&) override { ++outputs; }
    int inputs = 0;
    int outputs = 0;
  };
  auto delegate = std::make_shared<FlushCounting>();
  auto server = startServer(delegate);
  ASSERT_NE(server, nullptr);
  RawClient client(server->port());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(runUntil([&] { return delegate->outputs > 0; }));  // the handshake's reply went out
  const int outputsBefore = delegate->outputs;
  ASSERT_TRUE(client.send(clientFrame(0x81, "flush")));
  ASSERT_TRUE(client.readUntil([](const std::string& bytes) { return !parseServerFrames(bytes).empty(); }));
  EXPECT_TRUE(runUntil([&] { return delegate->inputs > 0 && delegate->outputs > outputsBefore; }));
  server->setDelegate({});
  server->stop();
}

TEST_F(RawPeerTest, InvalidUTF8FailsWithoutACloseFrame) {
  auto client = openClient();
  ASSERT_TRUE(client->send(clientFrame(0x81, "fine") + clientFrame(0x81, "\xed\xa0\x80")));
  ASSERT_TRUE(client->waitForClose());
  for (const auto& frame : parseServerFrames(client->buffer())) EXPECT_NE(frame.firstByte, 0x88);
  ASSERT_TRUE(runUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->failures[0].code, 1007);
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{72});
}

TEST_F(RawPeerTest, PeerVanishingMidFrameIsAFailure) {
  auto client = openClient();
  ASSERT_TRUE(client->send(clientFrame(0x82, std::string(1000, 'x')).substr(0, 300)));
  client->close();
  ASSERT_TRUE(runUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->failures[0].code, 3);
  EXPECT_EQ(delegate->failures[0].description, "Input stream end encountered");
  EXPECT_TRUE(delegate->closes.empty());
  EXPECT_TRUE(delegate->messages.empty());
}

TEST_F(RawPeerTest, PeerThatSaysGoodbyeAndLeavesAtOnceIsAClose) {
  auto client = openClient();
  ASSERT_TRUE(client->send(clientFrame(0x88,
                                       "\x03\xe8"
                                       "done")));
  client->close();
  ASSERT_TRUE(runUntil([&] { return !delegate->closes.empty() || !delegate->failures.empty(); }));
  ASSERT_EQ(delegate->closes.size(), 1u);
  EXPECT_EQ(delegate->closes[0].code, 1000);
  EXPECT_EQ(delegate->closes[0].reason, "done");
  EXPECT_TRUE(delegate->failures.empty());
}

TEST_F(RawPeerTest, CompressesRepliesAndKeepsItsContext) {
  auto client = openClient("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  const std::string text = std::string(4000, 'r') + " reply";
  // One message the client compresses, one it does not: both fine.
  ASSERT_TRUE(client->send(clientFrame(0xC1, compress(text)) + clientFrame(0x81, text)));
  ASSERT_TRUE(client->readUntil([](const std::string& bytes) { return parseServerFrames(bytes).size() == 2; }));
  auto frames = parseServerFrames(client->buffer());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].firstByte, 0xC1);
  EXPECT_EQ(frames[1].firstByte, 0xC1);
  EXPECT_LT(frames[0].payload.size(), 100u);
  // The second reply refers back to the first: it only inflates with the kept window.
  EXPECT_LT(frames[1].payload.size(), frames[0].payload.size());
  EXPECT_EQ(inflateRaw(frames[0].payload), text);
  EXPECT_NE(inflateRaw(frames[1].payload), text);
  z_stream stream{};
  inflateInit2(&stream, -15);
  std::string out(2 * text.size(), '\0');
  for (const auto& frame : frames) {
    std::string input = frame.payload + std::string("\x00\x00\xff\xff", 4);
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_SYNC_FLUSH);
    EXPECT_EQ(out.substr(0, out.size() - stream.avail_out), text);
  }
  inflateEnd(&stream);
}

TEST_F(RawPeerTest, PingFloodFromAPeerThatDoesNotReadStaysBounded) {
  auto client = openClient();
  // More pongs asked for than the kernel can hold; the client reads none of them.
  const std::string ping = clientFrame(0x89, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 1024; ++i) burst += ping;
  const size_t bursts = floodBursts(burst.size());
  size_t sent = 0;
  for (size_t i = 0; i < bursts && client->send(burst, 1); ++i) sent += burst.size();
  // The server stops reading once its output is full, so our sends stall before all of it.
  EXPECT_LT(sent, bursts * burst.size());
  EXPECT_TRUE(delegate->failures.empty());
}

TEST_F(RawPeerTest, PingFloodWaitingForItsTurnStopsTheReading) {
  auto client = openClient();
  // The server's own queue is held up: an upgrade question waits on a delegate queue that
  // does not run. Pings that arrive meanwhile must not pile up without bound.
  auto held = hv::DispatchQueue::createSerial("test.held");
  std::promise<void> release;
  held->async([gate = release.get_future().share()] { gate.wait(); });
  server->setDelegateQueue(held);
  RawClient asking(server->port());
  ASSERT_TRUE(
      asking.send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));

  const std::string ping = clientFrame(0x89, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 1024; ++i) burst += ping;
  const size_t bursts = floodBursts(burst.size());
  size_t sent = 0;
  for (size_t i = 0; i < bursts && client->send(burst, 1); ++i) sent += burst.size();
  EXPECT_LT(sent, bursts * burst.size());

  release.set_value();
  server->setDelegateQueue(nullptr);
  // Once the queue moves, the pongs come.
  EXPECT_TRUE(client->readUntil([](const std::string& bytes) { return bytes.size() > 1000; }));
}

// ---- HTTP phase -------------------------------------------------------------------------------

TEST_F(RawPeerTest, PlainRequestGets501) {
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(client.waitForClose());
  EXPECT_EQ(client.buffer(), "HTTP/1.1 501 WebSockets only, please\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(delegate->requests, 0);
}

TEST_F(RawPeerTest, HeadLimits) {
  {  // 16384 bytes without a blank line: closed without a reply
    RawClient client(server->port());
    ASSERT_TRUE(client.send(std::string(16384, 'G')));
    ASSERT_TRUE(client.waitForClose());
    EXPECT_EQ(client.buffer(), "");
  }
  {  // a head that ends exactly at the limit is read; 16380 bytes of it kept waiting first
    RawClient client(server->port());
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    head += std::string(16380 - head.size(), 'p');
    ASSERT_TRUE(client.send(head));
    EXPECT_FALSE(client.readUntil([](const std::string& bytes) { return !bytes.empty(); }, 0.3));
    EXPECT_FALSE(client.peerClosed());
    ASSERT_TRUE(client.send("\r\n\r\n"));
    ASSERT_TRUE(client.waitForClose());
    EXPECT_EQ(client.buffer().rfind("HTTP/1.1 501 ", 0), 0u);
  }
  {  // a byte after the head: closed without a reply
    RawClient client(server->port());
    ASSERT_TRUE(
        client.send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\nX"));
    ASSERT_TRUE(client.waitForClose());
    EXPECT_EQ(client.buffer(), "");
  }
  {  // not HTTP
    RawClient client(server->port());
    ASSERT_TRUE(client.send("\x16\x03\x01\x02\x01 hello\r\n\r\n"));
    ASSERT_TRUE(client.waitForClose());
    EXPECT_EQ(client.buffer(), "");
  }
  EXPECT_EQ(delegate->requests, 0);
}

TEST_F(RawPeerTest, RefusalsCarryTheirStatus) {
  auto first = openClient();
  RawClient second(server->port());
  ASSERT_TRUE(
      second.send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(second.waitForClose());
  EXPECT_EQ(second.buffer(), "HTTP/1.1 403 Forbidden\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RawPeerTest, IdlePeersCannotLockOutARealClient) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < PSWebSocketServer::kMaxPendingConnections; ++i)
    idle.push_back(std::make_unique<RawClient>(server->port()));
  ASSERT_TRUE(runUntil([&] { return server->pendingConnectionCount() == PSWebSocketServer::kMaxPendingConnections; }));
  // Idle peers that re-open as they are dropped keep the server full; the oldest makes room.
  idle.push_back(std::make_unique<RawClient>(server->port()));
  EXPECT_TRUE(idle[0]->waitForClose());
  idle.back()->readUntil([](const std::string&) { return false; }, 0.05);
  EXPECT_FALSE(idle.back()->peerClosed());  // it took the freed place
  RawClient real(server->port());
  ASSERT_TRUE(real.handshake().has_value());
  EXPECT_TRUE(idle[1]->waitForClose());
  EXPECT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
}

// A flood of connections cannot take the reserved peer's place (the launched application's
// in the program): the oldest other one gives way, and the reserved peer is accepted.
TEST_F(RawPeerTest, AFloodOfConnectionsLeavesTheReservedPeerItsPlace) {
  auto reserved = std::make_unique<RawClient>(server->port());
  ASSERT_TRUE(reserved->connected());
  const uint16_t reservedPort = reserved->localPort();
  // The network thread may still ask about flood connections it accepts after the test
  // body has returned: the check holds nothing of this frame.
  auto asked = std::make_shared<std::atomic<int>>(0);
  const uint16_t serverPort = server->port();
  server->setReservedPeer([asked, reservedPort, serverPort](const PSWebSocketServer::PeerAddress& peer) {
    ++*asked;
    return peer.port == reservedPort && peer.host == "127.0.0.1" && peer.localPort == serverPort;
  });
  std::vector<std::unique_ptr<RawClient>> flood;
  for (size_t i = 0; i < 3 * PSWebSocketServer::kMaxPendingConnections; ++i)
    flood.push_back(std::make_unique<RawClient>(server->port()));
  // Every flood connection that came first has given way to a later one.
  for (size_t i = 0; i < PSWebSocketServer::kMaxPendingConnections; ++i) EXPECT_TRUE(flood[i]->waitForClose()) << i;
  EXPECT_FALSE(reserved->peerClosed());
  ASSERT_TRUE(reserved->handshake().has_value());
  EXPECT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
  EXPECT_GE(asked->load(), 1);
}

// The server's ends of the connections to `port` this process holds.
size_t acceptedConnectionsOn(uint16_t port) {
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
      ++count;
  }
  return count;
}

// While the work queue is held up, new peers wait in the kernel's backlog instead of each
// taking a descriptor of the program's; once it catches up, they are taken in again.
TEST_F(RawPeerTest, AStalledServerLeavesNewPeersInTheBacklog) {
  // The question about the peer to evict stalls the work queue until released.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  server->setReservedPeer([asked, released](const PSWebSocketServer::PeerAddress&) {
    *asked = true;
    released.wait();
    return false;
  });
  std::vector<std::unique_ptr<RawClient>> peers;
  for (size_t i = 0; i < PSWebSocketServer::kMaxPendingConnections; ++i)
    peers.push_back(std::make_unique<RawClient>(server->port()));
  ASSERT_TRUE(runUntil([&] { return server->pendingConnectionCount() == PSWebSocketServer::kMaxPendingConnections; }));
  peers.push_back(std::make_unique<RawClient>(server->port()));
  ASSERT_TRUE(runUntil([&] { return asked->load(); }));

  constexpr size_t kWaiting = 150;  // within the listening socket's backlog
  for (size_t i = 0; i < kWaiting; ++i) peers.push_back(std::make_unique<RawClient>(server->port()));
  // Two turns of the network thread: its poll between them has seen every one of them.
  auto turned = std::make_shared<std::atomic<bool>>(false);
  hv::RunLoop& network = PSWebSocketNetworkThread::sharedNetworkThread().runLoop();
  network.post([&network, turned] { network.post([turned] { *turned = true; }); });
  ASSERT_TRUE(runUntil([&] { return turned->load(); }));
  EXPECT_LE(acceptedConnectionsOn(static_cast<uint16_t>(server->port())),
            PSWebSocketServer::kMaxPendingConnections + PSWebSocketServer::kMaxConnectionsBeingAccepted);

  release->set_value();
  RawClient real(server->port());
  ASSERT_TRUE(real.handshake().has_value());
  EXPECT_TRUE(runUntil([&] { return delegate->socket != nullptr; }));
}

// A flood of messages reaches the delegate's queue in bounded turns, so whatever else waits
// on that queue (the main loop's timers, windows, other peers) gets its turn between them.
TEST_F(RawPeerTest, AMessageFloodIsHandedOverInBoundedTurns) {
  auto client = openClient();
  int handled = 0;
  delegate->onMessage = [&](const std::shared_ptr<PSWebSocket>&, const PSWebSocketMessage&) { ++handled; };
  constexpr int kMessages = 2000;
  std::string burst;
  for (int i = 0; i < kMessages; ++i) burst += clientFrame(0x81, "HELO");
  burst += clientFrame(0x89, "sync");
  // Sent while the main loop does not run: everything the server hands over waits there.
  ASSERT_TRUE(client->sendHoldingTheLoop(burst));
  // The pong comes once every frame before it has been read; the socket's own queue then
  // hands the messages on.
  ASSERT_TRUE(client->readHoldingTheLoop([](const std::string& bytes) {
    for (const ParsedFrame& frame : parseServerFrames(bytes))
      if (frame.firstByte == 0x8A) return true;
    return false;
  }));
  delegate->socket->workQueue()->sync([] {});
  int handledBeforeMarker = -1;
  hv::RunLoop::main().post([&] { handledBeforeMarker = handled; });
  ASSERT_TRUE(runUntil([&] { return handledBeforeMarker >= 0; }));
  EXPECT_LE(handledBeforeMarker, static_cast<int>(PSWebSocketServer::kDelegateEventsPerTurn));
  EXPECT_TRUE(runUntil([&] { return handled == kMessages; }));
}

// Answers given to a batch of messages are written together: all of them, in order.
TEST_F(RawPeerTest, EchoesOfAPipelinedBurstComeBackWholeAndInOrder) {
  auto client = openClient();
  constexpr int kMessages = 300;
  std::string burst;
  for (int i = 0; i < kMessages; ++i) burst += clientFrame(0x81, "message " + std::to_string(i));
  // Sent while the main loop does not run, so that the delegate gets them in batches.
  ASSERT_TRUE(client->sendHoldingTheLoop(burst));
  ASSERT_TRUE(
      client->readUntil([&](const std::string& bytes) { return parseServerFrames(bytes).size() >= kMessages; }));
  const auto frames = parseServerFrames(client->buffer());
  ASSERT_EQ(frames.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(frames[i].payload, "message " + std::to_string(i));
}

TEST_F(RawPeerTest, StopAnswersPendingConnectionsAndClosesSockets) {
  auto open = openClient();
  RawClient pending(server->port());
  ASSERT_TRUE(pending.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(runUntil([&] { return server->pendingConnectionCount() == 1; }));
  server->stop();
  ASSERT_TRUE(pending.waitForClose());
  EXPECT_EQ(pending.buffer(), "HTTP/1.1 500 Service Going Away\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(open->waitForClose());
  auto frames = parseServerFrames(open->buffer());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].firstByte, 0x88);
  EXPECT_EQ(frames[0].payload, std::string("\x03\xe8", 2));
  ASSERT_TRUE(runUntil([&] { return delegate->stopped == 1; }));
  EXPECT_FALSE(hvtest::someoneListensOn(static_cast<uint16_t>(server->port())));  // the port is free again
}

// ---- Start and stop -----------------------------------------------------------------------------

TEST(WebSocketServerLifecycleTest, PortInUseIsReportedAsAFailure) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  auto delegate = std::make_shared<AppChannelDelegate>();
  auto server = PSWebSocketServer::serverWithHost("127.0.0.1", ntohs(address.sin_port));
  server->setDelegate(delegate);
  server->start();
  ASSERT_TRUE(runUntil([&] { return delegate->startError.has_value(); }));
  EXPECT_EQ(delegate->startError->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(delegate->startError->code, EADDRINUSE);
  EXPECT_EQ(delegate->started, 0);
  EXPECT_EQ(delegate->exitCodes, std::vector<int>{72});
  ::close(holder);
}

TEST(WebSocketServerLifecycleTest, StartStopAndStartAgain) {
  auto delegate = std::make_shared<AppChannelDelegate>();
  auto server = PSWebSocketServer::serverWithHost(std::nullopt, 0);
  server->setDelegate(delegate);
  server->stop();  // never started: nothing happens
  runUntil([] { return false; }, 0.1);
  EXPECT_EQ(delegate->stopped, 0);

  server->start();
  server->start();  // ignored while running
  ASSERT_TRUE(runUntil([&] { return delegate->started == 1; }));
  runUntil([] { return false; }, 0.1);
  EXPECT_EQ(delegate->started, 1);
  server->stop();
  ASSERT_TRUE(runUntil([&] { return delegate->stopped == 1; }));
  server->start();
  ASSERT_TRUE(runUntil([&] { return delegate->started == 2; }));
  RawClient client(server->port());
  EXPECT_TRUE(client.connected());
  // Dropping the server lets the port go.
  const unsigned port = server->port();
  server->setDelegate({});
  server.reset();
  ASSERT_TRUE(client.waitForClose());
  EXPECT_FALSE(hvtest::someoneListensOn(static_cast<uint16_t>(port)));
}

TEST(WebSocketServerLifecycleTest, TheNetworkThreadNeverExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PSWebSocketNetworkThread::sharedNetworkThread().runLoop().stop();
        for (;;) ::pause();
      },
      "PSWebSocketNetworkThread should never exit\\.");
}

TEST(WebSocketServerLifecycleTest, InvalidHostThrows) {
  try {
    PSWebSocketServer::serverWithHost("not-an-address", 8433);
    FAIL() << "no exception";
  } catch (const PSWebSocketException& exception) {
    EXPECT_EQ(exception.name(), "Invalid host");
    EXPECT_STREQ(exception.what(), "Could not formulate internet address from host: not-an-address");
  }
  EXPECT_EQ(PSWebSocketServer::kDefaultPort, 8433u);
}

// The benchmarks' `ws` peer outlives a client's bad frame, as the server it is measured
// against does: one bad client must not leave a benchmark without its peer.
TEST(BenchmarkPeerTest, TheWsEchoServerOutlivesABadFrame) {
  auto problem = nodePeerProblem();
  ASSERT_FALSE(problem) << *problem;
  NodePeer peer(NodePeer::Script{"ws_echo_server.js"}, {});
  auto announced = peer.waitFor("garbage");  // its one line, "port N", is not JSON
  ASSERT_TRUE(announced);
  const std::string line = (*announced)["line"].get<std::string>();
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const unsigned port = static_cast<unsigned>(std::stoul(line.substr(5)));

  RawClient bad(port);
  ASSERT_TRUE(bad.handshake());
  ASSERT_TRUE(bad.send(clientFrame(0x82, "unmasked", false)));
  EXPECT_TRUE(bad.waitForClose());

  RawClient good(port);
  ASSERT_TRUE(good.handshake());
  ASSERT_TRUE(good.send(clientFrame(0x82, "echo")));
  ASSERT_TRUE(good.readUntil([](const std::string& bytes) { return !parseServerFrames(bytes).empty(); }));
  EXPECT_EQ(parseServerFrames(good.buffer()).front().payload, "echo");
}

}  // namespace
}  // namespace wstest
