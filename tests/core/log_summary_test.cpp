// Lines a peer can cause at its own rate: the first few of a minute, then a count, on the
// virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/HVLogSummary.h"
#include "hv/clock.h"

namespace {

TEST(LogSummaryTest, TheFirstFewOfEachMinuteGoOutAndTheRestAreCounted) {
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  std::vector<std::string> written;
  {
    HVLogSummary summary("Peers refused", [&](const std::string& line) { written.push_back(line); });
    struct Step {
      const char* name;
      double advance;
      int occurrences;
      int admitted;
      std::vector<std::string> writtenAfter;
    } steps[] = {
        {"a flood", 0, 5000, HVLogSummary::kLinesPerMinute, {}},
        {"the same minute", 30, 10, 0, {}},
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
      EXPECT_EQ(written, step.writtenAfter);
    }
    EXPECT_EQ(summary.leftOut(), 2u);
  }
  // The count still open goes out when the summary ends.
  EXPECT_EQ(written.back(), "Peers refused: 2 more in 0 s");
  EXPECT_EQ(written.size(), 2u);
}

}  // namespace
