// Stand-ins for the lid-close watcher, the dock manager and the lockdown sequence's desktop
// questions in the core's tests: each does the least the core relies on and records every
// call in HVCallRecorder as "Class.operation". They act on the simulated desktop only.
#pragma once

#include <functional>

#include "app/HVLockdownSequence.h"
#include "lockdown/DockManager.h"
#include "lockdown/LidCloseDetection.h"

class HVStandInLidCloseDetection : public LidCloseDetection {
 public:
  void setupLidNotifications() override;
  void teardownLidNotifications() override;
  // Ends the run with exit code 80 through the delegate's exit steps.
  void handleLidClosedWithSingleDisplay() override;
  bool isArmed() const { return armed_; }

 private:
  bool armed_ = false;
};

class HVStandInDockManager : public DockManager {
 public:
  void SystemPanel() override;
};

// The answers the desktop gives when nothing is installed (microphone and camera authorised,
// no screen watcher), each question recorded as "HVMediaAuthorization.status" or
// "ScreenWatcher.present".
HVMediaAuthorization HVRecordingMediaAuthorization();
std::function<bool()> HVRecordingScreenWatcherCheck();

// Makes the stand-ins the lid-close watcher's factory and the shared dock manager (the
// tests' main does this before any test runs; tests that change either put them back).
void HVInstallLockdownStandIns();
