#include "desktop_selection.h"

#include <gtk/gtk.h>
// Last: X's headers define names the others use.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace hv::gtk {
namespace {

// Ahead of the toolkit: a request for the selection is refused as an owner with no such
// target refuses it (no property), so the asking program gets nothing at once.
GdkFilterReturn refusePrimaryRequests(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(raw);
  if (event->type != SelectionRequest || event->xselectionrequest.selection != XA_PRIMARY) return GDK_FILTER_CONTINUE;
  const XSelectionRequestEvent& request = event->xselectionrequest;
  XEvent refusal{};
  refusal.xselection.type = SelectionNotify;
  refusal.xselection.display = request.display;
  refusal.xselection.requestor = request.requestor;
  refusal.xselection.selection = request.selection;
  refusal.xselection.target = request.target;
  refusal.xselection.property = None;
  refusal.xselection.time = request.time;
  GdkDisplay* display = gdk_x11_lookup_xdisplay(request.display);
  if (display) gdk_x11_display_error_trap_push(display);  // the requestor may be gone
  XSendEvent(request.display, request.requestor, False, NoEventMask, &refusal);
  if (display) gdk_x11_display_error_trap_pop_ignored(display);
  return GDK_FILTER_REMOVE;
}

}  // namespace

void keepSelectionFromOtherPrograms() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  gdk_window_add_filter(nullptr, refusePrimaryRequests, nullptr);
}

}  // namespace hv::gtk
