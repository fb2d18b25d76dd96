// The legacy engine's main window on the simulated desktop, on top of the browser window
// fixture: the window, its engine's driver and the lock-down.
#pragma once

#include "browser/HVBrowserWindowController.h"
#include "browser/browser_window_fixture.h"
#include "core/HVDisplayableTextMessages.h"

namespace browsertest {

// What a call of a window object answered: its value, or the exception the page gets.
struct PageAnswer {
  hv::Value value;
  std::optional<std::string> error;
};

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
  // A call of `object.method(arguments)` from a frame at `frameURL` of the view `driver` drives.
  static PageAnswer callWindowObject(hv::sim::WebEngineDriver driver, const std::string& object,
                                     const std::string& method, const hv::Array& arguments,
                                     const std::string& frameURL) {
    auto answer = driver.prompt(hv::LegacyWebView::scriptObjectCallPrompt(object, method, arguments), "",
                                hv::FrameInfo{true, frameURL, ""});
    if (!answer || !*answer) return {{}, std::string("no answer")};
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(**answer);
    if ((*parsed)["error"].isString()) return {{}, *(*parsed)["error"].asString()};
    return {(*parsed)["value"], std::nullopt};
  }
  void lockDown() {
    processManager->startProcessManager();
    legacy->setProcessManager(processManager);
  }
};

}  // namespace browsertest
