// Log lines against buffered fprintf of the same lines: the direct file (default mode) and
// rolling mode (rolling file and system log). Alternating rounds after a warm-up; prints
// the min / median / max ratio of each mode.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alternating.h"
#include "core/MLog.h"
#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/paths.h"

namespace {

constexpr int kLines = 20000;
constexpr int kRounds = 7;

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// What a program would do with stdio: a dated line, buffered.
double fprintfRound(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &tm);
    std::fprintf(f, "%s - %d %s:%d %s %d\n", date, 7, "bench_log_lines.cpp", __LINE__, "a log line of the start-up", i);
  }
  std::fclose(f);
  return seconds(start);
}

double logRound() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) HVLOG_INFO("a log line of the start-up {}", i);
  // The lines still waiting in memory count too, as fclose counts for fprintf.
  hv::LogWriteBuffer::flushAll();
  return seconds(start);
}

struct Row {
  const char* mode;
  std::vector<double> ratios;
};

void measure(Row& row, const std::string& baselineFile) {
  (void)fprintfRound(baselineFile);  // warm-up
  (void)logRound();
  for (int r = 0; r < kRounds; ++r) {
    // Alternate the order so that neither side always runs on a warmer cache.
    double base = 0, ours = 0;
    inAlternatingOrder(
        r, [&] { base = fprintfRound(baselineFile); }, [&] { ours = logRound(); });
    row.ratios.push_back(ours / base);
  }
  std::sort(row.ratios.begin(), row.ratios.end());
}

}  // namespace

int main() {
  char folder[] = "/tmp/hv-bench-logs-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("HOME", folder, 1);
  const std::string logs = hv::Paths::logs();
  (void)hv::files::createDirectory(logs, 0755, true);
  const std::string baseline = logs + "/baseline.log";

  Row direct{"default (direct file)", {}};
  const std::string directFile = logs + "/Halvane.log";
  (void)hv::files::appendToFile(directFile, "", 0644);
  MLog::setLogFilePath(directFile);
  measure(direct, baseline);

  Row rolling{"rolling (files + system log)", {}};
  MLog::setLogFilePath(std::nullopt);
  MLog::init(0, 0, 0, false);
  MLog::setMultipleLogFiles();
  MLog::setLogMinLevel(MLogLevelVerbose);
  measure(rolling, baseline);

  std::printf("%-30s %8s %8s %8s   (%d lines a round, %d rounds, %ld cores)\n", "log lines / fprintf", "min", "median",
              "max", kLines, kRounds, sysconf(_SC_NPROCESSORS_ONLN));
  for (const Row* row : {&direct, &rolling})
    std::printf("%-30s %8.2f %8.2f %8.2f\n", row->mode, row->ratios.front(), row->ratios[row->ratios.size() / 2],
                row->ratios.back());
  // The lines bench/run-all gathers into its table.
  std::printf("SUMMARY|log lines, default mode / fprintf|%.2f|%.2f|%.2f|<= 1.5\n", direct.ratios.front(),
              direct.ratios[direct.ratios.size() / 2], direct.ratios.back());
  std::printf("SUMMARY|log lines, rolling mode / fprintf|%.2f|%.2f|%.2f|<= 3\n", rolling.ratios.front(),
              rolling.ratios[rolling.ratios.size() / 2], rolling.ratios.back());
  MLog::resetForTesting();
  std::filesystem::remove_all(folder);
  return 0;
}
