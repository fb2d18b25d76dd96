#include "support/call_recorder.h"

#include <algorithm>

HVCallRecorder& HVCallRecorder::shared() {
  static auto* recorder = new HVCallRecorder;
  return *recorder;
}

void HVCallRecorder::takeFromSources() const {
  for (Source& source : sources_) {
    const std::vector<std::string> steps = source.steps();
    for (size_t i = source.taken; i < steps.size(); ++i) calls_.push_back(source.prefix + steps[i]);
    source.taken = std::max(source.taken, steps.size());
  }
}

void HVCallRecorder::record(std::string call) {
  std::lock_guard lock(mutex_);
  takeFromSources();
  calls_.push_back(std::move(call));
}

std::vector<std::string> HVCallRecorder::calls() const {
  std::lock_guard lock(mutex_);
  takeFromSources();
  return calls_;
}

bool HVCallRecorder::contains(const std::string& call) const {
  std::lock_guard lock(mutex_);
  takeFromSources();
  return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void HVCallRecorder::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  sources_.clear();
}

void HVCallRecorder::addSource(std::string prefix, std::function<std::vector<std::string>()> steps) {
  std::lock_guard lock(mutex_);
  sources_.push_back({std::move(prefix), std::move(steps)});
}
