#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "http_test_server.h"
#include "hv/clock.h"
#include "servers/HeartbeatListenerConnection.h"
#include "socket_address_questions.h"

namespace {

// The page side as the listener sees it: counts heartbeats, keeps what the page got,
// and hands out queued messages.
struct FakePage : HeartbeatPageHooks {
  std::mutex m;
  int heartbeats = 0;
  bool connected = false;
  std::vector<Peer> peers;  // of the posts it was told about
  bool wantsPeers = true;
  std::vector<std::optional<std::string>> callbacks;
  std::deque<std::string> outbox;
  bool throwOnMessage = false;

  void acrobatHeartBeat() override {
    std::lock_guard<std::mutex> lock(m);
    ++heartbeats;
  }
  bool setIsAcrobatApplicationConnected(const Peer& peer) override {
    std::lock_guard<std::mutex> lock(m);
    peers.push_back(peer);
    return connected = true;
  }
  bool wantsApplicationPeer() override {
    std::lock_guard<std::mutex> lock(m);
    return wantsPeers;
  }
  void makeAcrobatCallBacks(const std::optional<std::string>& text) override {
    std::lock_guard<std::mutex> lock(m);
    callbacks.push_back(text);
  }
  hv::Data getAcrobatMessage() override {
    std::lock_guard<std::mutex> lock(m);
    if (throwOnMessage) throw std::runtime_error("queue broken");
    std::string next = kAcrobatListenerDefaultReply;
    if (!outbox.empty()) {
      next = outbox.front();
      outbox.pop_front();
    }
    return hv::Data(next.begin(), next.end());
  }
};

class HeartbeatListenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::unique_ptr<TestHTTPServer<AcrobatListener>> http;

  void SetUp() override {
    HeartbeatPageHooks::setSharedProvider([page = page](const void*) { return page; });
    http = std::make_unique<TestHTTPServer<AcrobatListener>>();
  }
  void TearDown() override {
    http.reset();
    HeartbeatPageHooks::setSharedProvider(nullptr);
  }
  int heartbeats() {
    std::lock_guard<std::mutex> lock(page->m);
    return page->heartbeats;
  }
  std::vector<std::optional<std::string>> callbacks() {
    std::lock_guard<std::mutex> lock(page->m);
    return page->callbacks;
  }
  std::optional<hvtest::HTTPReply> post(hvtest::LoopbackClient& c, const std::string& path, const std::string& body) {
    c.send("POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.readResponse();
  }
};

TEST_F(HeartbeatListenerTest, EveryRequestIsAHeartbeatAndOnlyPostToPostIsAMessage) {
  hvtest::LoopbackClient client(http->port);
  for (const char* path : {"/", "/post", "/post/", "/anything?x=1"}) {
    client.send(request("GET", path));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, kAcrobatListenerDefaultReply);
    EXPECT_EQ(reply->header("content-length"), std::to_string(std::string(kAcrobatListenerDefaultReply).size()));
    EXPECT_FALSE(reply->hasHeader("content-type"));
  }
  auto query = post(client, "/post?x=1", "not for the page");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->body, kAcrobatListenerDefaultReply);
  EXPECT_EQ(heartbeats(), 5);
  EXPECT_TRUE(callbacks().empty());
  std::lock_guard<std::mutex> lock(page->m);
  EXPECT_FALSE(page->connected);
}

TEST_F(HeartbeatListenerTest, MessagesGoToThePageAndRepliesCarryTheQueue) {
  {
    std::lock_guard<std::mutex> lock(page->m);
    page->outbox.push_back("{\"cmd\":\"first\"}");
  }
  hvtest::LoopbackClient client(http->port);
  auto first = post(client, "/post", "{\"hello\":1}");
  auto second = post(client, "/post", "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "{\"cmd\":\"first\"}");
  EXPECT_EQ(second->body, kAcrobatListenerDefaultReply);

  // A large body and a chunked one reach the page whole.
  std::string large(600000, 'm');
  large.back() = '!';
  auto big = post(client, "/post", large);
  ASSERT_TRUE(big);
  client.send("POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(client.readResponse());
  auto notText = post(client, "/post", "\xff\xfe");
  ASSERT_TRUE(notText);

  auto got = callbacks();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "{\"hello\":1}");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], large);
  EXPECT_EQ(got[3], "abcde");
  EXPECT_EQ(got[4], std::nullopt);
  std::lock_guard<std::mutex> lock(page->m);
  EXPECT_TRUE(page->connected);
  EXPECT_EQ(page->heartbeats, 5);
}

// The ends of a connection are taken once, when it is accepted: the page is told them with
// every post while it asks, and no post asks the kernel for them again.
TEST_F(HeartbeatListenerTest, PostsTellThePageTheirConnectionsEndsWithoutAskingTheKernel) {
  hvtest::LoopbackClient client(http->port);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
  ASSERT_TRUE(post(client, "/post", "first"));
  const uint64_t asked = hvtest::socketAddressQuestions();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(post(client, "/post", "again"));
  EXPECT_EQ(hvtest::socketAddressQuestions(), asked) << "a post asked the kernel for its connection's ends";
  {
    std::lock_guard<std::mutex> lock(page->m);
    ASSERT_EQ(page->peers.size(), 5u);
    for (const FakePage::Peer& peer : page->peers) {
      EXPECT_EQ(peer.host, "127.0.0.1");
      EXPECT_EQ(peer.port, ntohs(own.sin_port));
      EXPECT_EQ(peer.localHost, "127.0.0.1");
      EXPECT_EQ(peer.localPort, http->port);
    }
    page->wantsPeers = false;  // it knows the application connected
  }
  ASSERT_TRUE(post(client, "/post", "known"));
  std::lock_guard<std::mutex> lock(page->m);
  EXPECT_EQ(page->peers.size(), 5u);
  EXPECT_EQ(page->callbacks.size(), 6u);
}

TEST_F(HeartbeatListenerTest, AMessageTakenForAPeerThatHalfClosedStillReachesIt) {
  for (int round = 0; round < 5; ++round) {
    const std::string message = "{\"cmd\":" + std::to_string(round) + "}";
    {
      std::lock_guard<std::mutex> lock(page->m);
      page->outbox.push_back(message);
    }
    hvtest::LoopbackClient client(http->port);
    client.send("POST /post HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    client.shutdownWrite();
    auto reply = client.readResponse();
    ASSERT_TRUE(reply) << "round " << round;
    EXPECT_EQ(reply->body, message);
  }
}

// What slow or idle peers send before they go quiet, each holding a place, and what they
// trickle in after it.
struct SlowPeer {
  const char* what;
  std::string sent;
  std::string trickled;  // empty: an idle client, which has read its answer
};
const SlowPeer kSlowPeers[] = {
    {"a trickling head", "GET / HTTP/1.1\r\nHost: localhost\r\n", "X-Line: x\r\n"},
    {"a slow body", "POST /post HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":", "x"},
    {"a slow chunked body", "POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n", "1\r\nx\r\n"},
    {"a slow chunked trailer", "POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n",
     "X-T: 2\r\n"},
    {"an idle keep-alive client", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
};

// However peers hold their places, they cannot lock out the page's own client. Unfinished
// requests that hold the listener give way at once, the oldest first, however young; idle
// peers that were only just answered keep their places until they have waited a while.
TEST_F(HeartbeatListenerTest, SlowPeersCannotLockOutThePagesClient) {
  EnoughDescriptorsForPeers descriptors;  // the bound, not the descriptor reserve, is what fills
  constexpr size_t kBound = 64, kPeers = 520;
  for (const SlowPeer& kind : kSlowPeers) {
    SCOPED_TRACE(kind.what);
    const bool idle = kind.trickled.empty();
    using Counted = AnswerCounting<AcrobatListener>;
    auto small = testServerWithBound<Counted>(kBound);
    const size_t answersBefore = Counted::finished(*small->server);
    // Time stands still but for the step below: no slow peer's wait runs out.
    auto clock = std::make_shared<hv::VirtualClock>();
    hv::ScopedClock scoped(clock);
    std::vector<std::unique_ptr<hvtest::LoopbackClient>> peers;
    for (size_t i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<hvtest::LoopbackClient>(small->port));
      (void)peers.back()->send(kind.sent);  // may already have been turned away
      if (idle && i < kBound) {
        ASSERT_TRUE(peers.back()->readResponse()) << i;
      }
    }
    if (idle) {
      // Those past the bound are turned away: none of the others has waited long yet.
      ASSERT_TRUE(peers.back()->waitForClose());
      EXPECT_EQ(small->server->numberOfHTTPConnections(), kBound);
      // Their waits for the next request start where the listener finishes their answers,
      // which a busy listener may do after they were read.
      ASSERT_TRUE(waitInRealTimeUntil([&] { return Counted::finished(*small->server) >= answersBefore + kBound; }));
      ASSERT_EQ(Counted::finished(*small->server), answersBefore + kBound);
      clock->advance(HTTPServer::kEvictableAfterWaiting + 1);
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      hvtest::LoopbackClient client(small->port);
      client.send(request("GET", "/"));
      auto reply = client.readResponse();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, kAcrobatListenerDefaultReply);
    }
    EXPECT_TRUE(peers.front()->waitForClose());  // the one that waited longest made room
    EXPECT_LE(small->server->numberOfHTTPConnections(), kBound);
  }
  EXPECT_TRUE(callbacks().empty());
}

// A peer that sends requests ahead and takes the answers a little at a time, never so
// slowly that one write runs out of time, still cannot keep its connection answering: the
// answers to what it sent ahead must all be taken within their bound, counted from the
// first, also when the listener has used up what it read while more waits in the kernel.
TEST_F(HeartbeatListenerTest, AnswersToRequestsSentAheadAreBoundAsAWhole) {
  struct Peer {
    const char* what;
    int requests;
    int sentEachStep;  // 0: all at once
    size_t readEachStep;
    double step;
    size_t firstAnswer = 0;  // a large answer asked for alone before the others (0: none)
  } peers[] = {
      // 512 bytes every nine seconds: each answer goes out well within a write's own bound.
      // Without the bound the peer would read for 360 seconds of clock time and more.
      {"reads a little at a time", 2000, 0, 512, 9},
      // Takes many answers each step, and sends two hundred more requests before it takes
      // them: the listener has often used up what it read while more are sent ahead.
      {"reads more at a time and sends more ahead", 4000, 200, 16384, 3},
      // Sends the others once the large answer has begun, and takes it for some forty
      // seconds: they wait in the kernel when it has gone out whole, and their run is bound
      // from its start.
      {"sends ahead while it takes a large answer", 1000, 0, 4096, 3, 100000},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.what);
    auto clock = std::make_shared<hv::VirtualClock>();
    // Takes up where time stands, in whole seconds: the steps below add up exactly, as the
    // listener's deadline does.
    clock->advance(std::ceil(hv::Clock::shared().monotonic()));
    hv::ScopedClock scoped(clock);
    const int peer = connectRawPeer(http->port, true);
    ASSERT_GE(peer, 0);
    const std::string one = request("GET", "/");
    int sent = 0;
    auto sendMore = [&] {
      std::string ahead;
      for (int i = 0; sent < p.requests && (p.sentEachStep == 0 || i < p.sentEachStep); ++i, ++sent) ahead += one;
      if (!ahead.empty()) (void)::send(peer, ahead.data(), ahead.size(), MSG_NOSIGNAL);
    };
    // The listener's end of the connection is gone: a reset or an end of input reaches the
    // peer only behind the answers it has not taken, so the listener's own count says it.
    auto listenerClosed = [&] { return http->server->numberOfHTTPConnections() == 0; };
    if (p.firstAnswer > 0) {
      {
        std::lock_guard<std::mutex> lock(page->m);
        page->outbox.push_back(std::string(p.firstAnswer, 'f'));
      }
      const std::string large = "POST /post HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
      ASSERT_EQ(::send(peer, large.data(), large.size(), MSG_NOSIGNAL), static_cast<ssize_t>(large.size()));
    } else {
      sendMore();
    }
    const double start = clock->monotonic();
    bool closed = false;
    while (!closed) {
      // A step's requests go out before it takes answers: the listener gets room for its
      // answers only as they are taken, so it finds more sent ahead whenever it has written
      // the last of them, however busy it is (two steps' requests are more answers than its
      // buffers hold, and the peer sends more each step than it takes).
      if (p.sentEachStep > 0) sendMore();
      size_t taken = 0;
      while (taken < p.readEachStep && !closed) {
        pollfd readable{peer, POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(::poll(&readable, 1, static_cast<int>(hvtest::kHangGuardSeconds * 1000)), 1) << "a hang guard";
        char piece[16384];
        const ssize_t n = ::recv(peer, piece, std::min(sizeof piece, p.readEachStep - taken), MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                 (readable.revents & (POLLRDHUP | POLLHUP | POLLERR));
        if (n > 0) taken += static_cast<size_t>(n);
      }
      if (closed) break;
      if (p.sentEachStep == 0) sendMore();
      clock->advance(p.step);
      if (clock->monotonic() - start >= HTTPConnection::kTimeoutWriteAnswer) {
        // The bound has run out: time stands still until the listener, however busy the
        // machine, has acted on it. Moving on meanwhile would blame it for the steps it missed.
        closed = waitInRealTimeUntil(listenerClosed);
        break;
      }
    }
    EXPECT_TRUE(closed);
    // Not before the bound (the clock moves only here, and the bound began with the first
    // answer), nor after the step that reached it.
    EXPECT_GE(clock->monotonic() - start, HTTPConnection::kTimeoutWriteAnswer);
    EXPECT_LE(clock->monotonic() - start, HTTPConnection::kTimeoutWriteAnswer + p.step);
    ::close(peer);
  }
}

// Slow peers that leave while the full listener turns newcomers away: once they have gone,
// the page's client is answered again. Turning a newcomer away while a leaving peer's
// connection dies must not leave the two waiting on each other.
TEST_F(HeartbeatListenerTest, TheListenerAnswersAgainOnceSlowPeersHaveLeft) {
  EnoughDescriptorsForPeers descriptors;
  constexpr size_t kBound = 16, kPeers = 520;
  for (const SlowPeer& kind : kSlowPeers) {
    SCOPED_TRACE(kind.what);
    auto small = testServerWithBound<AcrobatListener>(kBound);
    // Time stands still: no place is freed by waiting, so every newcomer past the bound is
    // turned away while the peers before it leave.
    hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
    std::deque<hvtest::LoopbackClient> peers;
    for (size_t i = 0; i < kPeers; ++i) {
      (void)peers.emplace_back(small->port).send(kind.sent);
      if (kind.trickled.empty()) (void)peers.back().readResponse();
      if (peers.size() > kBound / 2) peers.pop_front();
    }
    peers.clear();
    std::optional<hvtest::HTTPReply> reply;
    // A place frees once the leavers' deaths are seen, however long a busy listener takes to
    // see them: until then newcomers are turned away, however many come.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
    while (!reply && std::chrono::steady_clock::now() < giveUp) {
      hvtest::LoopbackClient client(small->port);
      client.send(request("GET", "/"));
      reply = client.readResponse();
      if (!reply && !client.waitForClose(0)) break;  // not turned away but never answered: the listener hangs
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kAcrobatListenerDefaultReply);
  }
}

// However a request trickles in, a line at a time well within the wait for each, it must
// be complete within its bound: the head within its own, the body with the whole request.
TEST_F(HeartbeatListenerTest, ATricklingRequestIsClosedAtItsBound) {
  for (const SlowPeer& kind : kSlowPeers) {
    if (kind.trickled.empty()) continue;
    SCOPED_TRACE(kind.what);
    const bool head = kind.sent.find("\r\n\r\n") == std::string::npos;
    const double bound = head ? HTTPConnection::kTimeoutReadHead : HTTPConnection::kTimeoutReadRequest;

    hvtest::LoopbackClient slow(http->port);
    hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
    ASSERT_TRUE(slow.send(kind.sent));
    const double start = hv::Clock::shared().monotonic();
    // Time moves on only once the server has read what was sent: a starved server must not
    // see its deadline armed, or run out, later than the bytes came.
    for (int step = 0; step < 60; ++step) {
      ASSERT_TRUE(waitUntilServerTookWhatWasSent(slow));
      if (serverHasClosed(slow)) break;
      hv::RunLoop::current().runFor(1);
      hv::RunLoop::current().runFor(1);
      if (!slow.send(kind.trickled)) break;
    }
    EXPECT_TRUE(runLoopUntilReadable(slow, hvtest::kHangGuardSeconds));
    EXPECT_TRUE(slow.waitForClose());
    EXPECT_LE(hv::Clock::shared().monotonic() - start, bound + 3);
  }
  EXPECT_EQ(heartbeats(), 0);
  EXPECT_TRUE(callbacks().empty());
}

TEST_F(HeartbeatListenerTest, RefusedRequestsAreNoHeartbeats) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"POST /post HTTP/1.1\r\nContent-Length: " + std::to_string(AcrobatListener::kMaxRequestBodyLength + 1) +
           "\r\n\r\n",
       413},
      {"POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", 413},
      {"POST /post HTTP/1.1\r\nOrigin: https://exam.example\r\nContent-Length: 2\r\n\r\nhi", 403},
      {"GET / HTTP/1.1\r\nOrigin: null\r\n\r\n", 403},
      {"PUT /post HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 405},
      {"GET / HTTP/3.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    hvtest::LoopbackClient client(http->port);
    client.send(c.raw);
    auto reply = client.readResponse();
    ASSERT_TRUE(reply) << c.raw;
    EXPECT_EQ(reply->status, c.status) << c.raw;
  }
  EXPECT_EQ(heartbeats(), 0);
  EXPECT_TRUE(callbacks().empty());
}

TEST_F(HeartbeatListenerTest, WithoutAPageOrWithABrokenQueue) {
  {
    std::lock_guard<std::mutex> lock(page->m);
    page->throwOnMessage = true;
  }
  hvtest::LoopbackClient client(http->port);
  auto broken = post(client, "/post", "x");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 404);

  HeartbeatPageHooks::setSharedProvider(nullptr);
  hvtest::LoopbackClient fresh(http->port);
  auto empty = post(fresh, "/post", "to nobody");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
  fresh.send(request("GET", "/"));
  auto plain = fresh.readResponse();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, kAcrobatListenerDefaultReply);
}

}  // namespace

namespace {
// A keep-alive peer's listener, on a clock that moves only when the test says.
class HeartbeatListenerKeepAlive : public ::testing::Test {
 protected:
  using Counted = AnswerCounting<AcrobatListener>;
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::optional<hv::ScopedClock> scoped;
  std::unique_ptr<TestHTTPServer<Counted>> http;

  void SetUp() override {
    HeartbeatPageHooks::setSharedProvider([page = page](const void*) { return page; });
    scoped.emplace(clock);
    http = std::make_unique<TestHTTPServer<Counted>>();
  }
  void TearDown() override {
    http.reset();
    scoped.reset();
    HeartbeatPageHooks::setSharedProvider(nullptr);
  }
  void queueAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(page->m);
    page->outbox.push_back(std::move(answer));
  }
};

// A keep-alive peer that takes each large answer at once and waits a while before its next
// request sends nothing ahead: its answers are not one run under one bound, however long
// it stays.
TEST_F(HeartbeatListenerKeepAlive, APeerTakingLargeAnswersAtOnceIsNeverCutOff) {
  hvtest::LoopbackClient client(http->port);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string big(200000, static_cast<char>('a' + round));
    queueAnswer(big);
    const size_t before = Counted::finished(*http->server);
    ASSERT_TRUE(client.send("POST /post HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body == big) << reply->body.size();
    ASSERT_TRUE(waitInRealTimeUntil([&] { return Counted::finished(*http->server) == before + 1; }));
    clock->advance(15);  // idle between requests, well within the wait for the next
  }
}

// A keep-alive peer with a small window that takes each answer whole, large and small in
// turn, and waits 25 s, within the wait for a next request, before each: never cut off.
// The large answers leave the socket's timers due when the clock moves on; a request that
// comes before such a timer has run must not have its wait measured from where it was due.
TEST_F(HeartbeatListenerKeepAlive, WaitsWithinTheBoundAfterLargeAnswersAreNeverCutShort) {
  const int peer = connectRawPeer(http->port, true);
  ASSERT_GE(peer, 0);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const size_t size = round % 2 ? 10 : 300000;
    queueAnswer(std::string(size, static_cast<char>('a' + round % 26)));
    const size_t before = Counted::finished(*http->server);
    const std::string post = "POST /post HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(::send(peer, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
    std::string got;
    for (size_t end = std::string::npos; end == std::string::npos || got.size() < end + 4 + size;) {
      pollfd readable{peer, POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, static_cast<int>(hvtest::kHangGuardSeconds * 1000)), 1) << "a hang guard";
      char piece[16384];
      const ssize_t n = ::recv(peer, piece, sizeof piece, 0);
      ASSERT_GT(n, 0) << "closed after " << got.size() << " bytes, at " << clock->monotonic();
      got.append(piece, static_cast<size_t>(n));
      end = got.find("\r\n\r\n");
    }
    ASSERT_TRUE(waitInRealTimeUntil([&] { return Counted::finished(*http->server) == before + 1; }));
    clock->advance(25);
  }
  ::close(peer);
}

}  // namespace

// Socket threads go on answering while the exit handlers run: the page's provider must still
// be there for them.
TEST(HeartbeatPageHooksAtExit, ARequestAnsweredWhileTheProgramExitsStillFindsTheProvider) {
  // A fresh process: a child forked from this one would end holding the other tests' threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto held = std::make_shared<int>(0);  // a provider too large to live inside its std::function
        HeartbeatPageHooks::setSharedProvider([held](const void*) { return std::shared_ptr<HeartbeatPageHooks>(); });
        std::atomic<bool> asking{false};
        std::thread([&asking] {
          for (;;) {
            HeartbeatPageHooks::js(nullptr);
            asking = true;
          }
        }).detach();
        while (!asking) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
