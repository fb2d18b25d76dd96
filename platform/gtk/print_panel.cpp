#include "print_panel.h"

#include <string>
#include <utility>

#include "boundary.h"

namespace hv::gtk {
namespace {

constexpr const char* kState = "hv-print-panel";
// The question is the toolkit's own, in its own words and languages.
constexpr const char* kToolkitTexts = "gtk30";

struct PanelState {
  WebKitPrintOperation* operation;  // a reference of its own
  std::function<void(bool)> answer;
  ~PanelState() { g_object_unref(operation); }
  void give(bool print) {
    if (auto given = std::exchange(answer, nullptr)) guarded("print panel answer", [&] { given(print); });
  }
};

PanelState* stateOf(GtkWidget* panel) { return static_cast<PanelState*>(g_object_get_data(G_OBJECT(panel), kState)); }

// `text` with its one "%s" replaced by `value`.
std::string filledIn(const char* text, const char* value) {
  std::string filled = text;
  if (const size_t at = filled.find("%s"); at != std::string::npos) filled.replace(at, 2, value ? value : "");
  return filled;
}

// The chosen settings and page set-up go to the operation, and the panel goes.
void accept(GtkWidget* panel) {
  PanelState* state = stateOf(panel);
  GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(GTK_PRINT_UNIX_DIALOG(panel));
  webkit_print_operation_set_print_settings(state->operation, settings);
  g_object_unref(settings);
  webkit_print_operation_set_page_setup(state->operation,
                                        gtk_print_unix_dialog_get_page_setup(GTK_PRINT_UNIX_DIALOG(panel)));
  state->give(true);
  gtk_widget_destroy(panel);
}

// The file a printer that writes files (Print to File) would write over, or nullptr.
GFile* fileToReplace(GtkWidget* panel, GtkPrinter* printer) {
  if (!gtk_printer_is_virtual(printer)) return nullptr;
  GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(GTK_PRINT_UNIX_DIALOG(panel));
  const gchar* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
  GFile* file = uri ? g_file_new_for_uri(uri) : nullptr;
  g_object_unref(settings);
  if (file && !g_file_query_exists(file, nullptr)) g_clear_object(&file);
  return file;
}

void onQuestionResponse(GtkDialog* question, int response, gpointer panel) {
  gtk_widget_destroy(GTK_WIDGET(question));
  if (response == GTK_RESPONSE_ACCEPT) accept(GTK_WIDGET(panel));
}

// Over the panel, which stays while it is asked; it goes with the panel.
void askToReplace(GtkWidget* panel, GFile* file) {
  gchar* name = g_file_get_basename(file);
  GFile* folder = g_file_get_parent(file);
  gchar* where = folder ? g_file_get_parse_name(folder) : nullptr;
  if (folder) g_object_unref(folder);
  const std::string title =
      filledIn(g_dgettext(kToolkitTexts, "A file named “%s” already exists.  Do you want to replace it?"), name);
  const std::string detail = filledIn(
      g_dgettext(kToolkitTexts, "The file already exists in “%s”.  Replacing it will overwrite its contents."), where);
  g_free(name);
  g_free(where);
  GtkWidget* question =
      gtk_message_dialog_new(GTK_WINDOW(panel), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(question), g_dgettext(kToolkitTexts, "_Cancel"), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), g_dgettext(kToolkitTexts, "_Replace"), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  if (gtk_window_has_group(GTK_WINDOW(panel)))
    gtk_window_group_add_window(gtk_window_get_group(GTK_WINDOW(panel)), GTK_WINDOW(question));
  g_signal_connect(question, "response", G_CALLBACK(onQuestionResponse), panel);
  gtk_widget_show(question);
}

void onPanelResponse(GtkDialog* dialog, int response, gpointer) {
  GtkWidget* panel = GTK_WIDGET(dialog);
  if (response != GTK_RESPONSE_OK) {
    gtk_widget_destroy(panel);
    return;
  }
  // As with the toolkit's own answer: a printer that takes no jobs now keeps the panel open.
  GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(panel));
  if (!printer || !gtk_printer_is_accepting_jobs(printer)) return;
  if (GFile* existing = fileToReplace(panel, printer)) {
    askToReplace(panel, existing);
    g_object_unref(existing);
    return;
  }
  accept(panel);
}

// The toolkit answers Print itself first, asking about a file that exists in a loop of its
// own: its answer is held, and the panel's own answer above asks the same without one.
void holdToolkitAnswer(GtkWidget* panel) {
  const guint response = g_signal_lookup("response", GTK_TYPE_DIALOG);
  const auto unblocked = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  while (const gulong handler = g_signal_handler_find(panel, unblocked, response, 0, nullptr, nullptr, nullptr))
    g_signal_handler_block(panel, handler);
}

}  // namespace

GtkWidget* showPrintPanel(WebKitPrintOperation* operation, GtkWindow* parent, std::function<void(bool)> answer) {
  GtkWidget* panel = gtk_print_unix_dialog_new(nullptr, parent);
  GtkPrintUnixDialog* print = GTK_PRINT_UNIX_DIALOG(panel);
  // What the engine's own panel offers: the engine lays out the pages itself.
  gtk_print_unix_dialog_set_manual_capabilities(
      print,
      GtkPrintCapabilities(GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                           GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_COPIES |
                           GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_SCALE));
  // The panel needs settings to start from.
  if (GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation)) {
    gtk_print_unix_dialog_set_settings(print, settings);
  } else {
    GtkPrintSettings* empty = gtk_print_settings_new();
    gtk_print_unix_dialog_set_settings(print, empty);
    g_object_unref(empty);
  }
  if (GtkPageSetup* setup = webkit_print_operation_get_page_setup(operation))
    gtk_print_unix_dialog_set_page_setup(print, setup);
  gtk_print_unix_dialog_set_embed_page_setup(print, TRUE);
  gtk_window_set_modal(GTK_WINDOW(panel), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(panel), TRUE);
  holdToolkitAnswer(panel);
  auto* state = new PanelState{WEBKIT_PRINT_OPERATION(g_object_ref(operation)), std::move(answer)};
  g_object_set_data_full(
      G_OBJECT(panel), kState, state, +[](gpointer s) { delete static_cast<PanelState*>(s); });
  g_signal_connect(panel, "response", G_CALLBACK(onPanelResponse), nullptr);
  g_signal_connect(panel, "destroy", G_CALLBACK(+[](GtkWidget* p, gpointer) { stateOf(p)->give(false); }), nullptr);
  gtk_window_present(GTK_WINDOW(panel));
  return panel;
}

}  // namespace hv::gtk
