// Answers the next alert the real desktop shows as a person would: once its dialog is on the
// screen, types the text (letters and spaces) into its field and presses Return, with real
// key events through the X server. It watches from the main loop, which runs while the
// program waits for the answer. What the dialog said is kept for the test.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "gtk/x_input.h"

namespace hvtest {

class DialogAnswerer {
 public:
  // What a person does in the dialog's field after typing, before Return (keys, clicks).
  using FieldSteps = std::function<void(GtkWidget* field, XInput& input)>;

  explicit DialogAnswerer(std::string typed = {}, FieldSteps steps = {})
      : typed_(std::move(typed)), steps_(std::move(steps)) {
    source_ = g_timeout_add(200, &DialogAnswerer::look, this);
  }
  ~DialogAnswerer() {
    if (source_) g_source_remove(source_);
  }
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  bool answered() const { return answered_; }
  const std::string& messageText() const { return messageText_; }
  const std::string& informativeText() const { return informativeText_; }

  // The newest message dialog on the screen, if one shows.
  static GtkWindow* activeMessageDialog() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      auto* window = GTK_WINDOW(item->data);
      if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
    }
    g_list_free(toplevels);
    return found;
  }

  static GtkWidget* entryIn(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next) found = entryIn(GTK_WIDGET(item->data));
    g_list_free(children);
    return found;
  }

 private:
  static gboolean look(gpointer data) {
    auto* self = static_cast<DialogAnswerer*>(data);
    GtkWindow* dialog = activeMessageDialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    self->answer(dialog);
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  void answer(GtkWindow* dialog) {
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    messageText_ = text ? text : "";
    informativeText_ = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    XInput input;
    GtkWidget* field = entryIn(GTK_WIDGET(dialog));
    if (!typed_.empty() || steps_) {
      // Into the field, as a person would: a click on it, then the keys.
      if (field)
        input.clickInWidget(field, gtk_widget_get_allocated_width(field) / 2,
                            gtk_widget_get_allocated_height(field) / 2);
      for (char c : typed_) input.press({}, c == ' ' ? XK_space : static_cast<KeySymbol>(c));
    }
    if (steps_ && field) steps_(field, input);
    input.press({}, XK_Return);
    answered_ = true;
  }

  std::string typed_;
  FieldSteps steps_;
  guint source_ = 0;
  bool answered_ = false;
  std::string messageText_;
  std::string informativeText_;
};

}  // namespace hvtest
