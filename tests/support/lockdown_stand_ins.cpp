#include "support/lockdown_stand_ins.h"

#include "core/HVExitPath.h"
#include "support/call_recorder.h"

// ---- lid watcher

void HVStandInLidCloseDetection::setupLidNotifications() {
  recordCall("LidCloseDetection.setupLidNotifications");
  armed_ = true;
}

void HVStandInLidCloseDetection::teardownLidNotifications() {
  recordCall("LidCloseDetection.teardownLidNotifications");
  armed_ = false;
}

void HVStandInLidCloseDetection::handleLidClosedWithSingleDisplay() {
  recordCall("LidCloseDetection.handleLidClosedWithSingleDisplay");
  // With no current exit path the close is only recorded; otherwise the run ends with code 80.
  if (std::shared_ptr<HVExitPath> exit = HVExitPath::current()) exit->exitWithCode(80);
}

// ---- floating panel

void HVStandInDockManager::SystemPanel() { recordCall("DockManager.SystemPanel"); }

// ---- the lockdown sequence's desktop questions

HVMediaAuthorization HVRecordingMediaAuthorization() {
  constexpr int kAuthorised = 3;
  // Every medium gets the same answer, and each question is recorded before it is answered.
  return HVMediaAuthorization{[](HVMediaAuthorization::Media) {
                                recordCall("HVMediaAuthorization.status");
                                return kAuthorised;
                              },
                              nullptr};
}

std::function<bool()> HVRecordingScreenWatcherCheck() {
  return [] {
    recordCall("ScreenWatcher.present");
    // Always false, so the sequence sees no screen watcher.
    return false;
  };
}

void HVInstallLockdownStandIns() {
  LidCloseDetection::setFactory([] { return std::make_shared<HVStandInLidCloseDetection>(); });
  DockManager::setShared(std::make_shared<HVStandInDockManager>());
}
