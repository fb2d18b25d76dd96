#include "application_keys.h"

#include <glib-unix.h>

#include "boundary.h"
#include "glib_loop.h"
#include "gtk_key_events.h"
#include "hv/application.h"
#include "hv/run_loop.h"

namespace hv::gtk {
namespace {

constexpr const char* kProgramWindow = "hv-program-window";

// Whether the program's keys took a key pressed outside the program's windows.
bool takenByApplication(GdkEvent* event) {
  GtkWidget* widget = gtk_get_event_widget(event);
  Application* app = Application::shared();
  if (!widget || !app) return false;
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  // A modal dialog's grab sends it the keys of the other windows too.
  if (GtkWidget* grab = gtk_grab_get_current(); grab && gtk_widget_get_toplevel(grab) != toplevel)
    toplevel = gtk_widget_get_toplevel(grab);
  if (!GTK_IS_WINDOW(toplevel) || g_object_get_data(G_OBJECT(toplevel), kProgramWindow)) return false;
  g_object_ref(toplevel);
  // Ending the run (an unwind handed to the loop) takes the key too.
  bool taken = true;
  guarded("dialog key", [&] { taken = app->deliverDialogKeyDown(keyDownEvent(event->key)); });
  // A dialog that waits in a loop of the toolkit's own (one the toolkit runs inside its own
  // dialogs) holds the program's loop, and with it what the key asked for: it ends, as if
  // cancelled. The program's own dialogs wait on its loop and stay.
  if (taken && GTK_IS_DIALOG(toplevel) && gtk_widget_get_mapped(toplevel) && dispatchedByToolkitLoop())
    gtk_dialog_response(GTK_DIALOG(toplevel), GTK_RESPONSE_CANCEL);
  g_object_unref(toplevel);
  return taken;
}

gboolean onTerminationSignal(gint, GIOCondition, gpointer);

void watchTerminationSignals() {
  const int signals = terminationSignalDescriptor();
  if (signals >= 0) g_unix_fd_add_full(G_PRIORITY_HIGH, signals, G_IO_IN, onTerminationSignal, nullptr, nullptr);
}

// A termination signal waits for the program's loop, which reads it. While a dialog the
// toolkit runs in a loop of its own holds that loop (its file chooser does so for its errors
// and questions), the dialog ends, as if cancelled: the program's loop then gets to the signal.
gboolean onTerminationSignal(gint, GIOCondition, gpointer) {
  if (!dispatchedByToolkitLoop()) return G_SOURCE_CONTINUE;
  if (GtkWidget* grab = gtk_grab_get_current()) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(grab);
    if (GTK_IS_DIALOG(toplevel) && gtk_widget_get_mapped(toplevel))
      gtk_dialog_response(GTK_DIALOG(toplevel), GTK_RESPONSE_CANCEL);
  }
  // Heard again once the program's loop turns: a loop of the toolkit's that goes on would
  // find the unread signal at each of its rounds.
  RunLoop::main().post(watchTerminationSignals);
  return G_SOURCE_REMOVE;
}

void onEvent(GdkEvent* event, gpointer) {
  if (event->type == GDK_KEY_PRESS && takenByApplication(event)) return;
  gtk_main_do_event(event);
}

}  // namespace

void hearApplicationKeysInDialogs() {
  gdk_event_handler_set(onEvent, nullptr, nullptr);
  watchTerminationSignals();
}

void markProgramWindow(GtkWidget* toplevel) { g_object_set_data(G_OBJECT(toplevel), kProgramWindow, toplevel); }

}  // namespace hv::gtk
