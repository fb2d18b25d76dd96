// The desktop's clipboard under X: GTK's CLIPBOARD selection. Reads wait for the owner's
// answer on the program's loop, which goes on meanwhile (the toolkit's own waits run a loop
// of their own, which would hold the program's: its signals, tasks and the display's loss).
#include "gtk_clipboard.h"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "display_loss.h"

namespace hv::gtk {

namespace {

// What the owner answered. The request holds it too: the answer may come after the wait was
// given up (the run ended meanwhile).
struct Reply {
  bool answered = false;
  std::vector<GdkAtom> targets;
  std::optional<std::string> data;
};
using HeldReply = std::shared_ptr<Reply>;

// Taken back by the request's callback.
gpointer holdFor(const HeldReply& reply) { return new HeldReply(reply); }
HeldReply takeBack(gpointer held) {
  std::unique_ptr<HeldReply> owned(static_cast<HeldReply*>(held));
  (*owned)->answered = true;
  return *owned;
}

// The owner is another program, which answers when it will (the toolkit gives up on it in
// time).
void waitFor(const Reply& reply) {
  waitForAnswerThroughDisplay([&] { return reply.answered; });
}

void onTargets(::GtkClipboard*, GdkAtom* atoms, gint count, gpointer held) {
  HeldReply reply = takeBack(held);
  if (atoms && count > 0) reply->targets.assign(atoms, atoms + count);
}

void onContents(::GtkClipboard*, GtkSelectionData* data, gpointer held) {
  HeldReply reply = takeBack(held);
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (bytes && length >= 0)
    reply->data = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

void onText(::GtkClipboard*, const gchar* text, gpointer held) {
  HeldReply reply = takeBack(held);
  if (text) reply->data = text;
}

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

// Once the display has gone, the selection's calls would wait on the dead connection for
// good (setting the selection asks the server for its time): the clipboard is then the
// process's own, as the one installed in its place once the loop runs again. The shut-down
// may reach it before that (a dialog that ended with the display starts it at once).
std::vector<std::string> GtkClipboardAccess::types() const {
  if (displayLostNow()) return Clipboard::types();
  auto reply = std::make_shared<Reply>();
  gtk_clipboard_request_targets(selection(), onTargets, holdFor(reply));
  waitFor(*reply);
  std::vector<std::string> out;
  GdkAtom* targets = reply->targets.data();
  const int count = static_cast<int>(reply->targets.size());
  if (hasTarget(targets, count, kHtmlTarget)) out.push_back(kClipboardTypeHTML);
  if (gtk_targets_include_text(targets, count)) out.push_back(kClipboardTypePlainText);
  return out;
}

std::optional<std::string> GtkClipboardAccess::text(const std::string& type) const {
  const bool html = type == kClipboardTypeHTML;
  if (!html && type != kClipboardTypePlainText && type != kClipboardTypeLegacyString) return std::nullopt;
  if (displayLostNow()) return Clipboard::text(type);
  auto reply = std::make_shared<Reply>();
  if (html)
    gtk_clipboard_request_contents(selection(), gdk_atom_intern_static_string(kHtmlTarget), onContents, holdFor(reply));
  else
    gtk_clipboard_request_text(selection(), onText, holdFor(reply));
  waitFor(*reply);
  return reply->data;
}

void GtkClipboardAccess::watchOwnerChanges() const {
  if (ownerChangeHandler_ == 0)
    ownerChangeHandler_ = g_signal_connect(selection(), "owner-change", G_CALLBACK(ownerChanged), &changes_);
}

GtkClipboardAccess::~GtkClipboardAccess() {
  if (ownerChangeHandler_ != 0) g_signal_handler_disconnect(selection(), ownerChangeHandler_);
}

int64_t GtkClipboardAccess::changeCount() const {
  if (displayLostNow()) return changes_ + Clipboard::changeCount();
  watchOwnerChanges();
  return changes_;
}

void GtkClipboardAccess::setText(const std::string& type, const std::string& text) {
  if (displayLostNow()) return Clipboard::setText(type, text);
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
