// Starts of the real program that wait for its page. A start checks the internet with a bound
// of its own (5 s): on a busy enough machine the check runs out, and that start finds itself
// offline ("No Internet"), never loads its page and is no run of the test's. Such a start is
// ended, what it left is let end too, and the program starts again, a few times at most.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace hvtest {

// How many times `line` stands in `text`.
size_t occurrences(const std::string& text, const std::string& line);
// How many pages the program's logs say it began to load.
size_t pagesLoaded(const std::string& logs);
// How many starts the program's logs say found themselves offline.
size_t offlineStarts(const std::string& logs);
// How many starts the program's logs say began no lockdown: their monitor did not say within
// the program's own bound that it watches them.
size_t startsWithoutTheirMonitor(const std::string& logs);

struct ProgramStarts {
  // One start of the program.
  std::function<std::unique_ptr<ChildProcess>()> startOnce;
  // All that the program's logs hold now, as one text.
  std::function<std::string()> logs;
  // Whether what an ended offline start left (its monitor) has gone; unset: nothing to wait for.
  std::function<bool()> settled;
  // A failure's message; unset: the logs.
  std::function<std::string()> diagnostics;
  // A start whose monitor did not come in time (on a busy machine) is ended and started again
  // too, for a test of what comes after the lockdown begins.
  bool againWithoutItsMonitor = false;
};

// Starts until a start gets as far as `reached` says, asked with the count of pages loaded
// before that start. That start's process; nullptr when none got there, with the failure added
// to the test (and the diagnostics).
std::unique_ptr<ChildProcess> startPastTheInternetCheck(const ProgramStarts& starts,
                                                        const std::function<bool(size_t pagesBefore)>& reached);
// Starts until a start began to load its page.
std::unique_ptr<ChildProcess> startToItsPage(const ProgramStarts& starts);

}  // namespace hvtest
