// The desktop's clipboard under X: GTK's CLIPBOARD selection. Reads wait for the owner's
// answer (GTK spins its own loop meanwhile).
#include "gtk_clipboard.h"

#include <gtk/gtk.h>

#include <cstring>

namespace hv::gtk {

namespace {

constexpr const char* kHtmlTarget = "text/html";

::GtkClipboard* selection() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

bool hasTarget(GdkAtom* targets, int count, const char* name) {
  GdkAtom wanted = gdk_atom_intern_static_string(name);
  for (int i = 0; i < count; ++i)
    if (targets[i] == wanted) return true;
  return false;
}

// Serves one HTML text as "text/html" for as long as it owns the clipboard.
void serveHtml(::GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  const auto* html = static_cast<const std::string*>(owned);
  gtk_selection_data_set(data, gdk_atom_intern_static_string(kHtmlTarget), 8,
                         reinterpret_cast<const guchar*>(html->data()), static_cast<gint>(html->size()));
}
void releaseHtml(::GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }

// Another program took the selection: while this program owns it, one of its own windows
// is the owner, and its own sets are counted where they are made.
void ownerChanged(::GtkClipboard*, GdkEvent*, gpointer changes) {
  if (!gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD)) ++*static_cast<int64_t*>(changes);
}

}  // namespace

std::vector<std::string> GtkClipboardAccess::types() const {
  GdkAtom* targets = nullptr;
  gint count = 0;
  std::vector<std::string> out;
  if (!gtk_clipboard_wait_for_targets(selection(), &targets, &count)) return out;
  if (hasTarget(targets, count, kHtmlTarget)) out.push_back(kClipboardTypeHTML);
  if (gtk_targets_include_text(targets, count)) out.push_back(kClipboardTypePlainText);
  g_free(targets);
  return out;
}

std::optional<std::string> GtkClipboardAccess::text(const std::string& type) const {
  if (type == kClipboardTypeHTML) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(selection(), gdk_atom_intern_static_string(kHtmlTarget));
    if (!data) return std::nullopt;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    std::optional<std::string> html;
    if (bytes && length >= 0) html = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    gtk_selection_data_free(data);
    return html;
  }
  if (type != kClipboardTypePlainText && type != kClipboardTypeLegacyString) return std::nullopt;
  gchar* text = gtk_clipboard_wait_for_text(selection());
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void GtkClipboardAccess::watchOwnerChanges() const {
  if (ownerChangeHandler_ == 0)
    ownerChangeHandler_ = g_signal_connect(selection(), "owner-change", G_CALLBACK(ownerChanged), &changes_);
}

GtkClipboardAccess::~GtkClipboardAccess() {
  if (ownerChangeHandler_ != 0) g_signal_handler_disconnect(selection(), ownerChangeHandler_);
}

int64_t GtkClipboardAccess::changeCount() const {
  watchOwnerChanges();
  return changes_;
}

void GtkClipboardAccess::setText(const std::string& type, const std::string& text) {
  watchOwnerChanges();
  ++changes_;
  if (type == kClipboardTypeHTML) {
    static GtkTargetEntry target = {const_cast<gchar*>(kHtmlTarget), 0, 0};
    gtk_clipboard_set_with_data(selection(), &target, 1, serveHtml, releaseHtml, new std::string(text));
    return;
  }
  gtk_clipboard_set_text(selection(), text.data(), static_cast<gint>(text.size()));
}

// X keeps one owner per selection: a second type replaces the first.
void GtkClipboardAccess::addText(const std::string& type, const std::string& text) { setText(type, text); }

}  // namespace hv::gtk
