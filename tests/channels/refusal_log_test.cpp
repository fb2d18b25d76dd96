// Peers the channels refuse cannot make the program log at their rate: the first few
// refusals of a minute are logged one by one, the rest as a count, on the virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "channels/channels_fixture.h"
#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "support/init_log.h"
#include "support/wait_bounds.h"

namespace channeltest {
namespace {

size_t occurrences(const std::string& text, const std::string& of) {
  size_t n = 0;
  for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + of.size())) ++n;
  return n;
}

class RefusalLogTest : public ChannelsFixture {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::optional<hv::ScopedClock> scopedClock;

  void SetUp() override {
    ChannelsFixture::SetUp();
    scopedClock.emplace(clock);
    MLog::resetForTesting();
    MLog::setInitialLogPath();
  }
  void TearDown() override {
    MLog::resetForTesting();
    scopedClock.reset();
    ChannelsFixture::TearDown();
  }
};

TEST_F(RefusalLogTest, AFloodOfRefusedPeersLogsTheFirstFewThenACount) {
  HVCommandChannel& channel = HVPageSession::current().channel;
  HVHeartbeatListenerPeer& listener = HVPageSession::current().listener;
  const HVLocalPeer stranger{"127.0.0.1", 40000, "127.0.0.1", 8433};
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string line;
    std::string count;
    bool takenIn = false;  // on the main loop, after a check on the pool
  } cases[] = {
      {"upgrades before any launch", [&] { (void)channel.shouldAcceptRequest("GET /", stranger); },
       "WebSocket request refused: no application", "WebSocket requests refused: "},
      {"upgrades from another process",
       [&] {
         channel.setLaunchedApplication(hv::RunningApplication{"ExtApp", "test.ext", ::getpid()}, "ExtApp");
         (void)channel.shouldAcceptRequest("GET /", std::nullopt);
       },
       "is not the launched application", "WebSocket requests refused: "},
      {"posts to the listener", [&] { listener.setIsAcrobatApplicationConnected(stranger); },
       "not the launched application, does not count", "Posts from other processes: ", true},
  };
  constexpr int kFlood = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetChannels();
    MLog::clearLogFile();
    for (int i = 0; i < kFlood; ++i) c.refuse();
    // The listener's posts are checked on the pool and taken in on the main loop: every one
    // is in once the summary has counted all but the first few.
    const uint64_t leftOut = kFlood - HVLogSummary::kLinesPerMinute;
    ASSERT_TRUE(hv::RunLoop::main().runUntil(
        [&] { return !c.takenIn || listener.refusedPostsLog().leftOut() == leftOut; }, hvtest::kHangGuardSeconds));
    EXPECT_EQ(occurrences(hvtest::initLogText(), c.line), static_cast<size_t>(HVLogSummary::kLinesPerMinute));
    // A minute on, the count of those left out is written (at the minute's end, or with the
    // next refusal), and that refusal is logged again.
    clock->advance(HVLogSummary::kMinute);
    c.refuse();
    const std::string countLine = c.count + std::to_string(leftOut) + " more";
    hv::RunLoop::main().runUntil(
        [&] {
          const std::string log = hvtest::initLogText();
          return log.find(countLine) != std::string::npos &&
                 occurrences(log, c.line) > static_cast<size_t>(HVLogSummary::kLinesPerMinute);
        },
        hvtest::kHangGuardSeconds);
    const std::string log = hvtest::initLogText();
    EXPECT_NE(log.find(countLine), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(occurrences(log, c.line), static_cast<size_t>(HVLogSummary::kLinesPerMinute) + 1);
  }
}

}  // namespace
}  // namespace channeltest
