// Lines a peer can cause at its own rate: the first few of a minute, then a count, on the
// virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/HVLogSummary.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/temp_home.h"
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
      ::testing::ExitedWithCode(0), "Peers refused: 7 more in [0-9]+ s");
}

// The same through the program's own log, in a program that returns from main: the count is
// written after the exiting thread's own data is gone, and still reaches each of the log's
// files, with nothing reported by the address checks.
TEST(LogSummaryExitTest, TheCountStillOpenReachesTheLogWhenTheProgramEnds) {
  namespace fs = std::filesystem;
  struct Case {
    const char* mode;
    std::multiset<std::string> logsWithTheCount;  // a file of the logs folder, or a folder of rolling files
  } cases[] = {
      {"initial", {"ORN HV Init.log"}},
      {"rolling", {"system.log", "log-summary-exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    hvtest::TempHome home;
    const fs::path reports = home / "address-checks";
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string checks =
        "ASAN_OPTIONS=" + (inherited ? std::string(inherited) + ":" : std::string()) + "log_path=" + reports.string();
    auto program =
        hvtest::ChildProcess::start(std::string(HV_BUILD_DIR) + "/tests/log-summary-exit", {c.mode}, {checks});
    ASSERT_TRUE(program);
    EXPECT_EQ(program->waitForExit(hvtest::kHangGuardSeconds), 0);
    // Each log holds the count once.
    std::multiset<std::string> withTheCount;
    const fs::path logs = home / "Library/Logs";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(logs)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = hvtest::readWholeFile(entry.path());
      // The seconds are what a busy machine makes of them.
      const std::string count = "Peers refused: 7 more in ";
      for (size_t at = text.find(count); at != std::string::npos; at = text.find(count, at + 1))
        withTheCount.insert(fs::relative(entry.path(), logs).begin()->string());
    }
    EXPECT_EQ(withTheCount, c.logsWithTheCount);
    for (const fs::directory_entry& entry : fs::directory_iterator(home.path()))
      EXPECT_NE(entry.path().filename().string().rfind("address-checks", 0), 0u) << hvtest::readWholeFile(entry.path());
  }
}

}  // namespace
