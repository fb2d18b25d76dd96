// The lid watcher on the machine's clamshell state: a close with the built-in display alone
// ends the run (exit code 80) with an error report and an alert; a close with other displays
// only sets the lid-closed flag, which the application delegate acts on when the screens
// shrink to one.
#pragma once

#include <optional>

#include "hv/devices.h"
#include "lockdown/LidCloseDetection.h"

class HVLidCloseDetection : public LidCloseDetection {
 public:
  static constexpr int32_t kExitCode = 80;

  void setupLidNotifications() override;
  void teardownLidNotifications() override;
  void handleLidClosedWithSingleDisplay() override;

  void loadBlankPage();
  void reportLidCloseError();
  void showLidCloseAlert();

  // The clamshell-state message: acts when the state differs from the last one known.
  static void clamshellCallback();
  // Process-wide last known state (closed); false at start. For tests.
  static bool lastKnownClosed();
  static void resetProcessStateForTesting();

 private:
  void getInitialClamshellState();
};
