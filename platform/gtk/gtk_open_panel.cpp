#include "gtk_open_panel.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "hv/file_panels.h"
#include "modal_dialog.h"

namespace hv::gtk {
namespace {

void fitOnScreen(GtkWidget* dialog, gpointer) {
  GdkRectangle area{0, 0, 1024, 768};
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(dialog)))
    gdk_monitor_get_workarea(monitor, &area);
  const int width = std::min(760, area.width), height = std::min(520, area.height);
  gtk_window_resize(GTK_WINDOW(dialog), width, height);
  gtk_window_move(GTK_WINDOW(dialog), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

class GtkOpenPanel final : public OpenPanel {
 public:
  std::optional<std::string> chooseFolder() override {
    OwnedDialog owned(gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr));
    GtkWidget* dialog = owned.widget();
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Without a window manager the chooser would open at the corner at its remembered size,
    // which can be larger than the screen.
    g_signal_connect(dialog, "map", G_CALLBACK(fitOnScreen), nullptr);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    std::optional<std::string> chosen;
    // On the program's loop, as every dialog of the program: its keys and timers go on.
    if (runModalDialog(owned.dialog()) == GTK_RESPONSE_ACCEPT) {
      if (gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = folder;
        g_free(folder);
      }
    }
    return chosen;
  }
};

}  // namespace

void installOpenPanel() {
  static auto* panel = new GtkOpenPanel;  // lives until exit
  OpenPanel::install(*panel);
}

}  // namespace hv::gtk
