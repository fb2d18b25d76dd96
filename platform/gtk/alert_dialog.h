// What an alert shows of a text it is given: a page's alert() may hand it megabytes, broken
// UTF-8 or a single word as wide as a thousand screens. The dialog must stay on the screen,
// its buttons within reach, however the text is made.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace hv::gtk {

inline constexpr size_t kAlertTextMaxCharacters = 5000;
inline constexpr size_t kAlertTextMaxLines = 100;

// The text up to its first NUL (where a C string ends), bytes that are not UTF-8 as U+FFFD,
// tabs as spaces, and at most the bounds above (any line separator ends a line); a text that
// was cut ends with an ellipsis.
std::string shownAlertText(std::string_view text);

// Words up to this many characters (with the spaces after them) wrap whole; the layout's
// time for one longer run with no place to break grows with the square of its length
// (seconds for a page's word, or run of spaces, of a few thousand).
inline constexpr size_t kAlertLongestWholeWord = 200;

// How a shown text wraps: at words, breaking only a word wider than the line; or, when a
// word is longer than the bound above, anywhere.
PangoWrapMode alertWrapMode(std::string_view shownText);

// Lets the dialog's texts wrap anywhere (a word wider than the line breaks too) and scroll
// each once it is wider than `maxTextWidth` (what no line can break), or taller than
// `maxTextHeight` (its title than half that): the buttons stay in reach. A title that fits
// is left as it is.
void fitTextsToScreen(GtkMessageDialog* dialog, int maxTextWidth, int maxTextHeight);

}  // namespace hv::gtk
