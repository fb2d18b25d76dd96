#include "app/HVAppDelegateContext.h"

#include "core/OfflinePage.h"
#include "lockdown/HVBlackoutWindowController.h"

HVStartupState& HVStartupState::shared() {
  static auto* state = new HVStartupState;
  return *state;
}

void HVStartupState::reset() {
  HVStartupState& s = shared();
  s.setInternetRestored(false);
  s.launchIdentity = {};
  s.offlinePageText.reset();
  s.blackoutWindows.clear();
}

// The offline page store sets the flag before it re-runs the initialisation; one flag
// serves both.
bool HVStartupState::internetRestored() const { return OfflinePage::internetRestored(); }

void HVStartupState::setInternetRestored(bool restored) { OfflinePage::setInternetRestored(restored); }
