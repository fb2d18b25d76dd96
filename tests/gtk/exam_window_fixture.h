// The exam's main window on the real engine, for the tests that run the same steps on both
// engines: the WK-style window or the legacy one, showing a page whose clock ticks, driven
// with the real pointer and keyboard.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/MLog.h"
#include "gtk/real_engine_window_fixture.h"
#include "gtk/web_processes.h"
#include "gtk/x_input.h"
#include "gtk/x_screen.h"
#include "gtk_web_engine.h"
#include "hv/files.h"

namespace browsertest {

enum class Engine { WK, Legacy };

// An exam page on a blue ground whose clock, `window.ticks`, counts every 50 ms.
inline constexpr const char* kTickingExamPage = R"(<html><head><title>Exam</title></head>
  <body style='background:#2266aa;color:#fff;font-size:40px'><h1>Exam</h1><h2 id='clock'>0</h2>
  <script>
    window.ticks = 0;
    setInterval(function () { document.getElementById('clock').textContent = ++window.ticks; }, 50);
  </script></body></html>)";

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::WK ? "WK" : "Legacy";
}

class ExamWindowFixture : public RealEngineWindowFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  // The engine's main window on the display's screen, once its home page titled `title`
  // has loaded and its `window.ticks` counts; the keyboard goes to it, as to a program's
  // window just started (a person's presses and drags in the WK-style view need that).
  void showMainWindow(const std::string& title) {
    openMainWindow();
    ASSERT_TRUE(waitFor([&] { return engine().title() == title && !engine().isLoading() && ticks() > 0; }))
        << engine().title();
    ASSERT_TRUE(hvtest::XInput::keyboardGoesTo(gtk_widget_get_toplevel(widget())))
        << "the keyboard does not go to the main window (another program on the display took it later?)";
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
  // Kills the newest web process of this test's views.
  void killWebProcess() {
    const std::optional<pid_t> pid = hvtest::newestWebProcess();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  }
  // The page's clock goes on.
  bool ticksGoOn() {
    const int before = ticks();
    return waitFor([&] { return ticks() > before + 2; });
  }

  // How many lines of the program's log hold `text` (for a test that started the log with
  // MLog::setInitialLogPath()).
  static size_t logged(const std::string& text) {
    const std::string log = programLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
  // The program's log so far (empty when the test did not start it).
  static std::string programLog() {
    const std::optional<std::string> path = MLog::initFilePath();
    hv::Result<std::string> log = path ? hv::files::readText(*path) : hv::Result<std::string>(std::string());
    return log.ok() ? *log : std::string();
  }

  // The display the fixture started, opened once it is there.
  hvtest::XScreen& xScreen() {
    if (!xScreen_) xScreen_ = std::make_unique<hvtest::XScreen>(std::getenv("DISPLAY"));
    return *xScreen_;
  }
  // The view's area of the screen, as X shows it, is the page's background `colour`: a page
  // that runs in a view left white, or drawn elsewhere, is not.
  bool viewShows(hvtest::XScreen::Rgb colour) {
    GtkWidget* view = widget();
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (!window || !xScreen().ok()) return false;
    int x = 0, y = 0, originX = 0, originY = 0;
    gtk_widget_translate_coordinates(view, toplevel, 0, 0, &x, &y);
    gdk_window_get_origin(window, &originX, &originY);
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    // A strip across the middle of the view, below the page's heading and clock.
    const hvtest::XScreen::Rect strip{originX + x + width / 4, originY + y + height / 2, width / 2, 8};
    const auto pixels = xScreen().pixels(strip);
    if (pixels.empty()) return false;
    const auto coloured = std::count_if(pixels.begin(), pixels.end(), [&](const hvtest::XScreen::Rgb& p) {
      return std::abs(p.red - colour.red) < 8 && std::abs(p.green - colour.green) < 8 &&
             std::abs(p.blue - colour.blue) < 8;
    });
    return coloured * 10 >= static_cast<long>(pixels.size()) * 9;
  }

 private:
  std::unique_ptr<hvtest::XScreen> xScreen_;
};

}  // namespace browsertest
