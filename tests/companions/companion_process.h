// Helpers for the companion programs' process tests: where the built programs are, children
// started and always ended, and waits on the real clock for what a real process does.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"
#include "support/child_process.h"

namespace hvtest {

// The built bundle (Halvane.app) and the stand-in browser bundle of the tests.
std::string builtBundle();
std::string standInBrowserExecutable();

// Runs the loop on the real clock until `done` (checked every few ms) or `seconds` pass.
bool waitUntil(const std::function<bool()>& done, double seconds);

std::string readText(const std::string& path);
bool contains(const std::string& path, const std::string& text);
// The lines of every log file in "~/Library/Logs/<folder>", joined.
std::string logsOf(const std::string& folder);
void writePlist(const std::string& path, const hv::Value& value);

// Processes of this user running `executablePath` (not ended) with this test's $HOME.
std::vector<pid_t> processesRunning(const std::string& executablePath);
// Ends them (SIGKILL), for programs a test started indirectly.
void killAll(const std::vector<pid_t>& pids);

}  // namespace hvtest
