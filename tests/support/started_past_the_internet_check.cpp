/*
 * Starts the program until one start reaches a point given by a predicate. It tries up to five
 * starts, retrying when a start logs that it is offline or, if asked, that it began without its
 * monitor. Each attempt counts log lines before starting, so only lines from that start count. An
 * offline start is terminated and awaited before the next attempt.
 */
#include "support/started_past_the_internet_check.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "support/hang_guard.h"
#include "support/wait_bounds.h"

namespace hvtest {
namespace {

constexpr int kStarts = 5;
// Another process's logs are read at each look: not every millisecond.
constexpr std::chrono::milliseconds kLookEvery{50};

}  // namespace

size_t occurrences(const std::string& text, const std::string& line) {
  size_t count = 0;
  // Counts overlapping matches, since the search resumes one past each hit: "aa" in "aaa" counts
  // 2.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

size_t pagesLoaded(const std::string& logs) { return occurrences(logs, "Loading url: '"); }

size_t offlineStarts(const std::string& logs) {
  return occurrences(logs, "No internet so offline page will be loaded");
}

size_t startsWithoutTheirMonitor(const std::string& logs) {
  return occurrences(logs, "The lockdown cannot begin: the monitor is not in place");
}

std::unique_ptr<ChildProcess> startPastTheInternetCheck(const ProgramStarts& starts,
                                                        const std::function<bool(size_t pagesBefore)>& reached) {
  // Falls back to the logs when no diagnostics function is given. It is called only when a failure
  // is reported.
  const auto diagnostics = [&] { return starts.diagnostics ? starts.diagnostics() : starts.logs(); };
  for (int attempt = 1; attempt <= kStarts; ++attempt) {
    // Logs accumulate across starts, so these counts are the baseline that lines from this start
    // must exceed.
    const std::string before = starts.logs();
    const size_t pages = pagesLoaded(before);
    const size_t offlineBefore = offlineStarts(before);
    const size_t withoutMonitorBefore = startsWithoutTheirMonitor(before);
    std::unique_ptr<ChildProcess> run = starts.startOnce();
    if (!run) {
      ADD_FAILURE() << "the program cannot be started";
      return nullptr;
    }
    bool offline = false;
    if (!pollUntil(
            [&] {
              const std::string logs = starts.logs();
              // Set inside the predicate so that, after polling, the code knows whether the wait
              // ended offline or at the target.
              offline = offlineStarts(logs) > offlineBefore ||
                        (starts.againWithoutItsMonitor && startsWithoutTheirMonitor(logs) > withoutMonitorBefore);
              return offline || reached(pages);
            },
            kHangGuardSeconds, kLookEvery)) {
      ADD_FAILURE() << "the start neither got there nor found itself offline\n" << diagnostics();
      return nullptr;
    }
    if (!offline) return run;
    // Its "No Internet" alert waits for a person on a real desktop: the start is ended.
    run->kill(SIGTERM);
    if (!run->waitForExit(kHangGuardSeconds)) {
      ADD_FAILURE() << "the offline start never ended\n" << diagnostics();
      return nullptr;
    }
    // Only when a settled predicate is given, the next start waits for what the ended start left
    // to finish.
    if (starts.settled && !pollUntil(starts.settled, kHangGuardSeconds, kLookEvery)) {
      ADD_FAILURE() << "what the offline start left never ended\n" << diagnostics();
      return nullptr;
    }
    const std::string what =
        "start " + std::to_string(attempt) + " found itself offline or without its monitor; starting again";
    std::fprintf(stderr, "%s\n", what.c_str());
    hv::test::madeProgress(what);
  }
  ADD_FAILURE() << "none of " << kStarts << " starts got past the internet check\n" << diagnostics();
  return nullptr;
}

std::unique_ptr<ChildProcess> startToItsPage(const ProgramStarts& starts) {
  // Reached means the logs show more "Loading url" lines than before this start.
  return startPastTheInternetCheck(starts,
                                   [&](size_t pagesBefore) { return pagesLoaded(starts.logs()) > pagesBefore; });
}

}  // namespace hvtest
