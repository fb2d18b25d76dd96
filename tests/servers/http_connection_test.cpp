/*
 * Runs HTTPConnection end to end against a loopback server: keep-alive rules, pipelining, byte
 * ranges, plain and chunked bodies, refused and oversized requests, stalled and vanishing peers,
 * file and template responses, containment of the document root, and real requests made with curl,
 * over TLS as well. TestConnection picks one response of each kind by request path and echoes the
 * request body it collects. The fixture writes its files into a temporary directory and only then
 * starts the server with that directory as the root. Tests that check deadlines install a
 * VirtualClock, so the server's time moves only when the test advances it or runs the loop.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "http_test_server.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "servers/HTTPAsyncFileResponse.h"
#include "servers/HTTPDataResponse.h"
#include "servers/HTTPDynamicFileResponse.h"
#include "servers/HTTPErrorResponse.h"
#include "servers/HTTPFileResponse.h"
#include "servers/HTTPRedirectResponse.h"
#include "servers/HTTPResponseTest.h"
#include "support/data_bytes.h"
#include "support/temp_home.h"
#include "support/tls_identity.h"

namespace {

// Built once, the first time it is used: 1536 * 1024 = 1572864 bytes. Each letter depends on its
// position, so a misplaced or repeated piece shows up. For example, i=0 gives 'a', i=1 gives
// (31+0)%26=5 'f', and i=7 gives (217+1)%26=10 'k'.
const std::string& bigBody() {
  static const std::string body = [] {
    std::string s(1536 * 1024, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    return s;
  }();
  return body;
}

// A connection with one response of each kind, chosen by path.
class TestConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;

  // The body is cleared for each request, so on a kept-alive connection /echo answers only the
  // current request's body. The pieces are appended in the order they arrive, whether the body is
  // chunked or not.
  void prepareForBodyWithSize(uint64_t) override { body_.clear(); }
  void processBodyData(const hv::Data& d) override { body_.insert(body_.end(), d.begin(), d.end()); }

  // The method and the body argument are ignored; only the path chooses the response. Without a
  // document root, file paths fall under "/nonexistent/" and cannot be opened. Any unknown path
  // gives nullptr, which the tests see as a 404.
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string&, const hv::Data&,
                                                      const std::string& path) override {
    std::string root = config()->documentRoot().value_or("/nonexistent/");
    if (path == "/data") return std::make_shared<HTTPDataResponse>(bytes("0123456789"));
    if (path == "/empty") return std::make_shared<HTTPDataResponse>(std::nullopt);
    if (path == "/big") return std::make_shared<HTTPDataResponse>(bytes(bigBody()));
    if (path == "/echo") return std::make_shared<HTTPDataResponse>(body_);
    if (path == "/redirect") return std::make_shared<HTTPRedirectResponse>("/elsewhere");
    if (path == "/teapot") return std::make_shared<HTTPErrorResponse>(418);
    if (path == "/file") return HTTPFileResponse::create(root + "file.txt", weak_from_this());
    if (path == "/async") return HTTPAsyncFileResponse::create(root + "file.txt", weak_from_this());
    if (path == "/async-big") return HTTPAsyncFileResponse::create(root + "big.bin", weak_from_this());
    if (path == "/template") {
      hv::Dictionary values;
      values.set("NAME", hv::Value("Ann"));
      values.set("N", hv::Value(42));
      // "%%" marks the placeholders. OTHER is not in the dictionary, so the tests expect it to
      // pass through as written.
      return HTTPDynamicFileResponse::create(root + "template.txt", weak_from_this(), "%%", values);
    }
    if (path == "/numbered") {
      hv::Dictionary values;
      values.set("NAME", hv::Value("Ann"));
      return HTTPDynamicFileResponse::create(root + "numbered.txt", weak_from_this(), "%%", values);
    }
    if (path == "/delayed") return HTTPResponseTest::create(weak_from_this());
    // The tests expect this exception to be answered as a 404, not to end the connection.
    if (path == "/throw") throw std::runtime_error("boom");
    return nullptr;
  }

 private:
  hv::Data body_;
};

class TLSConnection : public TestConnection {
 public:
  using TestConnection::TestConnection;
  // Function-local statics are made once per process, so every TLS connection in the run shares
  // one self-signed identity.
  static hvtest::TLSIdentity& identity() {
    static hvtest::TLSIdentity id = hvtest::makeSelfSignedIdentity();
    return id;
  }
  bool isSecureServer() override { return true; }
  std::optional<hv::Array> sslIdentityAndCertificates() override {
    return hv::Array{hv::Value(identity().identityPEM())};
  }
};

class HTTPConnectionTest : public ::testing::Test {
 protected:
  hvtest::TempDir dir;
  std::unique_ptr<TestHTTPServer<TestConnection>> http;

  void SetUp() override {
    // "file contents" is 13 bytes; the range 5-12 in FileResponses picks out "contents".
    std::ofstream(dir / "file.txt") << "file contents";
    std::string templ = "Hello %%NAME%%! %%OTHER%% stays; n=%%N%%.\n";
    std::string big;
    while (big.size() < 700000) big += templ;  // spans several reads
    std::ofstream(dir / "template.txt") << big;
    http = std::make_unique<TestHTTPServer<TestConnection>>(dir.path().string());
  }

  // Gives nullopt if the send fails. With head set, the reader does not wait for a body, as needed
  // for HEAD answers.
  std::optional<hvtest::HTTPReply> roundTrip(hvtest::LoopbackClient& c, const std::string& raw, bool head = false) {
    if (!c.send(raw)) return std::nullopt;
    return c.readResponse(hvtest::kHangGuardSeconds, head);
  }
};

// HTTP/1.1 stays open by default and HTTP/1.0 closes. Only whole tokens count, compared without
// regard to case: "closed" and "keep-alive-close" are neither, so that HTTP/1.1 case stays open.
TEST_F(HTTPConnectionTest, KeepAliveRulesAndStandardHeaders) {
  // The header is a list of options (a repeated header joins it): a close anywhere closes.
  struct Case {
    std::string version, connectionHeader;
    bool staysOpen;
    std::string secondConnectionHeader = {};
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "keep-alive, close", false},
      {"HTTP/1.1", "Keep-Alive,CLOSE", false},
      {"HTTP/1.1", "close , keep-alive", false},
      {"HTTP/1.1", "keep-alive", false, "close"},
      {"HTTP/1.1", "closed, keep-alive-close", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "close", false},
      {"HTTP/1.0", "TE, Keep-Alive", true},
      {"HTTP/1.0", "Keep-Alive, close", false},
      {"HTTP/1.0", "Keep-Alive", false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.connectionHeader + " / " + c.secondConnectionHeader);
    hvtest::LoopbackClient client(http->port);
    std::string extra = c.connectionHeader.empty() ? "" : "Connection: " + c.connectionHeader + "\r\n";
    if (!c.secondConnectionHeader.empty()) extra += "Connection: " + c.secondConnectionHeader + "\r\n";
    auto reply = roundTrip(client, request("GET", "/data", extra, c.version));
    ASSERT_TRUE(reply) << c.version << " " << c.connectionHeader;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "0123456789");
    EXPECT_EQ(reply->header("accept-ranges"), "bytes");
    EXPECT_EQ(reply->header("content-length"), "10");
    // 29 characters is the fixed width of the standard HTTP date format.
    EXPECT_EQ(reply->header("date").size(), 29u) << reply->header("date");  // "Mon, 05 Feb 2024 10:00:00 GMT"
    // A peer told of the close sends nothing more on the connection.
    EXPECT_EQ(reply->header("connection"), c.staysOpen ? "" : "close") << c.version << " " << c.connectionHeader;
    // A second request on the same socket proves the connection stayed open; otherwise the server
    // has to close its end.
    if (c.staysOpen) {
      auto second = roundTrip(client, request("GET", "/data", extra, c.version));
      ASSERT_TRUE(second) << c.version << " " << c.connectionHeader;
      EXPECT_EQ(second->body, "0123456789");
    } else {
      EXPECT_TRUE(client.waitForClose()) << c.version << " " << c.connectionHeader;
    }
  }
}

TEST_F(HTTPConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  hvtest::LoopbackClient client(http->port);
  // All eight requests go out in one send. The answers must come back in request order, and an
  // error, an exception or a missing path in the middle must not upset the answers that follow.
  client.send(request("GET", "/data") + request("HEAD", "/big") + request("GET", "/redirect") +
              request("GET", "/teapot") + request("GET", "/empty") + request("GET", "/missing") +
              request("GET", "/throw") + request("GET", "/data"));
  auto a = client.readResponse();
  // The HEAD answer announces the full length but sends no body, so the reader must be told not to
  // wait for one.
  auto b = client.readResponse(hvtest::kHangGuardSeconds, true);
  auto c = client.readResponse();
  auto d = client.readResponse();
  auto e = client.readResponse();
  auto f = client.readResponse();
  auto g = client.readResponse();
  auto h = client.readResponse();
  ASSERT_TRUE(a && b && c && d && e && f && g && h);
  EXPECT_EQ(a->body, "0123456789");
  EXPECT_EQ(b->header("content-length"), std::to_string(bigBody().size()));  // HEAD: the full length, no body
  EXPECT_EQ(c->status, 302);
  EXPECT_EQ(c->header("location"), "/elsewhere");
  EXPECT_EQ(d->status, 418);
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->header("content-length"), "0");
  EXPECT_EQ(f->status, 404);
  EXPECT_EQ(g->status, 404);  // an exception in the hook is answered like a missing resource
  EXPECT_EQ(h->body, "0123456789");
}

TEST_F(HTTPConnectionTest, RequestsSentBeforeAHalfCloseAreAllAnswered) {
  for (int round = 0; round < 10; ++round) {
    hvtest::LoopbackClient client(http->port);
    client.send(request("GET", "/data") + request("GET", "/teapot") + request("GET", "/data"));
    // After the write side is shut, the server still has to answer every request already sent
    // before it closes.
    client.shutdownWrite();
    bool closed = false;
    const std::string all = client.readUntilClosed(10, &closed);
    EXPECT_TRUE(closed);
    size_t replies = 0;
    // Counts status lines; none of the bodies here contains "HTTP/1.1 ", so each match is one
    // reply.
    for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) ++replies;
    EXPECT_EQ(replies, 3u) << "round " << round;
  }
}

// Against the 10-byte "/data": "-3" is the last three bytes, 7-9. An empty suffix ("-0") is
// dropped from a list, but on its own it leaves nothing, and the whole body is sent with 200.
// Overlapping ranges, a reversed range, a start past the end, an overflowing number or another
// unit make the server ignore the header.
TEST_F(HTTPConnectionTest, RangeRequests) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"BYTES = 2-3", 206, "bytes 2-3/10", "23"},
      {"bytes=0-1,-0", 206, "bytes 0-1/10", "01"},  // the empty suffix is left out
      {"bytes=0-4,3-6", 200, "", "0123456789"},     // overlap
      {"bytes=8-2", 200, "", "0123456789"},
      {"bytes=0-1,8-2", 200, "", "0123456789"},  // one bad item refuses the whole header
      {"bytes=-0", 200, "", "0123456789"},
      {"bytes=10-", 200, "", "0123456789"},
      {"bytes=99999999999999999999-", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes", 200, "", "0123456789"},
  };
  hvtest::LoopbackClient client(http->port);
  for (const auto& c : cases) {
    auto reply = roundTrip(client, request("GET", "/data", "Range: " + c.range + "\r\n"));
    ASSERT_TRUE(reply) << c.range;
    EXPECT_EQ(reply->status, c.status) << c.range;
    EXPECT_EQ(reply->header("content-range"), c.contentRange) << c.range;
    EXPECT_EQ(reply->body, c.body) << c.range;
  }

  // Several ranges: a multipart body whose length is announced exactly.
  auto multi = roundTrip(client, request("GET", "/data", "Range: bytes=7-8,0-1\r\n"));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  std::string type = multi->header("content-type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi->body, "\r\n--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n\r\n01" + "\r\n--" + boundary +
                             "\r\nContent-Range: bytes 7-8/10\r\n\r\n78" + "\r\n--" + boundary + "--\r\n");

  // Ranges of a body larger than one write piece.
  auto large = roundTrip(client, request("GET", "/big", "Range: bytes=100-700099\r\n"));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 206);
  EXPECT_TRUE(large->body == bigBody().substr(100, 700000));
  // These two ranges together cover the whole body, split at 600000 bytes.
  auto largeMulti = roundTrip(client, request("GET", "/big", "Range: bytes=0-599999,600000-\r\n"));
  ASSERT_TRUE(largeMulti);
  EXPECT_EQ(largeMulti->status, 206);
  EXPECT_EQ(largeMulti->body.size(), std::stoul(largeMulti->header("content-length")));
  auto whole = roundTrip(client, request("GET", "/big"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == bigBody());
}

// An answer of many writes to a peer that takes a little and stalls: open before the
// answer's bound, closed just after it. The clock moves on in one step, as a timer fires
// late on a busy queue: the lateness must not move the deadline.
TEST_F(HTTPConnectionTest, AStalledPeerOfAManyWriteAnswerIsClosedAtItsBound) {
  // The stall is tried on a plain answer, on a multipart answer of small parts, and on one of two
  // large parts.
  for (const char* range : {"", "Range: bytes=0-9,20-29,40-\r\n", "Range: bytes=0-599999,600000-\r\n"}) {
    SCOPED_TRACE(range);
    auto clock = std::make_shared<hv::VirtualClock>();
    hv::ScopedClock scoped(clock);
    const int peer = connectRawPeer(http->port, true);
    ASSERT_GE(peer, 0);
    const std::string raw = request("GET", "/big", range);
    ASSERT_EQ(::send(peer, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    // Take the first 100 kB in real time, then stall.
    size_t taken = 0;
    char piece[16384];
    while (taken < 100000) {
      pollfd readable{peer, POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, static_cast<int>(hvtest::kHangGuardSeconds * 1000)), 1);
      const ssize_t n = ::recv(peer, piece, sizeof piece, MSG_DONTWAIT);
      ASSERT_GT(n, 0);
      taken += static_cast<size_t>(n);
    }
    // Let every write that can start start (the clock stands).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // One second before the bound the connection must still be open; two seconds later it is one
    // second past the bound and must close within 20 real seconds.
    clock->advance(HTTPConnection::kTimeoutWriteAnswer - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(http->server->numberOfHTTPConnections(), 1u) << "closed before the bound";
    clock->advance(2);
    EXPECT_TRUE(waitInRealTimeUntil([&] { return http->server->numberOfHTTPConnections() == 0; }, 20))
        << "outlived the bound";
    ::close(peer);
    ASSERT_TRUE(waitInRealTimeUntil([&] { return http->server->numberOfHTTPConnections() == 0; }, 20));
  }
}

TEST_F(HTTPConnectionTest, RequestBodiesPlainAndChunked) {
  hvtest::LoopbackClient client(http->port);
  auto plain = roundTrip(client, "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "hello");
  auto chunked = roundTrip(client,
                           "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: y\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "hello world");
  std::string large(1000000, 'q');
  auto big = roundTrip(client, "POST /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + large);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), large.size());
  // An empty body still gets an explicit Content-Length of 0.
  auto empty = roundTrip(client, "POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header("content-length"), "0");
}

// Every refusal has an empty body with Content-Length 0. A request that leaves the framing of the
// stream in doubt closes the connection. A wrong version, a missing path or a refused Origin keeps
// it open, and the next request then has to succeed.
TEST_F(HTTPConnectionTest, BadRequestsGetTheirAnswers) {
  struct Case {
    std::string raw;
    int status;
    bool closes;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, true},
      {"GET /data HTTP/1.1\r\nBad Header\r\n\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\n\r\n", 400, true},  // no length
      {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400, true},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400, true},
      {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, true},
      {"GET /data HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX", 400, true},
      // Two ways to frame one body: a peer in front could read it the other way and
      // hide a second request in it.
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n", 400, true},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi", 400, true},
      {"GET /data HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"PUT /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 405, true},
      {"DELETE /data HTTP/1.1\r\n\r\n", 405, true},
      {"GET /data HTTP/2.0\r\n\r\n", 505, false},
      {"GET /missing HTTP/1.1\r\n\r\n", 404, false},
      {"GET /data HTTP/1.1\r\nOrigin: http://example.test\r\n\r\n", 403, false},
  };
  for (const auto& c : cases) {
    hvtest::LoopbackClient client(http->port);
    auto reply = roundTrip(client, c.raw);
    ASSERT_TRUE(reply) << c.raw;
    EXPECT_EQ(reply->status, c.status) << c.raw;
    EXPECT_EQ(reply->header("content-length"), "0") << c.raw;
    if (c.closes) {
      EXPECT_EQ(reply->header("connection"), "close") << c.raw;
      EXPECT_TRUE(client.waitForClose()) << c.raw;
    } else {
      auto next = roundTrip(client, request("GET", "/data"));
      ASSERT_TRUE(next) << c.raw;
      EXPECT_EQ(next->status, 200);
    }
  }
}

TEST_F(HTTPConnectionTest, OversizedHeadsCloseWithoutAnswer) {
  {
    hvtest::LoopbackClient client(http->port);
    client.send("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n");
    bool closed = false;
    // The server closes without sending a single byte, not even an error status.
    EXPECT_EQ(client.readUntilClosed(10, &closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // A later line that is too long, arriving with the rest of the head.
    hvtest::LoopbackClient client(http->port);
    client.send("GET /data HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(client.readUntilClosed(10, &closed), "");
    EXPECT_TRUE(closed);
  }
  {
    hvtest::LoopbackClient client(http->port);
    std::string head = "GET /data HTTP/1.1\r\n";
    for (int i = 0; i < 99; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    // Ninety-nine fields pass and 101 close the connection, so the field limit lies somewhere
    // between them.
    auto reply = roundTrip(client, head + "\r\n");  // request line and 99 fields: accepted
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  {
    hvtest::LoopbackClient client(http->port);
    std::string head = "GET /data HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    client.send(head);
    bool closed = false;
    EXPECT_EQ(client.readUntilClosed(10, &closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // An endless chunked trailer ends the same way.
    hvtest::LoopbackClient client(http->port);
    std::string raw = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    for (int i = 0; i < 120; ++i) raw += "T: x\r\n";
    client.send(raw);
    EXPECT_TRUE(client.waitForClose());
  }
}

// A silent half request line, a body shorter than its length, a huge chunk size, a reset during
// the body and a reset during the answer must not keep a well-behaved client from being answered.
TEST_F(HTTPConnectionTest, SlowAndVanishingClientsDoNotStopTheServer) {
  hvtest::LoopbackClient slow(http->port);
  slow.send("GET /data HT");  // half a request line, then silence
  hvtest::LoopbackClient lying(http->port);
  lying.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly a few bytes");
  hvtest::LoopbackClient hostile(http->port);
  hostile.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc");
  {
    hvtest::LoopbackClient vanishing(http->port);
    vanishing.send("POST /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'x'));
    // These two clients are reset and destroyed when their blocks end, before the next client
    // connects.
    vanishing.close(true);  // reset in the middle of the body
  }
  {
    hvtest::LoopbackClient reader(http->port);
    reader.send(request("GET", "/big"));
    reader.close(true);  // gone while the answer is being written
  }
  hvtest::LoopbackClient fine(http->port);
  auto reply = roundTrip(fine, request("GET", "/data"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "0123456789");

  // Every stalled read is bounded: with time moving on, the idle ones are closed.
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  EXPECT_TRUE(runLoopUntilReadable(slow, 600));
  EXPECT_TRUE(slow.waitForClose());
  EXPECT_TRUE(runLoopUntilReadable(lying, 600));
  EXPECT_TRUE(lying.waitForClose());
  EXPECT_TRUE(runLoopUntilReadable(hostile, 600));
  EXPECT_TRUE(hostile.waitForClose());
  // At most the "fine" client's connection may remain once every stalled one has been closed.
  EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return http->server->numberOfHTTPConnections() <= 1; }, 600));
}

TEST_F(HTTPConnectionTest, FileResponses) {
  hvtest::LoopbackClient client(http->port);
  auto file = roundTrip(client, request("GET", "/file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "file contents");
  auto ranged = roundTrip(client, request("GET", "/file", "Range: bytes=5-12\r\n"));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->body, "contents");
  auto async = roundTrip(client, request("GET", "/async"));
  ASSERT_TRUE(async);
  EXPECT_EQ(async->body, "file contents");
  auto templ = roundTrip(client, request("GET", "/template"));
  ASSERT_TRUE(templ);
  // Template responses are sent chunked, because their length is not known until the placeholders
  // are replaced.
  EXPECT_EQ(templ->header("transfer-encoding"), "chunked");
  std::string line = "Hello Ann! %%OTHER%% stays; n=42.\n";
  ASSERT_FALSE(templ->body.empty());
  // The body must be whole copies of the expanded line, with none split or lost at a read
  // boundary.
  EXPECT_EQ(templ->body.size() % line.size(), 0u);
  for (size_t at = 0; at < templ->body.size(); at += line.size())
    ASSERT_EQ(templ->body.compare(at, line.size(), line), 0) << "at " << at;
  // A request after the chunked answer checks that the connection was left in a usable state.
  auto after = roundTrip(client, request("GET", "/data"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "0123456789");
}

// Where two texts first differ (npos: equal); a whole body in a failure message says nothing.
size_t firstDifference(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return a.size() == b.size() ? std::string::npos : n;
}

// Files read on their own queue, several clients at once: every body byte for byte.
// Each line and each byte of the files is told apart from the others, so a piece lost,
// sent twice or sent out of order shows.
TEST_F(HTTPConnectionTest, AsyncFileBodiesStayWholeUnderConcurrentClients) {
  std::string big(1900 * 1024, '\0');
  // A byte pattern that changes with position, in 1900 KiB, larger than one read.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 4093) & 0xff);
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  std::string numbered, numberedOut;
  // Each line carries its own number, and numberedOut is the same text with NAME replaced, so a
  // repeated or missing line shows.
  for (int i = 0; numbered.size() < 1200 * 1024; ++i) {
    std::string n = std::to_string(i);
    numbered += "line " + n + ": %%NAME%%, %%OTHER%% %%NAME%%.\n";
    numberedOut += "line " + n + ": Ann, %%OTHER%% Ann.\n";
  }
  std::ofstream(dir / "numbered.txt") << numbered;

  struct Case {
    std::string path, range, expected;
  } cases[] = {
      {"/async-big", "", big},
      {"/async-big", "bytes=1000-1200000", big.substr(1000, 1199001)},
      {"/numbered", "", numberedOut},
  };
  // Each thread has its own connection and its own failure slot, so no lock is needed; the slots
  // are read only after every thread has been joined. A failure ends that client's remaining
  // rounds.
  constexpr int kClients = 4, kRounds = 3;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      hvtest::LoopbackClient client(http->port);
      for (int round = 0; round < kRounds && failures[c].empty(); ++round) {
        for (const Case& k : cases) {
          std::string extra = k.range.empty() ? "" : "Range: " + k.range + "\r\n";
          auto reply = client.send(request("GET", k.path, extra)) ? client.readResponse() : std::nullopt;
          // Without a reply, the position is set to 0 only so that the message can be formatted.
          size_t at = reply ? firstDifference(reply->body, k.expected) : 0;
          if (!reply || at != std::string::npos) {
            failures[c] = fmt::format(
                "{} {}: {} (round {})", k.path, k.range,
                reply ? fmt::format("{} bytes of {}, first wrong at {}", reply->body.size(), k.expected.size(), at)
                      : std::string("no reply"),
                round);
            break;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST_F(HTTPConnectionTest, ABaseConnectionServesTheIndexFileInsideItsRoot) {
  hvtest::TempDir root;
  std::filesystem::create_directories(root / "www");
  std::ofstream(root / "www" / "index.html") << "<p>index</p>";
  std::ofstream(root / "secret.txt") << "secret";
  // A plain HTTPConnection with a document root; the test expects even a path that does not exist
  // to be answered with the index file.
  TestHTTPServer<HTTPConnection> base((root / "www").string());
  hvtest::LoopbackClient client(base.port);
  auto reply = roundTrip(client, request("GET", "/anything/at/all"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "<p>index</p>");

  // Built only to call filePathForURI on the server's configuration.
  auto connection = std::make_shared<HTTPConnection>(nullptr, base.server->config());
  std::string r = (root / "www").string();
  // The root is normalised: doubled slashes, "." and "sub/.." collapse, leaving the root with one
  // trailing slash.
  EXPECT_EQ(HTTPConfig(std::weak_ptr<HTTPServer>(), r + "//./sub/../", nullptr).documentRoot(), r + "/");
  EXPECT_EQ(connection->filePathForURI("/index.html"), r + "/index.html");
  EXPECT_EQ(connection->filePathForURI("/"), r + "/index.html");
  // The query is dropped before the path is mapped. Escaping out with "..", written plainly or
  // percent-encoded, or through a symlink, gives no path at all.
  EXPECT_EQ(connection->filePathForURI("/nope.txt?x=1"), r + "/nope.txt");
  EXPECT_FALSE(connection->filePathForURI("/../secret.txt"));
  EXPECT_FALSE(connection->filePathForURI("/%2e%2e/secret.txt"));
  std::filesystem::create_symlink(root / "secret.txt", root / "www" / "link.txt");
  EXPECT_FALSE(connection->filePathForURI("/link.txt"));  // a link out of the root

  // The index file chosen inside a folder is the file served: it may not link out either.
  std::filesystem::create_directories(root / "www" / "sub");
  std::filesystem::create_symlink(root / "secret.txt", root / "www" / "sub" / "index.html");
  // The index file is checked after it is chosen, so an index that links outside the root is
  // refused like any other link.
  EXPECT_FALSE(connection->filePathForURI("/sub/"));
  std::filesystem::create_directories(root / "linked");
  std::filesystem::create_symlink(root / "secret.txt", root / "linked" / "index.html");
  TestHTTPServer<HTTPConnection> linked((root / "linked").string());
  hvtest::LoopbackClient linkedClient(linked.port);
  auto refused = roundTrip(linkedClient, request("GET", "/"));
  ASSERT_TRUE(refused);
  // The refusal is a plain 404 with an empty body, with nothing of the target's contents.
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "");
}

TEST_F(HTTPConnectionTest, DelayedHeadsGoOutWhenTheResponseIsReady) {
  hvtest::LoopbackClient client(http->port);
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  double start = hv::Clock::shared().monotonic();
  client.send(request("GET", "/delayed"));
  // The loop drives the virtual clock; the head must not arrive before the response's delay has
  // passed.
  ASSERT_TRUE(runLoopUntilReadable(client, hvtest::kHangGuardSeconds));
  EXPECT_GE(hv::Clock::shared().monotonic() - start, HTTPResponseTest::kDelay);
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HTTPConnectionTest, OrdinaryRequestsWithCurl) {
  std::string base = "http://127.0.0.1:" + std::to_string(http->port);
  // Each call runs curl silently with a 20-second limit; a failed run counts as a test failure and
  // gives "".
  auto curl = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "--max-time", "20"});
    auto result = hv::CommandRunner::shared().run(hv::Command("curl", args));
    EXPECT_TRUE(result.ok());
    return result.ok() ? result.value().standardOutput : std::string();
  };
  // Two URLs in one curl run reuse one connection, so the keep-alive path is taken with a real
  // client.
  EXPECT_EQ(curl({base + "/data", base + "/data"}), "01234567890123456789");  // one connection, kept
  // An empty "Expect:" header stops curl from sending "Expect: 100-continue", so the body goes out
  // at once.
  EXPECT_EQ(curl({"-H", "Expect:", "--data-binary", "posted body", base + "/echo"}), "posted body");
  EXPECT_EQ(curl({"-r", "2-4", base + "/data"}), "234");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/missing"}), "404");
  // -I sends HEAD; the announced length must be the full length of the large body.
  std::string head = curl({"-I", base + "/big"});
  EXPECT_NE(head.find("Content-Length: " + std::to_string(bigBody().size())), std::string::npos);
  EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", "chunky", base + "/echo"}),
            "chunky");
}

TEST(HTTPSConnectionTest, CurlOverTLS) {
  TestHTTPServer<TLSConnection> https;
  auto result = hv::CommandRunner::shared().run(
      hv::Command("curl", {"-s", "-k", "--max-time", "20", "https://127.0.0.1:" + std::to_string(https.port) + "/data",
                           "https://127.0.0.1:" + std::to_string(https.port) + "/big"}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().standardOutput, "0123456789" + bigBody());
}

}  // namespace
