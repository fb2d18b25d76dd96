// The watchers' tests: a page object that records what reaches its callbacks, the simulated
// devices, a virtual clock and an application object for key events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/HVPage.h"
#include "core/MLog.h"
#include "hv/application.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/sim/devices.h"
#include "hv/system_log.h"
#include "lockdown/DeviceDetection.h"
#include "lockdown/Hotkey.h"
#include "lockdown/KeyBoardMouseDetector.h"
#include "lockdown/MicrophoneVolumeDetector.h"
#include "support/temp_home.h"

namespace watcherstest {

// Page double that appends error and power payloads under a lock, since watchers may call from
// background queues. The other overrides do nothing, and the result id is fixed at "0".
class RecordingPage : public HVPage {
 public:
  std::string getResultID() const override { return "0"; }
  std::string exitDescriptionForCode(int32_t) override { return {}; }
  void makeRegisterExitCallbacks(const hv::Value&) override {}
  void setSessionProperties(const std::string&) override {}
  void makeRegisterErrorCallBack(const hv::Value& payload) override {
    std::lock_guard lock(mutex);
    errors.push_back(payload);
  }
  void makeRegisterPowerCallBack(const hv::Value& payload) override {
    std::lock_guard lock(mutex);
    power.push_back(payload);
  }
  std::mutex mutex;
  std::vector<hv::Value> errors;
  std::vector<hv::Value> power;
};

// The payload without its time, which is checked once on its own.
inline hv::Value withoutTime(hv::Value payload) {
  // A payload that is not a dictionary is returned unchanged.
  if (hv::Dictionary* d = payload.asDictionary()) d->remove("datetime");
  return payload;
}

// Each test gets a temporary home, a virtual clock, a fresh application and a RecordingPage as the
// current page.
class WatcherFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::unique_ptr<hv::ScopedClock> scopedClock;
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::unique_ptr<hv::Application> application;
  hv::sim::SimDevices& devices = hv::sim::SimDevices::shared();

  void SetUp() override {
    // The clock is installed first, so anything that reads the time during setup sees virtual
    // time.
    scopedClock = std::make_unique<hv::ScopedClock>(clock);
    hv::SimDesktop::shared().reset();
    hv::SystemLog::clearCaptured();
    MLog::resetForTesting();
    // The watchers are shared singletons that outlive a test, so they are reset both before and
    // after each one.
    resetWatchers();
    application = std::make_unique<hv::Application>();
    HVPage::setCurrent(page);
  }

  void TearDown() override {
    // TearDown reverses SetUp: the page goes first, the watchers are reset before the application
    // is destroyed, and the clock is removed last.
    HVPage::setCurrent(nullptr);
    resetWatchers();
    application.reset();
    hv::SimDesktop::shared().reset();
    MLog::resetForTesting();
    scopedClock.reset();
  }

  static void resetWatchers() {
    DeviceDetection::sharedInstance().resetForTesting();
    KeyBoardMouseDetector::sharedInstance().resetForTesting();
    MicrophoneVolumeDetector::sharedInstance().resetForTesting();
    Hotkey::sharedInstance().resetForTesting();
  }

  // Lets the simulated devices' deliveries run.
  void settle(double seconds = 0) { hv::RunLoop::main().runFor(seconds); }

  // Returns a copy taken under the page's lock, so a caller can inspect it while deliveries go on.
  std::vector<hv::Value> errors() {
    std::lock_guard lock(page->mutex);
    return page->errors;
  }
};

}  // namespace watcherstest
