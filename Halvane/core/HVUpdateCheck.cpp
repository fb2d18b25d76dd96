// Stand-in until the update check is built: it records the call and finds no update.
#include "core/HVUpdateCheck.h"

#include "core/HVCallRecorder.h"

HVUpdateCheck::HVUpdateCheck(HVAppDelegate& delegate) : delegate_(delegate) {}

void HVUpdateCheck::performUpdateChecks() {
  calls_.push_back("performUpdateChecks");
  HVCallRecorder::shared().record("HVUpdateCheck.performUpdateChecks");
}
