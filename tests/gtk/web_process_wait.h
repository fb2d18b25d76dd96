// How long the real-engine tests wait for a web page: a web process starts within this many
// real seconds on a loaded machine. A hang guard, not an expectation.
#pragma once

#include "support/wait_bounds.h"

inline constexpr double kWebProcessStartWait = hvtest::kHangGuardSeconds;
