/*
 * Keeps one process-wide list of call names behind a mutex; each method locks it, so calls() hands
 * back a copy that later records do not change.
 */
#include "support/call_recorder.h"

#include <algorithm>

HVCallRecorder& HVCallRecorder::shared() {
  // Allocated and never deleted, so the recorder stays usable during static destruction at exit.
  static auto* recorder = new HVCallRecorder;
  return *recorder;
}

void HVCallRecorder::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> HVCallRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool HVCallRecorder::contains(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void HVCallRecorder::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
