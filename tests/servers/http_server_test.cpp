#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "http_test_server.h"
#include "hv/clock.h"
#include "hv/net_service.h"
#include "servers/HTTPDataResponse.h"
#include "support/wait_bounds.h"

namespace {

class HelloConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string&, const hv::Data&,
                                                      const std::string&) override {
    return std::make_shared<HTTPDataResponse>(hv::Data{'h', 'i'});
  }
};

std::optional<hv::PublishedNetService> published(uint16_t port) {
  for (auto& s : hv::NetServiceRegistry::published())
    if (s.port == port) return s;
  return std::nullopt;
}

bool waitForConnections(HTTPServer& server, size_t count) {
  return hv::RunLoop::current().runUntil([&] { return server.numberOfHTTPConnections() == count; },
                                         hvtest::kHangGuardSeconds);
}

TEST(HTTPServerTest, StartsOnASystemPortAndStops) {
  auto server = std::make_shared<HTTPServer>();
  server->setConnectionClass<HelloConnection>();
  server->setPort(0);  // a setter right before start() is applied first
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->listeningPort(), 0);
  hv::Error e;
  ASSERT_TRUE(server->start(&e)) << e.description;
  uint16_t port = server->listeningPort();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(server->isRunning());
  EXPECT_FALSE(server->publishedName());  // no type: nothing published
  EXPECT_FALSE(published(port));

  // Loopback only: both loopback families answer.
  for (bool ipv6 : {false, true}) {
    hvtest::LoopbackClient client(port, ipv6);
    client.send(request("GET", "/"));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "hi");
  }

  // The port is taken: a second server cannot start on it.
  auto second = std::make_shared<HTTPServer>();
  second->setPort(port);
  hv::Error taken;
  EXPECT_FALSE(second->start(&taken));
  EXPECT_EQ(taken.code, EADDRINUSE);
  EXPECT_FALSE(second->isRunning());

  server->stop();
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->listeningPort(), 0);
  ASSERT_TRUE(server->start(&e));  // and may start again
  EXPECT_NE(server->listeningPort(), 0);
  server->stop();
}

TEST(HTTPServerTest, PublishesItsServiceInTheRegistryWhileRunning) {
  hv::NetServiceRegistry::setDefaultName("Test Machine");
  auto server = std::make_shared<HTTPServer>();
  server->setType(std::string("_http._tcp."));
  hv::Dictionary txt;
  txt.set("path", hv::Value("/post"));
  server->setTXTRecordDictionary(txt);
  ASSERT_TRUE(server->start());
  uint16_t port = server->listeningPort();
  auto entry = published(port);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "_http._tcp.");
  EXPECT_EQ(entry->domain, "local.");
  EXPECT_EQ(entry->name, "Test Machine");
  EXPECT_EQ(server->publishedName(), "Test Machine");
  ASSERT_TRUE(entry->txtRecord);
  EXPECT_EQ(hv::NetService::dictionaryFromTXTRecordData(*entry->txtRecord).get("path"),
            hv::Value(hv::Data{'/', 'p', 'o', 's', 't'}));

  // A second server of the same type and name gets a distinct name.
  auto other = std::make_shared<HTTPServer>();
  other->setType(std::string("_http._tcp."));
  ASSERT_TRUE(other->start());
  EXPECT_EQ(other->publishedName(), "Test Machine (2)");
  other->stop();

  server->stop();
  EXPECT_FALSE(published(port));
  EXPECT_FALSE(server->publishedName());
}

TEST(HTTPServerTest, StopKeepsOrDropsConnections) {
  TestHTTPServer<HelloConnection> http;
  hvtest::LoopbackClient a(http.port), b(http.port);
  a.send(request("GET", "/"));
  b.send(request("GET", "/"));
  ASSERT_TRUE(a.readResponse() && b.readResponse());
  ASSERT_TRUE(waitForConnections(*http.server, 2));

  http.server->stop(true);  // the listener goes, the connections stay
  EXPECT_EQ(http.server->numberOfHTTPConnections(), 2u);
  a.send(request("GET", "/"));
  auto still = a.readResponse();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->body, "hi");
  EXPECT_FALSE(hvtest::someoneListensOn(http.port));

  http.server->stop(false);
  EXPECT_EQ(http.server->numberOfHTTPConnections(), 0u);
  EXPECT_TRUE(a.waitForClose());
  EXPECT_TRUE(b.waitForClose());
}

TEST(HTTPServerTest, ConnectionsLeaveTheListWhenTheyClose) {
  TestHTTPServer<HelloConnection> http;
  {
    hvtest::LoopbackClient a(http.port);
    a.send(request("GET", "/"));
    ASSERT_TRUE(a.readResponse());
    ASSERT_TRUE(waitForConnections(*http.server, 1));
  }
  EXPECT_TRUE(waitForConnections(*http.server, 0));
  EXPECT_EQ(http.server->numberOfWebSocketConnections(), 0u);
}

// The lowest free descriptor number: how close the process is to its limit.
int lowestFreeDescriptor() {
  int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// In a child process: lowers its soft limit on descriptors.
void limitDescriptorsTo(int count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = count;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
}

// Runs in a fresh child process with few descriptors, while idle peers hold connections
// until the server runs short. The server must neither spin nor break, and once peers
// leave it answers a new request. The clients stop short of the limit themselves. The
// server starts before the limit drops: its bound, sized from the limit, is not what fills.
void serveThroughDescriptorShortage() {
  constexpr int kLimit = 128;
  {
    TestHTTPServer<HelloConnection> http;
    limitDescriptorsTo(kLimit);
    std::vector<std::unique_ptr<hvtest::LoopbackClient>> idle;
    for (int round = 0; round < 3; ++round) {
      while (idle.size() < 100) {
        int free = lowestFreeDescriptor();
        if (free < 0 || free + 12 >= kLimit) break;
        idle.push_back(std::make_unique<hvtest::LoopbackClient>(http.port));
      }
      hv::RunLoop::current().runFor(0.3);  // the server takes what it can
    }
    hvtest::LoopbackClient fresh(http.port);
    if (!fresh.connected() || !fresh.send(request("GET", "/"))) std::_Exit(3);
    // The idle peers leave: their connections close and free descriptors, and the
    // listener takes up what waited meanwhile.
    idle.clear();
    auto reply = fresh.readResponse(hvtest::kHangGuardSeconds);
    if (!reply || reply->body != "hi") std::_Exit(4);
  }
  std::_Exit(0);
}

// Runs in a fresh child process with few descriptors: peers that trickle their heads in
// take every descriptor the listener may use, long before its bound. A newcomer is still
// served, in the place of the oldest of them, though none leaves of its own accord.
void makeRoomWhenShortOfDescriptors() {
  constexpr int kLimit = 128;
  {
    TestHTTPServer<HelloConnection> http;
    limitDescriptorsTo(kLimit);
    std::vector<std::unique_ptr<hvtest::LoopbackClient>> slow;
    auto trickle = [&] {
      slow.push_back(std::make_unique<hvtest::LoopbackClient>(http.port));
      (void)slow.back()->send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    };
    // Taken one by one, as peers from other processes would be, until the listener (which
    // keeps 32 descriptors free) is about to run short; a few more wait in its backlog.
    while (lowestFreeDescriptor() + 32 + 4 < kLimit) {
      trickle();
      if (!waitForConnections(*http.server, slow.size())) std::_Exit(5);
    }
    for (int free = lowestFreeDescriptor(); free >= 0 && free + 12 < kLimit; free = lowestFreeDescriptor()) trickle();
    // From here time moves only while the newcomer waits: the slow peers give way one after
    // another as each has waited long enough, those from the backlog too.
    auto virtualClock = std::make_shared<hv::VirtualClock>();
    virtualClock->advance(hv::Clock::shared().monotonic());  // takes up where time stands
    hv::ScopedClock clock(virtualClock);
    for (int round = 0; round < 3; ++round) {
      hvtest::LoopbackClient fresh(http.port);
      if (!fresh.connected() || !fresh.send(request("GET", "/"))) std::_Exit(3);
      if (!runLoopUntilReadable(fresh, hvtest::kHangGuardSeconds)) std::_Exit(7);
      auto reply = fresh.readResponse();
      if (!reply || reply->body != "hi") std::_Exit(4);
    }
    if (!slow.front()->waitForClose()) std::_Exit(6);
  }
  std::_Exit(0);
}

TEST(HTTPServerTest, KeepsServingThroughDescriptorShortage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveThroughDescriptorShortage(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(makeRoomWhenShortOfDescriptors(), testing::ExitedWithCode(0), "");
}

TEST(HTTPServerTest, TheConnectionBoundIsSizedFromTheDescriptorLimit) {
  struct Case {
    std::optional<uint64_t> limit;
    size_t bound;
  } cases[] = {
      {1024, 512},  // the common soft limit: half of it, one descriptor a connection
      {10001, 5000}, {1u << 20, HTTPServer::kConnectionCeiling}, {std::nullopt, HTTPServer::kConnectionCeiling}, {1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HTTPServer::connectionBoundForDescriptorLimit(c.limit), c.bound) << c.limit.value_or(0);
}

// Keep-alive clients that each send request after request: as many as the descriptor
// limit makes room for are served on their own connections, none evicting another.
TEST(HTTPServerTest, ManyKeepAliveClientsAreAllServed) {
  EnoughDescriptorsForPeers descriptors;
  constexpr size_t kClients = 1024;
  TestHTTPServer<HelloConnection> http;
  ASSERT_GE(http.server->maxConnections(), kClients) << "a hard descriptor limit too low for this test";
  std::vector<std::unique_ptr<hvtest::LoopbackClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<hvtest::LoopbackClient>(http.port));
    ASSERT_TRUE(clients.back()->send(request("GET", "/"))) << i;
  }
  // A hang guard, not a time the answers are due in: on a busy machine a connection or a
  // request the full backlog dropped comes back only after pauses that grow each time.
  constexpr double kHangGuard = 300;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kClients; ++i) {
      auto reply = clients[i]->readResponse(kHangGuard);
      ASSERT_TRUE(reply) << "client " << i << ", round " << round;
      EXPECT_EQ(reply->body, "hi");
      if (round == 0) {
        ASSERT_TRUE(clients[i]->send(request("GET", "/"))) << i;
      }
    }
  }
  EXPECT_EQ(http.server->numberOfHTTPConnections(), kClients);
}

// When full, a newcomer takes the place of the connection that has waited longest for
// its request; connections busy with their requests keep theirs, and newcomers are
// turned away instead.
TEST(HTTPServerTest, WhenFullOnlyAConnectionThatWaitedGivesWay) {
  EnoughDescriptorsForPeers descriptors;
  constexpr size_t kBound = 64;
  using Counted = AnswerCounting<HelloConnection>;
  auto http = testServerWithBound<Counted>(kBound);
  const size_t answersBefore = Counted::finished(*http->server);
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  std::vector<std::unique_ptr<hvtest::LoopbackClient>> busy;
  for (size_t i = 0; i < kBound; ++i) {
    busy.push_back(std::make_unique<hvtest::LoopbackClient>(http->port));
    busy.back()->send(request("GET", "/"));
    ASSERT_TRUE(busy.back()->readResponse()) << i;
  }
  // Each has only just been answered, and sends again in its own time.
  for (size_t i = 0; i < 8; ++i) {
    hvtest::LoopbackClient newcomer(http->port);
    EXPECT_TRUE(newcomer.waitForClose()) << i;
  }
  for (size_t i = 0; i < kBound; ++i) {
    busy[i]->send(request("GET", "/"));
    auto reply = busy[i]->readResponse();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "hi");
  }

  // Once they have waited a while for their next request, they are idle: the one that
  // waited longest makes room, and the newcomer holds its place. Their waits start where
  // the server finishes their answers, which a busy server may do after they were read.
  ASSERT_TRUE(waitInRealTimeUntil([&] { return Counted::finished(*http->server) >= answersBefore + 2 * kBound; }));
  ASSERT_EQ(Counted::finished(*http->server), answersBefore + 2 * kBound);
  clock->advance(HTTPServer::kEvictableAfterWaiting + 1);
  std::vector<std::unique_ptr<hvtest::LoopbackClient>> fresh;
  for (size_t i = 0; i < 2; ++i) {
    fresh.push_back(std::make_unique<hvtest::LoopbackClient>(http->port));
    fresh.back()->send(request("GET", "/"));
    auto reply = fresh.back()->readResponse();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "hi");
    EXPECT_TRUE(busy[i]->waitForClose()) << i;
  }
}

}  // namespace
