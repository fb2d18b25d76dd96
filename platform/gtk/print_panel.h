// The print panel of a page's print. The engine's and the toolkit's own ways run the panel,
// and its question about a file that exists, in loops of their own, which hold the program's:
// its signals, tasks and timers, the display's loss and a shut-down would wait for the person.
// Here the panel only shows, and its answer comes back through its signals while the program's
// loop goes on.
#pragma once

#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace hv::gtk {

// Shows the print panel for `operation` over `parent` (none: nullptr) and returns it at once.
// `answer(true)` once the person chose Print: the operation then holds the chosen settings and
// page set-up, and the panel is gone. `answer(false)` when the panel goes otherwise: Cancel,
// Escape, its close box, or its window destroyed (`parent` takes it along when it goes).
// Answered once, from the toolkit's signals; never once the display has gone.
GtkWidget* showPrintPanel(WebKitPrintOperation* operation, GtkWindow* parent, std::function<void(bool)> answer);

}  // namespace hv::gtk
