#include <gtest/gtest.h>

#include <algorithm>

#include "hv/net_service.h"
#include "http_test_server.h"
#include "servers/HTTPDataResponse.h"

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
  return hv::RunLoop::current().runUntil([&] { return server.numberOfHTTPConnections() == count; }, 10);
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
  hvtest::LoopbackClient refused(http.port);
  EXPECT_FALSE(refused.connected());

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

}  // namespace
