// The exam's main window on the real engine, for the tests that run the same steps on both
// engines: the WK-style window or the legacy one, showing a page whose clock ticks, driven
// with the real pointer and keyboard.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gtk/real_engine_window_fixture.h"
#include "gtk_web_engine.h"

namespace browsertest {

enum class Engine { WK, Legacy };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::WK ? "WK" : "Legacy";
}

class ExamWindowFixture : public RealEngineWindowFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  // The engine's main window on the display's screen, once its home page titled `title`
  // has loaded and its `window.ticks` counts.
  void showMainWindow(const std::string& title) {
    openMainWindow();
    ASSERT_TRUE(waitFor([&] { return engine().title() == title && !engine().isLoading() && ticks() > 0; }))
        << engine().title();
  }
  // The engine's main window on the display's screen, its first load under way.
  void openMainWindow() {
    if (GetParam() == Engine::WK) {
      controller = HVBrowserWKWindowController::create();
      controller->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
    } else {
      legacy = HVBrowserWindowController::create();
      legacy->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
    }
  }

  std::string run(const std::string& script) {
    return GetParam() == Engine::WK ? evaluateIn(*controller->webView(), script)
                                    : evaluateIn(*legacy->webView(), script);
  }
  hv::WebEngine& engine() {
    return GetParam() == Engine::WK ? controller->webView()->engine() : legacy->webView()->engine();
  }
  const HVSecondaryWindowList& popups() {
    return GetParam() == Engine::WK ? controller->secondaryWindows() : legacy->secondaryWindows();
  }
  GtkWidget* widget() { return hv::gtk::engineWidget(engine()); }
  int ticks() { return std::atoi(run("String(window.ticks)").c_str()); }
  // The page's clock goes on.
  bool ticksGoOn() {
    const int before = ticks();
    return waitFor([&] { return ticks() > before + 2; });
  }
};

}  // namespace browsertest
