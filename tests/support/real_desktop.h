// The tests on the real desktop (Xvfb, the built program bundle, a file system that takes
// its launch attribute) fail when they cannot run: a run without them is no pass. The
// person running the tests may ask to skip them instead, with HV_SKIP_REAL_DESKTOP=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace hvtest {

inline bool realDesktopSkipAsked() {
  const char* asked = std::getenv("HV_SKIP_REAL_DESKTOP");
  return asked && std::strcmp(asked, "1") == 0;
}

}  // namespace hvtest

// Ends the test (or its SetUp) that cannot run on the real desktop: a failure, or a skip
// when asked for one. `reason` is streamed.
#define HV_REAL_DESKTOP_UNAVAILABLE(reason)                                                             \
  do {                                                                                                  \
    if (hvtest::realDesktopSkipAsked()) GTEST_SKIP() << reason << " (skipped: HV_SKIP_REAL_DESKTOP=1)"; \
    GTEST_FAIL() << reason << " (HV_SKIP_REAL_DESKTOP=1 skips the real-desktop tests)";                 \
  } while (0)
