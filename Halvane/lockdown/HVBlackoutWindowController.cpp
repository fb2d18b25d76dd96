#include "lockdown/HVBlackoutWindowController.h"

#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "hv/window.h"

HVBlackoutWindowController::~HVBlackoutWindowController() {
  for (auto& [number, blackout] : fullScreenWindows_) blackout.window->close();
}

void HVBlackoutWindowController::configureBlackoutWindow(Blackout& blackout) {
  HVSettings& settings = HVSettings::settings();
  const auto& lockedDown = HVSettings::host().accessibilityLockdownOn;
  bool grey = settings.allowUsersToSwitchBetweenWhitelistApps() ||
              (!(lockedDown && lockedDown()) && !settings.accessibilityProcessesList().empty());
  blackout.window->setLevel(grey ? kBelowNormalWindowLevel : kShieldingWindowLevel);
  blackout.color = grey ? FillColor::Grey : FillColor::Black;
}

void HVBlackoutWindowController::displayOnScreen(const HVScreen& screen) {
  auto [it, inserted] = fullScreenWindows_.try_emplace(screen.displayID);
  Blackout& blackout = it->second;
  if (inserted) blackout.window = hv::Window::create("Blackout", screen.frame);
  blackout.window->setFrame(screen.frame);
  configureBlackoutWindow(blackout);
  blackout.window->makeKeyAndOrderFront();
}

void HVBlackoutWindowController::hideBlackoutWindow() {
  for (auto& [number, blackout] : fullScreenWindows_) blackout.window->orderOut();
}

void HVBlackoutWindowController::showBlackoutWindow() {
  for (auto& [number, blackout] : fullScreenWindows_) blackout.window->makeKeyAndOrderFront();
}

std::shared_ptr<hv::Window> HVBlackoutWindowController::windowForScreen(uint32_t screenNumber) const {
  auto it = fullScreenWindows_.find(screenNumber);
  return it == fullScreenWindows_.end() ? nullptr : it->second.window;
}

HVBlackoutWindowController::FillColor HVBlackoutWindowController::fillColorForScreen(uint32_t screenNumber) const {
  auto it = fullScreenWindows_.find(screenNumber);
  return it == fullScreenWindows_.end() ? FillColor::Black : it->second.color;
}
