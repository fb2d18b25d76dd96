// A main browser window on the real engine under the tests' Xvfb, on real time, with the
// loopback fake of the provider's service for reports and alerts nobody answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "browser/HVBrowserWindowController.h"
#include "browser/browser_window_fixture.h"
#include "gtk/xvfb_display.h"
#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"
#include "support/wait_bounds.h"

namespace browsertest {

class RealEngineWindowFixture : public BrowserWindowFixture {
 protected:
  static constexpr double kWait = hvtest::kHangGuardSeconds;  // real seconds, only a hang guard

  // The legacy engine's main window, for the tests that show one.
  std::shared_ptr<HVBrowserWindowController> legacy;

  RealEngineWindowFixture() { useVirtualClock = false; }

  void SetUp() override {
    auto& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real engine: " << display.error());
    BrowserWindowFixture::SetUp();
    exitPath->runAlerts = false;
    startService();
  }
  void TearDown() override {
    legacy.reset();
    HVBrowserWindowController::resetProcessState();
    BrowserWindowFixture::TearDown();
  }

  // The display's own first screen, for a main window that fills it.
  static HVScreen displayScreen() { return HVScreen{hv::Screens::shared().screens().front().frame, "Main", 1}; }
  bool waitFor(const std::function<bool()>& done) { return hv::RunLoop::main().runUntil(done, kWait); }
  // Runs a script in a view's page and answers its value as text (either engine's view).
  template <class WebView>
  std::string evaluateIn(WebView& view, const std::string& script) {
    std::optional<hv::Result<hv::Value>> result;
    view.evaluateJavaScript(script, [&](hv::Result<hv::Value> r) { result = std::move(r); });
    if (!waitFor([&] { return result.has_value(); })) return "(no answer)";
    if (!result->ok()) return "(error) " + result->error().description;
    return (*result)->isString() ? *(*result)->asString() : (*result)->toJSON();
  }
  // With HV_SCREENSHOT_DIR set, a screenshot of the display in it as `fileName`, once what
  // was just shown is drawn.
  static void saveScreenshot(const std::string& fileName) {
    const char* dir = std::getenv("HV_SCREENSHOT_DIR");
    if (!dir) return;
    hv::RunLoop::main().runFor(1);
    hv::Command shot("import", {"-window", "root", std::string(dir) + "/" + fileName});
    EXPECT_TRUE(hv::CommandRunner::shared().run(shot).ok());
  }
  // A page with a title; its colour shows where its window lies on a screenshot.
  static hvtest::LoopbackResponse page(const std::string& title, const std::string& colour = "#fff") {
    return hvtest::LoopbackResponse::text(200,
                                          "<html><head><title>" + title + "</title></head><body style='background:" +
                                              colour + "'><h1>" + title + "</h1></body></html>",
                                          "text/html");
  }
};

}  // namespace browsertest
