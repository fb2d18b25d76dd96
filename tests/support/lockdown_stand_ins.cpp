#include "support/lockdown_stand_ins.h"

#include "core/HVExitPath.h"
#include "support/call_recorder.h"

namespace {

void record(const char* call) { HVCallRecorder::shared().record(call); }

}  // namespace

// ---- lid watcher

void HVStandInLidCloseDetection::setupLidNotifications() {
  record("LidCloseDetection.setupLidNotifications");
  armed_ = true;
}

void HVStandInLidCloseDetection::teardownLidNotifications() {
  record("LidCloseDetection.teardownLidNotifications");
  armed_ = false;
}

void HVStandInLidCloseDetection::handleLidClosedWithSingleDisplay() {
  record("LidCloseDetection.handleLidClosedWithSingleDisplay");
  if (std::shared_ptr<HVExitPath> exit = HVExitPath::current()) exit->exitWithCode(80);
}

// ---- floating panel

void HVStandInDockManager::SystemPanel() { record("DockManager.SystemPanel"); }

// ---- the lockdown sequence's desktop questions

HVMediaAuthorization HVRecordingMediaAuthorization() {
  constexpr int kAuthorised = 3;
  return HVMediaAuthorization{[](HVMediaAuthorization::Media) {
                                record("HVMediaAuthorization.status");
                                return kAuthorised;
                              },
                              nullptr};
}

std::function<bool()> HVRecordingScreenWatcherCheck() {
  return [] {
    record("ScreenWatcher.present");
    return false;
  };
}

void HVInstallLockdownStandIns() {
  LidCloseDetection::setFactory([] { return std::make_shared<HVStandInLidCloseDetection>(); });
  DockManager::setShared(std::make_shared<HVStandInDockManager>());
}
