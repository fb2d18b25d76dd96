// A program started by a test with argument and environment vectors; it is always ended
// and reaped, also when the test fails half-way, and when the hang guard ends the test
// program (which runs no destructor): each runs in a process group of its own, which
// killAllRunning() ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hvtest {

class ChildProcess {
 public:
  // Starts `path` with `arguments` (after the program path) and the environment plus `extraEnv`
  // ("NAME=value" entries, each replacing an inherited value of its name).
  static std::unique_ptr<ChildProcess> start(const std::string& path, const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();  // a child still running is killed and reaped
  pid_t pid() const { return pid_; }
  // Its exit status (-signal when a signal ended it), nullopt when it still runs after `seconds`.
  std::optional<int> waitForExit(double seconds);
  void kill(int signalNumber);
  // Ends every child still running with what it started in its group, for a program that
  // ends at once.
  static void killAllRunning();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace hvtest
