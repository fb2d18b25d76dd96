#include "alert_dialog.h"

#include <algorithm>
#include <vector>

namespace hv::gtk {

namespace {

// What the text layout starts a new line at (a CR LF pair counts twice: it is cut no later).
bool endsALine(gunichar c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string shownAlertText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // No character takes more than four bytes: what lies past that many is never shown, and a
  // page's megabytes are not made valid for nothing.
  text = text.substr(0, 4 * kAlertTextMaxCharacters + 1);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string whole = valid;
  g_free(valid);
  // A tab moves to the next tab stop, which the layout never wraps: a run of them would make
  // the dialog as wide as they are.
  std::replace(whole.begin(), whole.end(), '\t', ' ');
  size_t characters = 0, lines = 1;
  for (const char* p = whole.c_str(); *p; p = g_utf8_next_char(p)) {
    const bool lineEnd = endsALine(g_utf8_get_char(p));
    if (characters == kAlertTextMaxCharacters || (lineEnd && lines == kAlertTextMaxLines))
      return whole.substr(0, static_cast<size_t>(p - whole.c_str())) + "\u2026";
    ++characters;
    if (lineEnd) ++lines;
  }
  return whole;
}

PangoWrapMode alertWrapMode(std::string_view shownText) {
  // Where the layout may break a line, as it finds it (a no-break space joins two words).
  const glong characters = g_utf8_strlen(shownText.data(), static_cast<gssize>(shownText.size()));
  std::vector<PangoLogAttr> breaks(static_cast<size_t>(characters) + 1);
  pango_get_log_attrs(shownText.data(), static_cast<int>(shownText.size()), -1, pango_language_get_default(),
                      breaks.data(), static_cast<int>(breaks.size()));
  size_t word = 0;
  for (glong i = 0; i < characters; ++i) {
    const PangoLogAttr& at = breaks[static_cast<size_t>(i)];
    // Spaces count: a long run of them costs the layout as much as a long word.
    word = at.is_line_break ? 1 : word + 1;
    if (word > kAlertLongestWholeWord) return PANGO_WRAP_CHAR;
  }
  return PANGO_WRAP_WORD_CHAR;
}

namespace {

// The label moves into a scroller in its place, which shows it whole up to the bounds and
// scrolls the rest; the dialog still holds it as its own.
void scrollBeyond(GtkWidget* area, GtkWidget* label, int position, int maxWidth, int maxHeight) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), std::max(1, maxWidth));
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), std::max(1, maxHeight));
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(area), label);
  gtk_container_add(GTK_CONTAINER(scroller), label);
  g_object_unref(label);
  gtk_box_pack_start(GTK_BOX(area), scroller, position == 1, position == 1, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, position);
}

// Whether the wrapping label's text lays out within the bounds.
bool fitsWithin(GtkWidget* label, int maxWidth, int maxHeight) {
  int minimumWidth = 0, naturalWidth = 0;
  gtk_widget_get_preferred_width(label, &minimumWidth, &naturalWidth);
  if (minimumWidth > maxWidth) return false;
  int minimumHeight = 0, naturalHeight = 0;
  gtk_widget_get_preferred_height_for_width(label, std::min(naturalWidth, maxWidth), &minimumHeight, &naturalHeight);
  return naturalHeight <= maxHeight;
}

}  // namespace

void fitTextsToScreen(GtkMessageDialog* dialog, int maxTextWidth, int maxTextHeight) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* texts[2] = {};  // the title, then the secondary text
  int position = 0;
  for (GList* item = children; item; item = item->next, ++position) {
    if (!GTK_IS_LABEL(item->data)) continue;
    GtkLabel* label = GTK_LABEL(item->data);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, alertWrapMode(gtk_label_get_text(label)));
    if (gtk_label_get_max_width_chars(label) < 0) gtk_label_set_max_width_chars(label, 60);
    if (position < 2) texts[position] = GTK_WIDGET(label);
  }
  g_list_free(children);
  // A title can be as wide as a text (settings give some): past the bounds it scrolls too,
  // within half the text's height. A title that fits keeps its place (a scroller would add
  // height and a stop for the Tab key).
  if (texts[0] && !fitsWithin(texts[0], maxTextWidth, maxTextHeight / 2))
    scrollBeyond(area, texts[0], 0, maxTextWidth, maxTextHeight / 2);
  if (texts[1] && gtk_widget_get_visible(texts[1])) scrollBeyond(area, texts[1], 1, maxTextWidth, maxTextHeight);
}

}  // namespace hv::gtk
