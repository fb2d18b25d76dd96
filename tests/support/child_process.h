// A program started by a test with argument and environment vectors; it is always ended
// and reaped, also when the test fails half-way.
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

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace hvtest
