#include "core/HVLogSummary.h"

#include <fmt/format.h>

#include <utility>

#include "hv/clock.h"

HVLogSummary::HVLogSummary(std::string what, Writer write) : what_(std::move(what)), write_(std::move(write)) {}

HVLogSummary::~HVLogSummary() { writeCount(); }

HVLogSummary& HVLogSummary::operator=(HVLogSummary&& other) noexcept {
  if (this == &other) return *this;
  writeCount();
  what_ = std::move(other.what_);
  write_ = std::move(other.write_);
  state_ = std::move(other.state_);
  return *this;
}

std::string HVLogSummary::takeCount(State& state) const {
  if (state.leftOut == 0) return {};
  std::string line =
      fmt::format("{}: {} more in {:.0f} s", what_, state.leftOut, state.lastLeftOut - state.minuteStart);
  state.leftOut = 0;
  return line;
}

void HVLogSummary::writeCount() {
  if (!state_ || !write_) return;
  std::string line;
  {
    std::lock_guard lock(state_->mutex);
    line = takeCount(*state_);
  }
  if (!line.empty()) write_(line);
}

bool HVLogSummary::admit() {
  const double now = hv::Clock::shared().monotonic();
  std::string count;
  bool admitted;
  {
    std::lock_guard lock(state_->mutex);
    State& state = *state_;
    // A clock set back (another clock put in) starts a minute too.
    if (!state.started || now < state.minuteStart || now - state.minuteStart >= kMinute) {
      count = takeCount(state);
      state.started = true;
      state.minuteStart = now;
      state.admitted = 0;
    }
    admitted = state.admitted < kLinesPerMinute;
    if (admitted) {
      ++state.admitted;
    } else {
      ++state.leftOut;
      state.lastLeftOut = now;
    }
  }
  // Written outside the lock: the writer may log through code that asks again.
  if (!count.empty() && write_) write_(count);
  return admitted;
}

uint64_t HVLogSummary::leftOut() const {
  std::lock_guard lock(state_->mutex);
  return state_->leftOut;
}
