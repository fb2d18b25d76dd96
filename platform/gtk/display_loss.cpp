#include "display_loss.h"

#include <atomic>

#include "hv/application.h"
#include "hv/clipboard.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
// Last: X's headers define names the others use.
#include <gdk/gdkx.h>

namespace hv::gtk {
namespace {

std::atomic<bool> g_lost{false};

// Returning from the exit handler keeps the process: the connection is marked broken and
// every later call on it returns at once.
void keepRunning(Display*, void*) {}

int onConnectionLost(Display* display) {
  // A connection the program did not hand over (one a library opened itself) keeps running too.
  XSetIOErrorExitHandler(display, keepRunning, nullptr);
  if (!g_lost.exchange(true)) {
    SystemLog::write("The display went away: the run ends through its normal shut-down");
    // The real clipboard asks the server and would wait for it forever: the shut-down uses
    // the program's own one. Swapped from the loop, where no clipboard call is under way.
    RunLoop::main().post([] {
      Clipboard::install(nullptr);
      if (Application* app = Application::shared()) app->terminate();
    });
  }
  return 0;
}

}  // namespace

void watchForDisplayLoss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(onConnectionLost);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), keepRunning, nullptr);
}

bool displayLost() { return g_lost.load(); }

}  // namespace hv::gtk
