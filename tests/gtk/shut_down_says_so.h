// An application delegate that says on standard error when the run's shut-down runs: a
// death test's child shows that its run ended through the shut-down, not some other way.
#pragma once

#include <cstdio>

#include "hv/application.h"

namespace hvtest {

class ShutDownSaysSo final : public hv::ApplicationDelegate {
 public:
  static constexpr const char* kSaid = "the shut-down ran";
  void applicationWillTerminate() override {
    std::fprintf(stderr, "%s\n", kSaid);
    std::fflush(stderr);
  }
};

}  // namespace hvtest
