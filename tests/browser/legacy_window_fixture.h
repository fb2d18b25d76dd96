// The legacy engine's main window on the simulated desktop, on top of the browser window
// fixture: the window, its engine's driver and the lock-down.
#pragma once

#include "browser/HVBrowserWindowController.h"
#include "browser/browser_window_fixture.h"
#include "core/HVDisplayableTextMessages.h"

namespace browsertest {

class LegacyWindowFixture : public BrowserWindowFixture {
 protected:
  std::shared_ptr<HVBrowserWindowController> legacy;

  void SetUp() override {
    BrowserWindowFixture::SetUp();
    HVDisplayableTextMessages::sharedTextMessages().setMessage("Starting the test", "StartupMessage");
  }
  void TearDown() override {
    HVDisplayableTextMessages::sharedTextMessages().setMessage(std::string(), "StartupMessage");
    legacy.reset();
    HVBrowserWindowController::resetProcessState();
    BrowserWindowFixture::TearDown();
  }

  void showLegacyWindow() {
    legacy = HVBrowserWindowController::create();
    legacy->showFullscreenWindowOnScreen(screen(), std::nullopt);
  }
  hv::sim::WebEngineDriver legacyDriver() { return hv::sim::WebEngineDriver(legacy->webView()->engine()); }
  void lockDown() {
    processManager->startProcessManager();
    legacy->setProcessManager(processManager);
  }
};

}  // namespace browsertest
