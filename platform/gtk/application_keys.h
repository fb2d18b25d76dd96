// The program's own keys (the admin quit keys among them) are the application's, not a
// window's: a key struck in a dialog of the toolkit's own (an alert, a panel, a menu) reaches
// them as a key struck in one of the program's windows does, also while a dialog waits for
// its answer in a loop of its own. Such a loop holds the program's loop: the quit keys and a
// termination signal end its dialog, as if cancelled, so that the program gets to them.
#pragma once

#include <gtk/gtk.h>

namespace hv::gtk {

// Once, after the toolkit is up: every event of the display passes here first, and a
// termination signal ends a dialog that the toolkit runs in a loop of its own.
void hearApplicationKeysInDialogs();

// A toplevel of one of the program's windows, which hands its keys to the program itself.
void markProgramWindow(GtkWidget* toplevel);

}  // namespace hv::gtk
