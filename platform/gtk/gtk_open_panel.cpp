#include "gtk_open_panel.h"

#include <gtk/gtk.h>

#include "hv/file_panels.h"

namespace hv::gtk {
namespace {

class GtkOpenPanel final : public OpenPanel {
 public:
  std::optional<std::string> chooseFolder() override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = folder;
        g_free(folder);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }
};

}  // namespace

void installOpenPanel() {
  static auto* panel = new GtkOpenPanel;  // lives until exit
  OpenPanel::install(*panel);
}

}  // namespace hv::gtk
