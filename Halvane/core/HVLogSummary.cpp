#include "core/HVLogSummary.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hv/clock.h"
#include "hv/dispatch.h"

struct HVLogSummary::State {
  State(std::string what, Writer write) : what(std::move(what)), write(std::move(write)) {}

  // The count line of what was left out, taken; "" when nothing was. Under the mutex.
  std::string takeCount() {
    if (leftOut == 0) return {};
    std::string line = fmt::format("{}: {} more in {:.0f} s", what, leftOut, lastLeftOut - minuteStart);
    leftOut = 0;
    return line;
  }

  const std::string what;
  const Writer write;
  std::mutex mutex;
  bool started = false;
  double minuteStart = 0;
  double lastLeftOut = 0;
  int admitted = 0;
  uint64_t leftOut = 0;
  bool keptForExit = false;
};

HVLogSummary::HVLogSummary(std::string what, Writer write)
    : state_(std::make_shared<State>(std::move(what), std::move(write))) {}

HVLogSummary::~HVLogSummary() {
  if (state_) writeCount(*state_);
}

HVLogSummary& HVLogSummary::operator=(HVLogSummary&& other) noexcept {
  if (this == &other) return *this;
  if (state_) writeCount(*state_);
  state_ = std::move(other.state_);
  return *this;
}

void HVLogSummary::writeCount(State& state) {
  std::string line;
  {
    std::lock_guard lock(state.mutex);
    line = state.takeCount();
  }
  // Written outside the lock: the writer may log through code that asks again.
  if (!line.empty() && state.write) state.write(line);
}

bool HVLogSummary::admit() {
  const double now = hv::Clock::shared().monotonic();
  std::string count;
  bool admitted;
  bool firstLeftOut = false;
  bool keepForExit = false;
  double minuteStart;
  {
    std::lock_guard lock(state_->mutex);
    State& state = *state_;
    // A clock set back (another clock put in) starts a minute too.
    if (!state.started || now < state.minuteStart || now - state.minuteStart >= kMinute) {
      count = state.takeCount();
      state.started = true;
      state.minuteStart = now;
      state.admitted = 0;
    }
    admitted = state.admitted < kLinesPerMinute;
    if (admitted) {
      ++state.admitted;
    } else {
      firstLeftOut = state.leftOut++ == 0;
      state.lastLeftOut = now;
      keepForExit = !std::exchange(state.keptForExit, true);
    }
    minuteStart = state.minuteStart;
  }
  if (!count.empty() && state_->write) state_->write(count);
  if (firstLeftOut) countAtMinuteEnd(state_, minuteStart, minuteStart + kMinute - now);
  if (keepForExit) countAtExit(state_);
  return admitted;
}

uint64_t HVLogSummary::leftOut() const {
  std::lock_guard lock(state_->mutex);
  return state_->leftOut;
}

void HVLogSummary::countAtMinuteEnd(const std::shared_ptr<State>& state, double minuteStart, double seconds) {
  hv::DispatchQueue::global()->asyncAfter(seconds, [weak = std::weak_ptr<State>(state), minuteStart] {
    const std::shared_ptr<State> held = weak.lock();
    if (!held) return;  // the summary ended and wrote its count
    std::string line;
    {
      std::lock_guard lock(held->mutex);
      // A line of a later minute has written this one's count already.
      if (held->minuteStart == minuteStart) line = held->takeCount();
    }
    if (!line.empty() && held->write) held->write(line);
  });
}

void HVLogSummary::countAtExit(const std::shared_ptr<State>& state) {
  struct Kept {
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> states;
  };
  static auto* kept = new Kept;  // lives until exit: read by the exit handler
  static std::once_flag handler;
  {
    std::lock_guard lock(kept->mutex);
    std::erase_if(kept->states, [](const std::weak_ptr<State>& s) { return s.expired(); });
    kept->states.push_back(state);
  }
  // Registered once the first count starts, after the log it writes to: exit handlers run
  // newest first, so the count goes out before the log's last flush.
  std::call_once(handler, [] {
    std::atexit([] {
      std::vector<std::shared_ptr<State>> open;
      {
        std::lock_guard lock(kept->mutex);
        for (const std::weak_ptr<State>& weak : kept->states)
          if (std::shared_ptr<State> s = weak.lock()) open.push_back(std::move(s));
      }
      if (open.empty()) return;
      // Written from a thread of their own: the exiting thread's thread-local data (the log's
      // caches of the date, its line buffers) is destroyed before exit handlers run.
      try {
        std::thread([&open] {
          for (const std::shared_ptr<State>& s : open) writeCount(*s);
        }).join();
      } catch (const std::system_error&) {
        // No thread to be had: the counts stay out of the log rather than go through freed memory.
      }
    });
  });
}
