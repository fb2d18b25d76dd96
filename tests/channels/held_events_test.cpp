// What reaches the command channel while its file work runs: commands, the socket's close
// and its failure wait in the order they came, and what waits is bounded. In process, with
// the main loop run by the test: nothing held goes on before the loop hears the work's end.
#include <gtest/gtest.h>

#include <filesystem>

#include "channels/channels_fixture.h"
#include "hv/run_loop.h"
#include "services/HVApplicationBackups.h"
#include "support/wait_bounds.h"

namespace channeltest {
namespace {

namespace fs = std::filesystem;

class HeldEventsTest : public ChannelsFixture {
 protected:
  HVCommandChannel& channel = HVPageSession::current().channel;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  std::string smallFile;

  void SetUp() override {
    ChannelsFixture::SetUp();
    smallFile = HVCommandChannel::workingFolder() + "/small.txt";
    servicetest::writeText(smallFile, "answer");  // 6 bytes
  }
  void open() {
    socket = std::make_shared<RecordingSocket>();
    channel.webSocketDidOpen(socket);
  }
  void command(const std::string& text) { channel.didReceiveMessage(socket, text); }
  bool drained() {
    return hv::RunLoop::main().runUntil([&] { return !channel.isHoldingEvents(); }, hvtest::kHangGuardSeconds);
  }
};

// A close or an error after PATHWAYURL$ behind a backup: the hand-over comes first, so the
// run goes on; without it, the channel's loss ends the run once the backup is written.
TEST_F(HeldEventsTest, ACloseOrAnErrorWaitsForTheCommandsBeforeIt) {
  struct Case {
    const char* name;
    bool handOver;
    bool failure;
    std::vector<int32_t> exits;
  } cases[] = {{"close after the hand-over", true, false, {}},
               {"error after the hand-over", true, true, {}},
               {"close", false, false, {73}},
               {"error", false, true, {72}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetChannels();
    exitCodes.clear();
    fs::remove_all(HVApplicationBackups::getBackupRootPath("df"));
    open();
    command("BAK::df::p::" + smallFile);
    if (c.handOver) command("PATHWAYURL$https://exam.test/next");
    if (c.failure)
      channel.webSocketDidFailWithError(socket, "Connection reset by peer");
    else
      channel.webSocketDidClose(socket);
    EXPECT_TRUE(exitCodes.empty()) << "acted before the commands it followed";
    ASSERT_TRUE(drained());
    EXPECT_TRUE(fs::exists(HVApplicationBackups::getBackupRootPath("df") + "small.txt.zip"));
    EXPECT_EQ(exitCodes, c.exits);
    EXPECT_EQ(channel.navigationHandOver(), c.handOver);
    EXPECT_EQ(socket->sent, c.handOver ? std::vector<std::string>{"{\"command\":\"PATHWAYURLRECEIVED\"}"}
                                       : std::vector<std::string>{});
    EXPECT_FALSE(channel.hasOpenSocket());
  }
}

// Commands beyond what may wait behind file work refuse the peer as a message too big does:
// its socket is closed with 1009 once, what it sends after is dropped, and what was held
// runs in order once the work is done.
TEST_F(HeldEventsTest, WhatWaitsBehindFileWorkIsBounded) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
  } cases[] = {{"commands of 1 MB", "LOG$" + std::string(1 << 20, 'L'), 64},
               {"many small commands", "LOG$ line", 3 * HVCommandChannel::kHeldCommandsLimit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetChannels();
    exitCodes.clear();
    open();
    command("BAK::df::p::" + smallFile);
    command("HELO");
    size_t mostHeld = 0, mostBytes = 0;
    for (size_t i = 0; i < c.count; ++i) {
      command(c.text);
      mostHeld = std::max(mostHeld, channel.heldCommandCount());
      mostBytes = std::max(mostBytes, channel.heldCommandBytes());
    }
    EXPECT_LE(mostHeld, HVCommandChannel::kHeldCommandsLimit);
    EXPECT_LE(mostBytes, HVCommandChannel::kHeldBytesLimit);
    EXPECT_EQ(socket->closedWith, std::vector<uint16_t>{1009});
    EXPECT_TRUE(exitCodes.empty());
    // The socket's close then takes its turn after what was held.
    channel.webSocketDidClose(socket);
    ASSERT_TRUE(drained());
    EXPECT_EQ(channel.heldCommandCount(), 0u);
    EXPECT_EQ(channel.heldCommandBytes(), 0u);
    ASSERT_EQ(socket->sent.size(), 1u);
    EXPECT_EQ(socket->sent[0].rfind("{\"command\":\"HELO\"", 0), 0u) << socket->sent[0];
    EXPECT_EQ(exitCodes, std::vector<int32_t>{73});
  }
}

}  // namespace
}  // namespace channeltest
