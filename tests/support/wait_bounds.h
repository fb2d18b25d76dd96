// The bound of a test's wait for an event. It only ends a wait that would otherwise hang: a
// sanitizer build on a loaded two-core machine can take many seconds to reach an event, so the
// bound is minutes and no test's verdict depends on how fast the machine is. It stays below the
// hang guard's step (support/hang_guard.h), which then names the test that hung.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hvtest {

inline constexpr double kHangGuardSeconds = 240;

// Checks `done` every `every` (a millisecond), on the real clock and without running any loop,
// until it holds or `seconds` pass; whether it held.
inline bool pollUntil(const std::function<bool()>& done, double seconds = kHangGuardSeconds,
                      std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace hvtest
