#include "gtk/xvfb_display.h"

#include <signal.h>

#include <cstdlib>

#include "gtk/toolkit_leaks.h"
#include "hv/gtk_desktop.h"

// Every program that drives the real engine links this file.
extern "C" const char* __lsan_default_suppressions() { return hvtest::kToolkitLeakSuppressions; }

namespace hvtest {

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
  // Xvfb ends with this process: a stop signal would race the engine's own clean-up.
  std::atexit([] {
    if (shared().server_.pid() > 0) kill(shared().server_.pid(), SIGTERM);
  });
}

}  // namespace hvtest
