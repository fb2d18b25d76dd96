// The program's dialogs (alerts, panels) wait for their person on the program's own loop,
// so its timers, tasks and keys go on while one is up. However a person closes one (a
// button, Escape, the window's close box), it stays whole until its caller is done with it.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "display_loss.h"

namespace hv::gtk {

// Shows the dialog and runs the loop until it is answered: a button's response, or
// GTK_RESPONSE_DELETE_EVENT once it is closed without one. Nothing once the display went
// away first. The caller reads its fields afterwards and destroys it.
std::optional<int> runModalDialog(GtkDialog* dialog);

// A dialog held for one call: destroyed at its end, also when the run ends while it waits
// (the unwind). Once the display has gone it is left as it is: taking a window down asks the
// server, which would never answer.
class OwnedDialog {
 public:
  explicit OwnedDialog(GtkWidget* dialog) : dialog_(GTK_WIDGET(g_object_ref_sink(dialog))) {}
  ~OwnedDialog() {
    if (displayLostNow()) return;
    gtk_widget_destroy(dialog_);
    g_object_unref(dialog_);
  }
  OwnedDialog(const OwnedDialog&) = delete;
  OwnedDialog& operator=(const OwnedDialog&) = delete;
  GtkWidget* widget() const { return dialog_; }
  GtkDialog* dialog() const { return GTK_DIALOG(dialog_); }

 private:
  GtkWidget* dialog_;
};

}  // namespace hv::gtk
