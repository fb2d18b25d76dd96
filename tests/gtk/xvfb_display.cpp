#include "gtk/xvfb_display.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "gtk/toolkit_leaks.h"
#include "hv/gtk_desktop.h"
// Last: Xlib's macros.
#include <gdk/gdkx.h>

// Every program that drives the real engine links this file.
extern "C" const char* __lsan_default_suppressions() { return hvtest::kToolkitLeakSuppressions; }

namespace hvtest {
namespace {

// The toolkit keeps the time of the last input it saw, and a window it presents asks for the
// keyboard at that time. Another program on the display (the real one, which some tests
// start) may take the keyboard later than a test's last input: the server then ignores the
// next test's request, and its window never gets the keyboard. Each test leaves the time as
// a process that has seen no input has it, so the next test's windows ask at the current time.
class ForgetsTheLastInput : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, nullptr);
  }
};

}  // namespace

XvfbDisplay& XvfbDisplay::shared() {
  static auto* display = new XvfbDisplay;
  return *display;
}

XvfbDisplay::XvfbDisplay() {
  if (!server_.ok()) {
    error_ = server_.error();
    return;
  }
  setenv("DISPLAY", server_.display().c_str(), 1);
  if (!hv::gtk::installDesktop()) error_ = "the display of Xvfb " + server_.display() + " does not open";
  testing::UnitTest::GetInstance()->listeners().Append(new ForgetsTheLastInput);
  // Xvfb ends with this process: a stop signal would race the engine's own clean-up.
  std::atexit([] {
    if (shared().server_.pid() > 0) kill(shared().server_.pid(), SIGTERM);
  });
}

}  // namespace hvtest
