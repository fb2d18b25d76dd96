// Lines a peer can cause at its own rate: the first few of a minute, then a count, on the
// virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/HVLogSummary.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "support/wait_bounds.h"

namespace {

// Lines written, from whichever thread writes them (a count may come from the minute's timer).
class Lines {
 public:
  HVLogSummary::Writer writer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LogSummaryTest, TheFirstFewOfEachMinuteGoOutAndTheRestAreCounted) {
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  Lines written;
  {
    HVLogSummary summary("Peers refused", written.writer());
    struct Step {
      const char* name;
      double advance;
      int occurrences;
      int admitted;
      std::vector<std::string> writtenAfter;
    } steps[] = {
        {"a flood", 0, 5000, HVLogSummary::kLinesPerMinute, {}},
        {"the same minute", 30, 10, 0, {}},
        // The count goes out at the minute's end, or with this line if it comes first.
        {"the next minute", 30, 1, 1, {"Peers refused: 5005 more in 30 s"}},
        {"a quiet minute", 200, 3, 3, {"Peers refused: 5005 more in 30 s"}},
        {"over the few again", 0, 4, 2, {"Peers refused: 5005 more in 30 s"}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      clock->advance(step.advance);
      int admitted = 0;
      for (int i = 0; i < step.occurrences; ++i) admitted += summary.admit() ? 1 : 0;
      EXPECT_EQ(admitted, step.admitted);
      hvtest::pollUntil([&] { return written.get() == step.writtenAfter; });
      EXPECT_EQ(written.get(), step.writtenAfter);
    }
    EXPECT_EQ(summary.leftOut(), 2u);
  }
  // The count still open goes out when the summary ends.
  EXPECT_EQ(written.get().back(), "Peers refused: 2 more in 0 s");
  EXPECT_EQ(written.get().size(), 2u);
}

// No line comes after a flood: its count goes out when its minute ends all the same.
TEST(LogSummaryTest, TheCountGoesOutAtTheMinutesEndWithoutAnotherLine) {
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  Lines written;
  HVLogSummary summary("Peers refused", written.writer());
  const double start = clock->monotonic();
  for (int i = 0; i < 100; ++i) (void)summary.admit();
  clock->advance(20);
  (void)summary.admit();
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return !written.get().empty(); }, 3600));
  EXPECT_EQ(written.get(), std::vector<std::string>{"Peers refused: 96 more in 20 s"});
  EXPECT_GE(clock->monotonic() - start, HVLogSummary::kMinute);
  EXPECT_EQ(summary.leftOut(), 0u);
}

// A summary that lives until exit (a server's) writes its open count as the process exits.
TEST(LogSummaryDeathTest, TheCountStillOpenGoesOutAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* summary = new HVLogSummary(
            "Peers refused", [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        for (int i = 0; i < 12; ++i) (void)summary->admit();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Peers refused: 7 more in 0 s");
}

}  // namespace
