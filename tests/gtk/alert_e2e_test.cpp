// An alert on the real desktop is a dialog a person answers: the simulated desktop's scripted
// answers are neither asked nor used up, and nothing of it is recorded there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "alert_dialog.h"
#include "gtk/xvfb_display.h"
#include "hv/alert.h"
#include "hv/command_runner.h"
#include "hv/sim/desktop.h"
#include "support/real_desktop.h"
// After the program's headers: X's macros.
#include "gtk/dialog_answerer.h"

namespace {

TEST(RealDesktopAlert, APersonAnswersItAndTheScriptedAnswersStayUnused) {
  auto& display = hvtest::XvfbDisplay::shared();
  if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << display.error());
  hv::SimDesktop& simulated = hv::SimDesktop::shared();
  simulated.reset();
  simulated.enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Leave"));

  hv::Alert alert;
  alert.messageText = "Leave the test?";
  alert.informativeText = "Your answers are kept.";
  alert.addButton("Stay");
  alert.addButton("Leave");
  alert.hasTextField = true;
  hvtest::DialogAnswerer person("kept by hand");
  const long response = alert.runModal();

  ASSERT_TRUE(person.answered());
  EXPECT_EQ(person.messageText(), "Leave the test?");
  EXPECT_EQ(person.informativeText(), "Your answers are kept.");
  // Return is the first button's key; the field holds what was typed.
  EXPECT_EQ(response, hv::kAlertFirstButtonReturn);
  EXPECT_EQ(alert.textFieldValue(), "kept by hand");
  EXPECT_EQ(simulated.pendingAlertAnswerCount(), 1u);
  EXPECT_TRUE(simulated.shownAlerts().empty());
  simulated.reset();
}

// What a page's alert() may hand the dialog, and what the dialog shows of it.
TEST(AlertText, ShowsValidUtf8UpToItsBoundsAndItsFirstNul) {
  using hv::gtk::kAlertTextMaxCharacters;
  using hv::gtk::kAlertTextMaxLines;
  const std::string ellipsis = "\u2026";
  std::string lines, separated, keptSeparated;
  for (size_t i = 0; i < kAlertTextMaxLines + 5; ++i) lines += "line\n";
  // Other line ends count as well: the text is cut before the hundredth, a "\r".
  for (size_t i = 0; i < kAlertTextMaxLines + 5; ++i) separated += i % 2 ? "line\r" : "line\u2028";
  for (size_t i = 0; i < kAlertTextMaxLines; ++i) keptSeparated += i % 2 ? "line\r" : "line\u2028";
  keptSeparated.pop_back();
  struct Case {
    const char* name;
    std::string text, shown;
  };
  const Case cases[] = {
      {"a short text", "Time is up.", "Time is up."},
      {"a C string's end", std::string("shown\0hidden", 12), "shown"},
      {"broken UTF-8", "caf\xc3 ok \xff", "caf\ufffd ok \ufffd"},
      {"too many characters", std::string(kAlertTextMaxCharacters + 1, 'x'),
       std::string(kAlertTextMaxCharacters, 'x') + ellipsis},
      {"exactly the most characters", std::string(kAlertTextMaxCharacters, 'x'),
       std::string(kAlertTextMaxCharacters, 'x')},
      {"too many lines", lines, lines.substr(0, 5 * kAlertTextMaxLines - 1) + ellipsis},
      {"lines ended otherwise", separated, keptSeparated + ellipsis},
      {"tabs", "Answer:\t\tend", "Answer:  end"},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::gtk::shownAlertText(c.text), c.shown) << c.name;
  // Counted in characters, not bytes.
  std::string wide;
  for (size_t i = 0; i < kAlertTextMaxCharacters + 3; ++i) wide += "\u00e9";
  EXPECT_EQ(hv::gtk::shownAlertText(wide), wide.substr(0, 2 * kAlertTextMaxCharacters) + ellipsis);
}

// A text wraps at its words unless one is too long to lay out in time.
TEST(AlertText, WrapsAtWordsUnlessAWordIsLongerThanTheBound) {
  using hv::gtk::kAlertLongestWholeWord;
  const std::string longest(kAlertLongestWholeWord, 'x');
  std::string ideographs;
  for (size_t i = 0; i < 3 * kAlertLongestWholeWord; ++i) ideographs += "\u6587";
  std::string nbsps;
  for (size_t i = 0; i < kAlertLongestWholeWord; ++i) nbsps += "\u00a0";
  std::string accented;
  for (size_t i = 0; i < kAlertLongestWholeWord; ++i) accented += "\u00e9";
  const std::pair<std::string, PangoWrapMode> cases[] = {
      {"Time is up.", PANGO_WRAP_WORD_CHAR},
      {"Go to https://exam.test/" + std::string(kAlertLongestWholeWord - 24, 'p') + " now", PANGO_WRAP_WORD_CHAR},
      {longest.substr(1) + "\n" + longest, PANGO_WRAP_WORD_CHAR},
      {std::string(hv::gtk::kAlertTextMaxCharacters, 'x'), PANGO_WRAP_CHAR},
      {"A word: " + longest + "x.", PANGO_WRAP_CHAR},
      // Words joined by no-break spaces make one; ideographs break between any two.
      {"Go\u00a0" + longest, PANGO_WRAP_CHAR},
      // Spaces, of every kind, count as the characters of a word.
      {std::string(hv::gtk::kAlertTextMaxCharacters, ' '), PANGO_WRAP_CHAR},
      {"Answer:" + nbsps + "now", PANGO_WRAP_CHAR},
      {ideographs, PANGO_WRAP_WORD_CHAR},
      // Counted in characters, not bytes.
      {accented, PANGO_WRAP_WORD_CHAR},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(hv::gtk::alertWrapMode(text), mode) << text.substr(0, 40);
}

// However large or wide a text or title the alert is given, the dialog fits the screen and a
// click on its button answers it.
TEST(RealDesktopAlert, AnyTextLeavesTheButtonsOnTheScreen) {
  auto& display = hvtest::XvfbDisplay::shared();
  if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << display.error());
  std::string manyLines, words;
  for (int i = 0; i < 2000; ++i) manyLines += "question " + std::to_string(i) + "\n";
  for (int i = 0; i < 20000; ++i) words += "answer ";
  // Emoji joined into one character cluster.
  std::string joined = "Please read: ";
  for (int i = 0; i < 2500; ++i) joined += "\U0001F468\u200D";
  struct Texts {
    const char* name;
    std::string title, text;
  };
  const Texts texts[] = {
      {"one word as wide as a thousand screens", "A page says", std::string(200000, 'W')},
      {"thousands of lines", "A page says", manyLines},
      {"many words", "A page says", words},
      {"a run of tabs", "A page says", "Answer:" + std::string(300, '\t') + "end"},
      {"one cluster no line can split", "A page says", joined},
      // A title given by settings is no smaller.
      {"a title no line can split", joined, "Leave the test?"},
      {"a title of thousands of lines", manyLines, "Leave the test?"},
      {"a title alone", "Time is up.", ""},
  };
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  if (screen.width == 0) gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i].name);
    hv::Alert alert;
    alert.messageText = texts[i].title;
    alert.informativeText = texts[i].text;
    alert.addButton("Stay");
    alert.addButton("Leave");
    // Once the dialog is laid out: where its window and "Leave" lie, then a click on it.
    struct Look {
      GdkRectangle window{}, button{};
      bool clicked = false;
      int turnsShown = 0;
      std::string shot;
    } look;
    look.shot = "alert-text-" + std::to_string(i + 1) + ".png";
    const guint source = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* look = static_cast<Look*>(data);
          GtkWindow* dialog = hvtest::DialogAnswerer::activeMessageDialog();
          if (!dialog) return G_SOURCE_CONTINUE;
          GtkWidget* leave = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
          if (!leave || !gtk_widget_get_mapped(leave) || gtk_widget_get_allocated_width(leave) <= 1)
            return G_SOURCE_CONTINUE;
          GdkWindow* frame = gtk_widget_get_window(GTK_WIDGET(dialog));
          gdk_window_get_origin(frame, &look->window.x, &look->window.y);
          look->window.width = gdk_window_get_width(frame);
          look->window.height = gdk_window_get_height(frame);
          const auto [x, y] = hvtest::XInput::onScreen(leave, 0, 0);
          look->button = {x, y, gtk_widget_get_allocated_width(leave), gtk_widget_get_allocated_height(leave)};
          // With HV_SCREENSHOT_DIR set, what a person sees, a few turns after it is laid out.
          if (const char* dir = std::getenv("HV_SCREENSHOT_DIR")) {
            if (++look->turnsShown < 5) return G_SOURCE_CONTINUE;
            (void)hv::CommandRunner::shared().run(
                hv::Command("import", {"-window", "root", std::string(dir) + "/" + look->shot}));
          }
          hvtest::XInput().clickInWidget(leave, look->button.width / 2, look->button.height / 2);
          look->clicked = true;
          return G_SOURCE_REMOVE;
        },
        &look);
    const long response = alert.runModal();
    if (!look.clicked) g_source_remove(source);
    ASSERT_TRUE(look.clicked);
    EXPECT_EQ(response, hv::kAlertSecondButtonReturn);
    EXPECT_LE(look.window.width, screen.width);
    EXPECT_LE(look.window.height, screen.height);
    EXPECT_GE(look.button.x, screen.x);
    EXPECT_GE(look.button.y, screen.y);
    EXPECT_LE(look.button.x + look.button.width, screen.x + screen.width);
    EXPECT_LE(look.button.y + look.button.height, screen.y + screen.height);
  }
}

}  // namespace
