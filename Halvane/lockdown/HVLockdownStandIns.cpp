#include "lockdown/HVLockdownStandIns.h"

#include "core/HVCallRecorder.h"
#include "core/HVExitPath.h"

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
  // Without a current exit path the close is only recorded; otherwise the run ends with code 80.
  if (std::shared_ptr<HVExitPath> exit = HVExitPath::current()) exit->exitWithCode(80);
}

// ---- floating panel

void HVStandInDockManager::SystemPanel() { record("DockManager.SystemPanel"); }
