// Why the run ended: the first code set in a run is written as decimal text to the
// exit-code file that the settings name. The process itself always ends with status 0.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class ExitCode {
 public:
  // The shared instance, created on first use.
  static ExitCode& init();
  // Replaces the shared instance (tests); nullptr makes a fresh one on next use.
  static void setShared(std::unique_ptr<ExitCode> exitCode);

  ExitCode() = default;
  ExitCode(const ExitCode&) = delete;
  ExitCode& operator=(const ExitCode&) = delete;

  // Writes the code unless one was written before in this run. Without an exit-code
  // path in the settings nothing is written and a later call may still write.
  void setExitCode(int32_t code);
  bool exitCodeReturned() const;

 private:
  mutable std::mutex mutex_;
  bool exitCodeReturned_ = false;
};
