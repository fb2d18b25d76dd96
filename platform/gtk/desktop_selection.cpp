#include "desktop_selection.h"

#include <gtk/gtk.h>
// Last: X's headers define names the others use.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace hv::gtk {
namespace {

Atom g_dragSelection = None;

// Ahead of the toolkit: a request for either selection is refused as an owner with no such
// target refuses it (no property), so the asking program gets nothing at once.
GdkFilterReturn refuseSelectionRequests(GdkXEvent* raw, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(raw);
  if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
  const XSelectionRequestEvent& request = event->xselectionrequest;
  if (request.selection != XA_PRIMARY && request.selection != g_dragSelection) return GDK_FILTER_CONTINUE;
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
  g_dragSelection = gdk_x11_get_xatom_by_name_for_display(display, "XdndSelection");
  gdk_window_add_filter(nullptr, refuseSelectionRequests, nullptr);
}

}  // namespace hv::gtk
