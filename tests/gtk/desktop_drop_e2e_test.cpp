// Text another program offers is dragged, as a person drags it (real X pointer events and
// the desktop's drag-and-drop protocol between two processes), onto the exam's text field
// and onto the field of the page's prompt(), on both engines: the drop is refused, and
// nothing of it reaches the page or the field. And the page's own text, dragged within the
// page, drops there while another program asking for it gets nothing, and nothing drops when
// another program slips its own text into the drag.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "gtk/exam_window_fixture.h"
#include "gtk/loop_steps.h"
#include "gtk/other_program_selection.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"

// X's headers last.
#include "gtk/dialog_answerer.h"

namespace {

namespace fs = std::filesystem;
using browsertest::Engine;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

constexpr const char* kDraggedText = "BDESKTOP-DRAG-TEXT";

// What reached a widget of the program from the drag.
struct DropTarget {
  int motions = 0;
  bool left = false;
  bool dropped = false;
  explicit DropTarget(GtkWidget* widget) : widget(widget) {
    g_signal_connect(widget, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, int, int, guint, gpointer d) {
                       ++static_cast<DropTarget*>(d)->motions;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer d) {
                       static_cast<DropTarget*>(d)->left = true;
                     }),
                     this);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, int, int, guint, gpointer d) {
                       static_cast<DropTarget*>(d)->dropped = true;
                       return FALSE;
                     }),
                     this);
  }
  ~DropTarget() { g_signal_handlers_disconnect_by_data(widget, this); }
  GtkWidget* widget;
};

// Whether a drag from a widget of the program began, and ended.
struct DragSource {
  bool begun = false, ended = false;
  explicit DragSource(GtkWidget* widget) : widget(widget) {
    g_signal_connect(
        widget, "drag-begin",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer d) { static_cast<DragSource*>(d)->begun = true; }), this);
    g_signal_connect(
        widget, "drag-end",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer d) { static_cast<DragSource*>(d)->ended = true; }), this);
  }
  ~DragSource() { g_signal_handlers_disconnect_by_data(widget, this); }
  GtkWidget* widget;
};

class DesktopDropEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  LoopbackHttpServer server;
  std::unique_ptr<hvtest::ChildProcess> program;

  void SetUp() override {
    ExamWindowFixture::SetUp();
    if (IsSkipped()) return;
    server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
      <body style='background:#fff;font-size:40px;margin:0'>
      <textarea id='answer' style='position:fixed;left:300px;top:300px;width:600px;height:300px;font-size:40px'>
      </textarea>
      <script>window.ticks = 0; setInterval(function () { window.ticks++; }, 50);
      window.dragEvents = 0;
      ['dragenter', 'dragover', 'drop'].forEach(function (name) {
        document.addEventListener(name, function () { window.dragEvents++; }, true);
      });</script></body></html>)",
                                                 "text/html"));
    setSettings({{"HomePage", server.url("/exam")}});
    showMainWindow("Exam");
    run("document.getElementById('answer').value = ''");
    // The other program, its text ready to be dragged out of its window at the top left.
    const fs::path ready = dir.path() / "ready";
    program = hvtest::ChildProcess::start(std::string(HV_BUILD_DIR) + "/tests/desktop-program",
                                          {"drag", kDraggedText, ready.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(ready); })) << "the other program shows no window";
  }
  void TearDown() override {
    program.reset();
    ExamWindowFixture::TearDown();
  }

  // Presses on the other program's text, drags it over the point (x, y) of the screen, moves
  // there until the target has heard the drag a few times (the other program then knows the
  // target's answer), and lets go: answers once the target has heard the drag end.
  bool dragTo(DropTarget& target, int x, int y) {
    hvtest::XInput person;
    int step = 0;
    return hvtest::runLoopSteps({[&] {
                                   person.moveTo(60, 40);
                                   person.holdButton(hvtest::XInput::kLeftButton, true);
                                   return true;
                                 },
                                 [&] {
                                   // A person's movement, over a few steps.
                                   ++step;
                                   person.moveTo(60 + (x - 60) * step / 8, 40 + (y - 40) * step / 8);
                                   return step == 8;
                                 },
                                 [&] {
                                   person.moveTo(x + (++step % 2 ? 3 : -3), y);
                                   return target.motions >= 4;
                                 },
                                 [&] {
                                   person.holdButton(hvtest::XInput::kLeftButton, false);
                                   return true;
                                 },
                                 [&] { return target.left || target.dropped; }},
                                kWait);
  }
};

TEST_P(DesktopDropEndToEnd, TextDraggedFromAnotherProgramIsRefusedByTheExamsField) {
  DropTarget view(widget());
  const std::string centre = run(hvtest::elementCentreScript("answer"));
  const auto [x, y] =
      hvtest::XInput::onScreen(widget(), std::atoi(centre.c_str()), std::atoi(centre.c_str() + centre.find(',') + 1));
  ASSERT_TRUE(dragTo(view, x, y)) << "the drag did not reach the exam (" << view.motions << " motions)";
  saveScreenshot(GetParam() == Engine::WK ? "desktop-drop-wk.png" : "desktop-drop-legacy.png");
  EXPECT_FALSE(view.dropped);
  EXPECT_EQ(run("document.getElementById('answer').value"), "");
  EXPECT_EQ(run("String(window.dragEvents)"), "0");
  EXPECT_TRUE(ticksGoOn());
}

// The legacy engine answers a page's own prompt without a panel: the WK-style engine's.
class DesktopDropOnPromptEndToEnd : public DesktopDropEndToEnd {};

TEST_P(DesktopDropOnPromptEndToEnd, TextDraggedFromAnotherProgramIsRefusedByThePromptsField) {
  run("setTimeout(function () { window.answer = String(prompt('Your name?', '')); }, 0); 'asked'");
  std::unique_ptr<DropTarget> field;
  bool dragged = false;
  ASSERT_TRUE(hvtest::runLoopSteps({[&] {
                                      GtkWindow* dialog = hvtest::DialogAnswerer::activeMessageDialog();
                                      GtkWidget* entry =
                                          dialog ? hvtest::DialogAnswerer::entryIn(GTK_WIDGET(dialog)) : nullptr;
                                      if (!entry) return false;
                                      field = std::make_unique<DropTarget>(entry);
                                      const auto [x, y] =
                                          hvtest::XInput::onScreen(entry, gtk_widget_get_allocated_width(entry) / 2,
                                                                   gtk_widget_get_allocated_height(entry) / 2);
                                      // The dialog waits in a loop of its own: the drag runs inside it.
                                      dragged = dragTo(*field, x, y);
                                      saveScreenshot("desktop-drop-prompt-wk.png");
                                      EXPECT_FALSE(field->dropped);
                                      EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
                                      hvtest::XInput().press({}, XK_Escape);
                                      return true;
                                    },
                                    [&] { return !hvtest::DialogAnswerer::activeMessageDialog(); }},
                                   kWait));
  EXPECT_TRUE(dragged) << "the drag did not reach the prompt's field";
  EXPECT_TRUE(waitFor([&] { return run("window.answer") == ""; })) << run("window.answer");
}

class PageDragEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  LoopbackHttpServer server;
  std::optional<hvtest::XInput> person;  // once the display is up
  std::unique_ptr<DragSource> source;
  std::unique_ptr<DropTarget> view;
  int notesX = 0, notesY = 0;

  void SetUp() override {
    ExamWindowFixture::SetUp();
    if (IsSkipped()) return;
    server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
      <body style='background:#fff;margin:0'>
      <p id='passage' style='position:fixed;left:100px;top:100px;width:600px;height:300px;font-size:40px;margin:0'>
      secret secret secret secret secret secret secret secret secret secret secret secret</p>
      <textarea id='notes' style='position:fixed;left:100px;top:500px;width:600px;height:300px;font-size:40px'></textarea>
      <script>window.ticks = 0; setInterval(function () { window.ticks++; }, 50);
      window.pressed = false; window.moves = 0;
      document.addEventListener('mousedown', function () { window.pressed = true; }, true);
      document.addEventListener('mousemove', function () { window.moves++; }, true);</script></body></html>)",
                                                 "text/html"));
    setSettings({{"HomePage", server.url("/exam")}});
    showMainWindow("Exam");
    person.emplace();
  }
  void TearDown() override {
    if (person) person->holdButton(hvtest::XInput::kLeftButton, false);  // whatever step failed
    source.reset();
    view.reset();
    ExamWindowFixture::TearDown();
  }
  // Presses on the selected passage and moves toward the notes, a step at a time as the page
  // hears each move, until the drag has begun; the button stays held.
  void beginDraggingThePassage() {
    run("window.getSelection().selectAllChildren(document.getElementById('passage')); 'selected'");
    source = std::make_unique<DragSource>(widget());
    view = std::make_unique<DropTarget>(widget());
    const auto [x0, y0] = centreOnScreen("passage");
    std::tie(notesX, notesY) = centreOnScreen("notes");
    run("window.pressed = false; 'reset'");
    person->moveTo(x0, y0);
    person->holdButton(hvtest::XInput::kLeftButton, true);
    ASSERT_TRUE(waitFor([&] { return run("String(window.pressed)") == "true"; })) << "the page heard no press";
    for (int step = 1; step <= 20 && !source->begun; ++step) {
      const std::string moves = run("String(window.moves)");
      person->moveTo(x0 + (notesX - x0) * step / 20, y0 + (notesY - y0) * step / 20);
      ASSERT_TRUE(waitFor([&] { return source->begun || run("String(window.moves)") != moves; })) << "step " << step;
    }
    ASSERT_TRUE(source->begun) << "no drag began";
  }
  // Over the notes until the page has heard the drag there a few times, then lets go.
  void dropOnTheNotes() {
    const int motionsBefore = view->motions;
    int wiggle = 0;
    ASSERT_TRUE(waitFor([&] {
      person->moveTo(notesX + (++wiggle % 2 ? 3 : -3), notesY);
      return view->motions >= motionsBefore + 4;
    })) << "the drag never reached the notes";
    person->holdButton(hvtest::XInput::kLeftButton, false);
  }
  std::pair<int, int> centreOnScreen(const std::string& id) {
    const std::string centre = run(hvtest::elementCentreScript(id));
    return hvtest::XInput::onScreen(widget(), std::atoi(centre.c_str()),
                                    std::atoi(centre.c_str() + centre.find(',') + 1));
  }
};

TEST_P(PageDragEndToEnd, TextDraggedInThePageGivesAnotherProgramNothing) {
  ASSERT_NO_FATAL_FAILURE(beginDraggingThePassage());
  EXPECT_EQ(hvtest::selectionAnotherProgramReads("XdndSelection", dir.path()), "nothing");
  // The words still drop within the page.
  ASSERT_NO_FATAL_FAILURE(dropOnTheNotes());
  EXPECT_TRUE(waitFor([&] {
    return run("document.getElementById('notes').value").find("secret") != std::string::npos;
  })) << "the words did not drop in the page";
  saveScreenshot(GetParam() == Engine::WK ? "page-drag-wk.png" : "page-drag-legacy.png");
  EXPECT_TRUE(ticksGoOn());
}

// Another program takes the drag's selection while a person drags the page's words, and
// answers with its own text: what drops is its answer, so nothing drops.
TEST_P(PageDragEndToEnd, TextAnotherProgramSlipsIntoTheDragDropsNothing) {
  ASSERT_NO_FATAL_FAILURE(beginDraggingThePassage());
  const fs::path ready = dir.path() / "taken";
  auto other = hvtest::ChildProcess::start(std::string(HV_BUILD_DIR) + "/tests/desktop-program",
                                           {"take-drag", "SLIPPED-IN-TEXT", ready.string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); })) << "the other program did not take the drag's selection";
  ASSERT_NO_FATAL_FAILURE(dropOnTheNotes());
  ASSERT_TRUE(waitFor([&] { return source->ended; })) << "the drag did not end";
  EXPECT_EQ(run("document.getElementById('notes').value"), "");
  EXPECT_TRUE(ticksGoOn());
}

INSTANTIATE_TEST_SUITE_P(BothEngines, PageDragEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);
INSTANTIATE_TEST_SUITE_P(BothEngines, DesktopDropEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);
INSTANTIATE_TEST_SUITE_P(WKStyleEngine, DesktopDropOnPromptEndToEnd, ::testing::Values(Engine::WK),
                         browsertest::engineName);

}  // namespace
