#include "browser/HVStandInLocalServerAddressWindowController.h"

#include "core/HVCallRecorder.h"

HVStandInLocalServerAddressWindowController::~HVStandInLocalServerAddressWindowController() {
  if (window_) window_->close();
}

void HVStandInLocalServerAddressWindowController::showWindow() {
  HVCallRecorder::shared().record("HVLocalServerAddressWindowController.showWindow");
  if (!window_) window_ = hv::Window::create("Local Server Address");
  window_->makeKeyAndOrderFront();
}

