// Commands whose work waits (a walk of the data folder, a request to the service) leave the
// main thread to its loop: the command returns before the work is done, and what the peer
// sends next is answered in its turn. In process, the socket a recording one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "channels/channels_fixture.h"
#include "core/MLog.h"
#include "hv/run_loop.h"
#include "support/init_log.h"
#include "support/silent_peer.h"
#include "support/wait_bounds.h"

namespace channeltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using hvtest::SilentPeer;

class WaitingCommandsTest : public ChannelsFixture {
 protected:
  HVCommandChannel& channel = HVPageSession::current().channel;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();

  void SetUp() override {
    ChannelsFixture::SetUp();
    MLog::resetForTesting();
    MLog::setInitialLogPath();
    channel.webSocketDidOpen(socket);
  }
  void TearDown() override {
    MLog::resetForTesting();
    ChannelsFixture::TearDown();
  }
  void command(const std::string& text) { channel.didReceiveMessage(socket, text); }
  bool drained() {
    return hv::RunLoop::main().runUntil([&] { return !channel.isHoldingEvents(); }, hvtest::kHangGuardSeconds);
  }
  // The data folder FINDIDPATH$ searches: `exam`, named by the session's sync record.
  fs::path dataFolder() {
    HVPageSession::current().dataFiles.folder = "PRG";
    HVPageSession::current().dataFiles.destinationPath = (dir / "exam/PRG").string() + "/";
    fs::create_directories(dir / "exam");
    return dir / "exam";
  }
  // The FINDIDPATH reply's status and path.
  static std::pair<std::string, std::string> found(const std::string& reply) {
    json answer = json::parse(reply, nullptr, false);
    if (answer.is_discarded() || answer["command"] != "FINDIDPATH") return {"not a FINDIDPATH reply: " + reply, ""};
    return {answer["data"][0]["status"], answer["data"][0]["path"]};
  }
};

// The walk runs with the file work: the command returns before its answer, which then goes
// out in the order the commands came.
TEST_F(WaitingCommandsTest, FindIdPathWalksOffTheMainThreadAndAnswersInTurn) {
  const fs::path data = dataFolder();
  fs::create_directories(data / "one/F-1");
  command("FINDIDPATH$F-1");
  command("HELO");
  command("FINDIDPATH$F-9");
  EXPECT_TRUE(socket->sent.empty()) << "the walk ran in the command";
  EXPECT_TRUE(channel.isHoldingEvents());
  ASSERT_TRUE(drained());
  ASSERT_EQ(socket->sent.size(), 3u);
  EXPECT_EQ(found(socket->sent[0]), std::make_pair(std::string("0"), (data / "one").string() + "/"));
  EXPECT_EQ(socket->sent[1].rfind("{\"command\":\"HELO\"", 0), 0u) << socket->sent[1];
  EXPECT_EQ(found(socket->sent[2]), std::make_pair(std::string("1"), std::string()));
}

// The walk reads no more names, and goes no deeper, than its bounds, and logs the bound it
// met: a folder beyond them is not found.
TEST_F(WaitingCommandsTest, FindIdPathWalksNoFurtherThanItsBounds) {
  const fs::path data = dataFolder();
  // A chain of folders "d" with "F-deep" at the deepest level walked and "F-deeper" below.
  fs::path chain = data;
  for (size_t depth = 1; depth < HVCommandChannel::kFindIdDepthLimit; ++depth) chain /= "d";
  fs::create_directories(chain / "F-deep/F-deeper");
  command("FINDIDPATH$F-deep");
  command("FINDIDPATH$F-deeper");
  ASSERT_TRUE(drained());
  ASSERT_EQ(socket->sent.size(), 2u);
  EXPECT_EQ(found(socket->sent[0]), std::make_pair(std::string("0"), chain.string() + "/"));
  EXPECT_EQ(found(socket->sent[1]), std::make_pair(std::string("1"), std::string()));
  std::string log = hvtest::initLogText();
  EXPECT_NE(log.find("FINDIDPATH$ search left what lies deeper than " +
                     std::to_string(HVCommandChannel::kFindIdDepthLimit) + " levels"),
            std::string::npos);
  EXPECT_EQ(log.find("FINDIDPATH$ search stopped after"), std::string::npos);

  // More names than the walk reads in "a", walked before "z" holds the id.
  fs::remove_all(data / "d");
  fs::create_directories(data / "a");
  fs::create_directories(data / "z/F-late");
  for (size_t i = 0; i < HVCommandChannel::kFindIdEntryLimit; ++i) {
    const std::string name = (data / "a" / std::to_string(i)).string();
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  socket->sent.clear();
  command("FINDIDPATH$F-late");
  ASSERT_TRUE(drained());
  ASSERT_EQ(socket->sent.size(), 1u);
  EXPECT_EQ(found(socket->sent[0]), std::make_pair(std::string("1"), std::string()));
  log = hvtest::initLogText();
  EXPECT_NE(
      log.find("FINDIDPATH$ search stopped after " + std::to_string(HVCommandChannel::kFindIdEntryLimit) + " entries"),
      std::string::npos);
}

// LOGURL$ to a service that takes the connection in and never answers: the command returns
// at once, the next one is answered, and the request is still under way meanwhile.
TEST_F(WaitingCommandsTest, LogUrlToAServiceThatNeverAnswersLeavesTheChannelAnswering) {
  SilentPeer service;
  HVCommandChannel::Host host;
  host.closeBrowserWithExitCode = [this](int32_t code) { exitCodes.push_back(code); };
  host.baseUrl = [&] { return service.url() + "/Mac/GetConfiguration.aspx"; };
  channel.setHost(host);
  // Far longer than the test takes: the request must still be waiting when it is looked at.
  HVServiceInterface::sharedInstance().setRequestTimeout(hvtest::kHangGuardSeconds / 4);
  command("LOGURL$" + service.url() + "/Mac/AppLog?a=1");
  command("HELO");
  ASSERT_EQ(socket->sent.size(), 1u);
  EXPECT_EQ(socket->sent[0].rfind("{\"command\":\"HELO\"", 0), 0u) << socket->sent[0];
  int connection = -1;
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return (connection = service.takeConnection()) >= 0; },
                                           hvtest::kHangGuardSeconds));
  EXPECT_TRUE(SilentPeer::stillOpen(connection)) << "the request had ended before the next command was answered";
  EXPECT_TRUE(exitCodes.empty());
}

// A flood of LOGURL$ to a service that never answers: no more than the bound are under way
// at once, the rest are refused and logged; once they have ended, new ones are sent again.
TEST_F(WaitingCommandsTest, LogUrlRequestsUnderWayAreBounded) {
  auto service = std::make_unique<SilentPeer>();
  HVCommandChannel::Host host;
  host.closeBrowserWithExitCode = [this](int32_t code) { exitCodes.push_back(code); };
  const std::string serviceUrl = service->url();
  host.baseUrl = [serviceUrl] { return serviceUrl + "/Mac/GetConfiguration.aspx"; };
  channel.setHost(host);
  HVServiceInterface::sharedInstance().setRequestTimeout(hvtest::kHangGuardSeconds / 4);
  const int bound = HVCommandChannel::kMaxLogUrlsUnderWay;
  for (int i = 0; i <= bound; ++i) command("LOGURL$" + serviceUrl + "/Mac/AppLog?n=" + std::to_string(i));
  EXPECT_EQ(channel.logUrlsUnderWay(), bound);
  EXPECT_NE(hvtest::initLogText().find("LOGURL$ refused: " + std::to_string(bound) + " requests already under way"),
            std::string::npos);
  ASSERT_TRUE(hv::RunLoop::main().runUntil(
      [&] {
        while (service->takeConnection() >= 0) {
        }
        return service->taken() == static_cast<size_t>(bound);
      },
      hvtest::kHangGuardSeconds));

  // The service goes: the requests (and their retries) end, and the count with them.
  service.reset();
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return channel.logUrlsUnderWay() == 0; }, hvtest::kHangGuardSeconds));
  host.baseUrl = [this] { return fake->baseUrl() + "/Mac/GetConfiguration.aspx"; };
  channel.setHost(host);
  command("LOGURL$" + fake->baseUrl() + "/Mac/AppLog?which=after");
  EXPECT_EQ(channel.logUrlsUnderWay(), 1);
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return channel.logUrlsUnderWay() == 0; }, hvtest::kHangGuardSeconds));
  ASSERT_FALSE(fake->requestsTo("/Mac/AppLog").empty());
  for (const hvtest::ServiceRequest& request : fake->requestsTo("/Mac/AppLog"))
    EXPECT_EQ(request.param("which"), "after");
}

// Only the configured service's origin: the same host on another port or scheme is refused,
// and the refusal logged.
TEST_F(WaitingCommandsTest, LogUrlGoesOnlyToTheServicesOrigin) {
  SilentPeer otherPort;
  struct Case {
    const char* name;
    std::string base;
    std::string origin;
  } cases[] = {{"another port of its host", otherPort.url(), otherPort.url()},
               {"its port over another scheme", fake->plainBaseUrl(), fake->plainBaseUrl()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    command("LOGURL$" + c.base + "/Mac/AppLog?which=refused");
    EXPECT_NE(hvtest::initLogText().find("LOGURL$ refused: " + c.origin + " is not the configured service's origin"),
              std::string::npos);
  }
  EXPECT_LT(otherPort.takeConnection(), 0);
  // Nor an address longer than any the service takes, even to its own origin.
  command("LOGURL$" + fake->baseUrl() +
          "/Mac/AppLog?which=long&padding=" + std::string(HVCommandChannel::kMaxLogUrlLength, 'a'));
  EXPECT_NE(hvtest::initLogText().find("LOGURL$ refused: "), std::string::npos);
  EXPECT_NE(hvtest::initLogText().find("more than the 65536 a request address may take"), std::string::npos);
  // The service's own origin is served; nothing else reached it.
  command("LOGURL$" + fake->baseUrl() + "/Mac/AppLog?which=served");
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return !fake->requestsTo("/Mac/AppLog").empty(); },
                                           hvtest::kHangGuardSeconds));
  for (const hvtest::ServiceRequest& request : fake->requestsTo("/Mac/AppLog"))
    EXPECT_EQ(request.param("which"), "served");
  EXPECT_LT(otherPort.takeConnection(), 0);
}

}  // namespace
}  // namespace channeltest
