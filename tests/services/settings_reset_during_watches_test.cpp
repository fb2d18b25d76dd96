// A page's SetConfiguration builds a new settings store while process watches and the
// killbot read the store on other threads: a reader keeps the store it took until it is
// done, and never sees one being freed (run under ASan and ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hv/run_loop.h"
#include "lockdown/NBProcessInfo.h"
#include "services/HVPageIdentity.h"
#include "services/HVProcessWatchServices.h"
#include "services_fixture.h"
#include "support/wait_bounds.h"

namespace servicestest {
namespace {

using SettingsResetDuringWatches = ServicesFixture;

TEST_F(SettingsResetDuringWatches, ReadersKeepTheStoreTheyTook) {
  const std::string self = std::to_string(::getpid());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // What the process watches' checks and the killbot's pass read, on threads of their own.
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&, i] {
      while (!stop) {
        if (i == 0)
          (void)HVProcessWatchServices::checkForRunningProcess(self, "services_tests");
        else if (i == 1)
          (void)NBProcessInfo::sharedProcessInfo().allProcesses();
        else
          (void)NBProcess::appNameFor("services_tests");
        ++reads;
      }
    });
  HVPageIdentity identity;
  constexpr int kResets = 40;
  for (int reset = 0; reset < kResets; ++reset) {
    bool inPlace = false;
    identity.setConfiguration("PRG" + std::to_string(reset), "", [&] { inPlace = true; });
    ASSERT_TRUE(inPlace) << "a store without a configuration service is in place at once";
    // Each new store meets reads of its own before the next one replaces it.
    const int before = reads;
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return reads > before + 2; }, hvtest::kHangGuardSeconds));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(reads, 2 * kResets);
}

}  // namespace
}  // namespace servicestest
