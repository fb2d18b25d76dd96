#include "modal_dialog.h"

#include "display_loss.h"

namespace hv::gtk {
namespace {

struct Answer {
  std::optional<int> response;
};

void onResponse(GtkDialog*, int response, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (!answer->response) answer->response = response;
}

// The toolkit destroys a dialog that is closed (Escape and the close box send it a delete
// event), its fields with it, while its caller still reads them: it is kept, and the close
// is its answer. (The dialog's own handler has answered GTK_RESPONSE_DELETE_EVENT already.)
gboolean keepWhenClosed(GtkWidget* dialog, GdkEvent*, gpointer data) {
  onResponse(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT, data);
  return TRUE;
}

}  // namespace

std::optional<int> runModalDialog(GtkDialog* dialog) {
  Answer answer;
  struct Waiting {
    GtkDialog* dialog;
    Answer* answer;
    Waiting(GtkDialog* d, Answer* a) : dialog(GTK_DIALOG(g_object_ref(d))), answer(a) {
      g_signal_connect(dialog, "response", G_CALLBACK(onResponse), answer);
      g_signal_connect(dialog, "delete-event", G_CALLBACK(keepWhenClosed), answer);
    }
    // Also when the run ends while the dialog waits (the unwind).
    ~Waiting() {
      g_signal_handlers_disconnect_by_data(dialog, answer);
      g_object_unref(dialog);
    }
  } waiting(dialog, &answer);
  if (displayLostNow()) return std::nullopt;
  gtk_widget_show(GTK_WIDGET(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
  waitForAnswerThroughDisplay([&] { return answer.response.has_value(); });
  return answer.response;
}

}  // namespace hv::gtk
