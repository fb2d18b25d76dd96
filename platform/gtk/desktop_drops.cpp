#include "desktop_drops.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace hv::gtk {
namespace {

// The toolkit knows the source widget of the program's own drags only. And the data of a drag
// comes from whoever holds the drag's selection: another program that took it mid-drag would
// have its own text dropped in place of the program's.
bool fromOtherProgram(GdkDragContext* context) {
  GtkWidget* source = gtk_drag_get_source_widget(context);
  if (!source) return true;
  // As the toolkit tells its own selections: the owner is a window of one of its widgets (the
  // display also knows other programs' windows a drag passed over).
  GdkWindow* owner =
      gdk_selection_owner_get_for_display(gtk_widget_get_display(source), gdk_drag_get_selection(context));
  gpointer ownerWidget = nullptr;
  if (owner) gdk_window_get_user_data(owner, &ownerWidget);
  return ownerWidget == nullptr;
}

gboolean onDragMotion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (fromOtherProgram(context)) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  gboolean inDropZone = FALSE;
  g_signal_chain_from_overridden_handler(widget, context, x, y, time, &inDropZone);
  return inDropZone;
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (fromOtherProgram(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gboolean dropped = FALSE;
  g_signal_chain_from_overridden_handler(widget, context, x, y, time, &dropped);
  return dropped;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint info,
                        guint time, gpointer) {
  if (fromOtherProgram(context)) return gtk_drag_finish(context, FALSE, FALSE, time);
  g_signal_chain_from_overridden_handler(widget, context, x, y, data, info, time);
}

void refuseOn(GType type) {
  gpointer typeClass = g_type_class_ref(type);
  g_signal_override_class_handler("drag-motion", type, G_CALLBACK(onDragMotion));
  g_signal_override_class_handler("drag-drop", type, G_CALLBACK(onDragDrop));
  g_signal_override_class_handler("drag-data-received", type, G_CALLBACK(onDragDataReceived));
  g_type_class_unref(typeClass);
}

}  // namespace

void refuseDropsFromOtherPrograms() {
  refuseOn(GTK_TYPE_ENTRY);
  refuseOn(WEBKIT_TYPE_WEB_VIEW);
}

}  // namespace hv::gtk
