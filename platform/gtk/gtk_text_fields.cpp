#include "gtk_text_fields.h"

#include <gtk/gtk.h>

#include <string>

#include "boundary.h"
#include "hv/text_field_clipboard.h"

namespace hv::gtk {
namespace {

// The selected text to the program's clipboard; false when nothing may be copied.
bool copySelection(GtkEntry* entry) {
  GtkEditable* editable = GTK_EDITABLE(entry);
  gint start = 0, end = 0;
  if (!gtk_editable_get_selection_bounds(editable, &start, &end)) return false;
  // A hidden text (a password) is never copied, as the toolkit's own copy refuses it.
  if (!gtk_entry_get_visibility(entry)) {
    gtk_widget_error_bell(GTK_WIDGET(entry));
    return false;
  }
  gchar* selected = gtk_editable_get_chars(editable, start, end);
  guarded("text field copy", [&] { TextFieldClipboard::shared().setText(selected ? selected : ""); });
  g_free(selected);
  return true;
}

void onCopy(GtkEntry* entry) { copySelection(entry); }

void onCut(GtkEntry* entry) {
  if (!gtk_editable_get_editable(GTK_EDITABLE(entry))) return gtk_widget_error_bell(GTK_WIDGET(entry));
  if (copySelection(entry)) gtk_editable_delete_selection(GTK_EDITABLE(entry));
}

void onPaste(GtkEntry* entry) {
  GtkEditable* editable = GTK_EDITABLE(entry);
  if (!gtk_editable_get_editable(editable)) return gtk_widget_error_bell(GTK_WIDGET(entry));
  std::string text;
  guarded("text field paste", [&] { text = TextFieldClipboard::shared().text(); });
  gtk_editable_delete_selection(editable);
  gint position = gtk_editable_get_position(editable);
  gtk_editable_insert_text(editable, text.data(), static_cast<gint>(text.size()), &position);
  gtk_editable_set_position(editable, position);
}

}  // namespace

void keepTextFieldsToProgramClipboard() {
  // The keys, the context menu and the input methods reach the clipboard through these
  // signals: their class handlers are replaced for every entry of the process.
  gpointer entryClass = g_type_class_ref(GTK_TYPE_ENTRY);
  g_signal_override_class_handler("copy-clipboard", GTK_TYPE_ENTRY, G_CALLBACK(onCopy));
  g_signal_override_class_handler("cut-clipboard", GTK_TYPE_ENTRY, G_CALLBACK(onCut));
  g_signal_override_class_handler("paste-clipboard", GTK_TYPE_ENTRY, G_CALLBACK(onPaste));
  g_type_class_unref(entryClass);
  // A middle click pastes the desktop's selection (PRIMARY): never in this program.
  g_object_set(gtk_settings_get_default(), "gtk-enable-primary-paste", FALSE, nullptr);
}

}  // namespace hv::gtk
