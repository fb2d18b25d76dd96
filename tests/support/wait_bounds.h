// The bound of a test's wait for an event. It only ends a wait that would otherwise hang: a
// sanitizer build on a loaded two-core machine can take many seconds to reach an event, so the
// bound is minutes and no test's verdict depends on how fast the machine is. It stays below the
// hang guard's step (support/hang_guard.h), which then names the test that hung.
#pragma once

namespace hvtest {

inline constexpr double kHangGuardSeconds = 240;

}  // namespace hvtest
