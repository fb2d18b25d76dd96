// A process-wide, ordered record of what the tests' doubles were asked
// ("HVProcessManager.stopProcessManager", ...), so that tests can check the order in which
// the core drives them. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class HVCallRecorder {
 public:
  static HVCallRecorder& shared();
  void record(std::string call);
  std::vector<std::string> calls() const;
  bool contains(const std::string& call) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Records one call on the shared recorder.
inline void recordCall(std::string call) { HVCallRecorder::shared().record(std::move(call)); }
