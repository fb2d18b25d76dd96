// A process-wide, ordered record of what the tests' doubles were asked
// ("HVProcessManager.stopProcessManager", ...), so that tests can check the order in which
// the core drives them. The program's own sequences keep the steps they ran (their calls());
// a test adds them as sources, and their new steps join the record, prefixed, before each
// later entry. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class HVCallRecorder {
 public:
  static HVCallRecorder& shared();
  void record(std::string call);
  std::vector<std::string> calls() const;
  bool contains(const std::string& call) const;
  // Forgets the calls and the sources.
  void clear();
  // Steps a program object keeps, oldest first; they join the record as `prefix` + step.
  void addSource(std::string prefix, std::function<std::vector<std::string>()> steps);

 private:
  struct Source {
    std::string prefix;
    std::function<std::vector<std::string>()> steps;
    size_t taken = 0;
  };
  void takeFromSources() const;

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<Source> sources_;
};
