#include "display_loss.h"

#include <poll.h>

#include <atomic>
#include <cstdlib>

#include "glib_loop.h"
#include "hv/application.h"
#include "hv/clipboard.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
// Last: X's headers define names the others use.
#include <gdk/gdkx.h>

namespace hv::gtk {
namespace {

std::atomic<bool> g_lost{false};
std::atomic<bool> g_settingUp{false};
int g_connection = -1;  // the default display's socket
XIOErrorHandler g_toolkitHandler = nullptr;

// Nothing is shown or changed yet: the start fails at once. The process ends here, as the
// toolkit's own handler would end it, since the toolkit's frames below would go on calling on
// the dead connection.
[[noreturn]] void failTheStart() {
  SystemLog::write("The display went away while the desktop was being set up: the program cannot start", true);
  std::_Exit(1);
}

int onConnectionLostWhileSettingUp(Display*) { failTheStart(); }

// Returning from the exit handler keeps the process: the connection is marked broken and
// every later call on it returns at once.
void keepRunning(Display*, void*) {}

// The shut-down, run from inside the frames of a call on the connection (the toolkit's or the
// program's), and the process's end: nothing may unwind through them. Nothing when the
// program's loop has the shut-down in hand already, or off the main thread: the shut-down
// belongs to the main thread (asked from another, it would only be posted there, and this
// thread's end of the process would come first, with nothing put back).
void shutDownFromInsideTheCall(const char* why) {
  Application* app = Application::shared();
  if (!app || !isMainThread() || app->terminateRequestCount() > 0) return;
  SystemLog::write(why, true);
  Clipboard::install(nullptr);
  int status = 0;
  try {
    app->terminate();
  } catch (const ApplicationTerminated& ended) {
    status = ended.status;
  } catch (...) {
    status = 1;
  }
  std::exit(status);
}

// Dispatched only by a loop of the toolkit's own that is still turning once the display has
// gone (the program's loop no longer dispatches the toolkit's sources). Such a loop (a dialog
// the toolkit runs inside one of its own, as the folder panel does for its errors) holds the
// program's loop for good: it wakes at once on the dead connection, round after round, and
// the shut-down posted to the program's loop would never run. The shut-down runs here
// instead (unless the program's loop has it in hand: this is its own spin, or the toolkit's
// clean-up at its end).
gboolean shutDownUnderToolkitLoop(gpointer) {
  shutDownFromInsideTheCall("A dialog of the toolkit's own holds the loop: the shut-down runs from it");
  return G_SOURCE_REMOVE;
}

void displayWentAway() {
  if (g_settingUp) failTheStart();
  // The toolkit's sources would go on calling on the dead connection, and some of its calls
  // do not survive a failed reply: none of them runs again, and the shut-down runs on the
  // program's own loop alone.
  stopDispatchingGLib();
  if (g_lost.exchange(true)) return;
  // At once: a process killed during the shut-down would take a buffered line with it.
  SystemLog::write("The display went away: the run ends through its normal shut-down", true);
  // The real clipboard asks the server and would wait for it forever: the shut-down uses
  // the program's own one. Swapped from the loop, where no clipboard call is under way.
  RunLoop::main().post([] {
    Clipboard::install(nullptr);
    if (Application* app = Application::shared()) app->terminate();
  });
  // Ahead of the toolkit's own sources, which a loop of its own finds ready without end.
  g_idle_add_full(G_PRIORITY_HIGH, shutDownUnderToolkitLoop, nullptr, nullptr);
}

int onConnectionLost(Display* display) {
  // A connection the program did not hand over (one a library opened itself) keeps running too.
  XSetIOErrorExitHandler(display, keepRunning, nullptr);
  displayWentAway();
  // Met in the middle of a call on the connection, by a source of the toolkit (an event it
  // dispatches, a drawing) or by the program's own call into it (the start's windows and web
  // view, setting the clipboard): once this returns the caller goes on calling on the dead
  // connection, and some calls do not survive it (the render extension's write through the
  // empty request Xlib then hands out; a new window's resources collide; a wait for an event
  // never ends). The run ends from here, unless its shut-down is under way already.
  shutDownFromInsideTheCall("The display went away in the middle of a call on it: the shut-down runs from there");
  return 0;
}

// The toolkit reads its connection one event at a time: with the server's last events still
// unread, it meets the end only in the middle of a round of its sources, and a timer of that
// round would still call on the dead connection. The socket says at once that the server
// hung up, whatever is left to read: looked at before each round, that stops the round.
void lookForAHangUp() {
  if (g_connection < 0) return;
  pollfd connection{g_connection, POLLRDHUP, 0};
  if (::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR))) displayWentAway();
}

}  // namespace

void watchForDisplayLossWhileSettingUp() {
  // The toolkit's display class puts its own handler in place (one that ends the process)
  // when it is first used, as the display opens: it is made ready first, so that this one
  // replaces it.
  g_type_class_unref(g_type_class_ref(GDK_TYPE_X11_DISPLAY));
  g_settingUp = true;
  g_toolkitHandler = XSetIOErrorHandler(onConnectionLostWhileSettingUp);
}

void noDisplayOpened() {
  g_settingUp = false;
  XSetIOErrorHandler(g_toolkitHandler);
}

void watchForDisplayLoss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* connection = gdk_x11_display_get_xdisplay(display);
  g_connection = ConnectionNumber(connection);
  XSetIOErrorExitHandler(connection, keepRunning, nullptr);
  checkBeforeDispatchingGLib(lookForAHangUp);
}

void desktopSetUp() {
  // A server that hung up while no reply was awaited: the set-up has not seen it yet.
  lookForAHangUp();
  g_settingUp = false;
  XSetIOErrorHandler(onConnectionLost);
}

bool displayLost() { return g_lost.load(); }

bool displayLostNow() {
  if (!displayLost()) lookForAHangUp();
  return displayLost();
}

void waitForAnswerThroughDisplay(const std::function<bool()>& answered) {
  auto answeredOrGone = [&] { return answered() || displayLost(); };
  while (!answeredOrGone()) RunLoop::main().runUntil(answeredOrGone, 3600);
}

}  // namespace hv::gtk
