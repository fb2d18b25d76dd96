// The page's dialogs on both engines' real main windows, closed as a person closes them
// (Escape, the window's close box: real X events), with the admin quit keys struck while one
// is up or just answered, and with the page's web process killed under one: a closed dialog
// gives the page its cancel answer and the test goes on; the quit keys end the run whatever
// dialog waits; a dialog goes with its page's web process, and the page comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/HVApplication.h"
#include "gtk/default_quit_keys.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/loop_steps.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/loopback_http_server.h"

// X's headers last.
#include "gtk/dialog_answerer.h"

namespace {

using browsertest::Engine;
using hvtest::DialogAnswerer;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

// A dialog the page opens: the script that opens it, the script that reads what the page got
// once it is closed, and the answer a closed dialog gives.
struct PageDialog {
  const char* name;
  const char* open;
  const char* answer;
  const char* cancelAnswer;
};

const std::vector<PageDialog>& pageDialogs(Engine engine) {
  static const std::vector<PageDialog> all{
      {"alert", "window.answer = 'waiting'; alert('Read this'); window.answer = 'read';", "window.answer", "read"},
      {"confirm", "window.answer = String(confirm('Sure?'));", "window.answer", "false"},
      // The text panel's one button answers its field.
      {"prompt", "window.answer = String(prompt('Your name?', 'x'));", "window.answer", ""},
      {"leave-page question", "location.href = '/elsewhere';", "location.pathname", "/exam"},
  };
  // The legacy engine answers a page's own prompt without a panel.
  static const std::vector<PageDialog> legacy{all[0], all[1], all[3]};
  return engine == Engine::WK ? all : legacy;
}

class PageDialogsEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  LoopbackHttpServer server;
  std::unique_ptr<HVApplication> application;

  void SetUp() override {
    ExamWindowFixture::SetUp();
    if (IsSkipped()) return;
    application = std::make_unique<HVApplication>(std::make_shared<hvtest::DefaultQuitKeys>());
    server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
      <body style='background:#2266aa;color:#fff;font-size:40px'><h1 id='heading'>Exam in progress</h1>
      <script>window.ticks = 0; setInterval(function () { window.ticks++; }, 50);
      window.onbeforeunload = function (e) { e.preventDefault(); e.returnValue = 'Your answers are lost.'; };
      </script></body></html>)",
                                                 "text/html"));
    server.route("/elsewhere", page("Elsewhere"));
    // Whether the page's endless alerts go on (asked after each one).
    server.setHandler([this](const hvtest::RecordedRequest& request) {
      if (request.path() == "/more") return LoopbackResponse::text(200, moreAlerts ? "more" : "stop");
      return LoopbackResponse::text(404, "no such page");
    });
    setSettings({{"HomePage", server.url("/exam")}});
  }
  void TearDown() override {
    closeMainWindow();
    ExamWindowFixture::TearDown();
    application.reset();
  }

  // The exam, clicked once as a person would (a page asks before it is left only then).
  void showExam() {
    showMainWindow("Exam");
    hvtest::XInput().clickInWidget(widget(), run(hvtest::elementCentreScript("heading")));
    ASSERT_TRUE(waitFor([&] { return run("navigator.userActivation.hasBeenActive") == "true"; }));
  }
  void closeMainWindow() {
    HVJavaScriptAccessible::setBrowserWindowController(nullptr);
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    controller.reset();
    legacy.reset();
  }
  std::shared_ptr<HVJavaScriptAccessible> pageObject() {
    return GetParam() == Engine::WK ? controller->jsController() : legacy->jsController();
  }
  // Opens the dialog from the page's own timer: the page waits in it, the test does not.
  void open(const PageDialog& dialog) {
    run(std::string("setTimeout(function () { ") + dialog.open + " }, 0); 'opened'");
  }
  static GtkWidget* shownDialog() { return GTK_WIDGET(DialogAnswerer::activeMessageDialog()); }
  // How often the page asked for this path.
  size_t requestsFor(const std::string& path) {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.path() == path;
    return count;
  }

  std::atomic<bool> moreAlerts{true};
};

// The main texts of the message dialogs on the screen, and of the one that has the keyboard.
struct ShownDialogs {
  std::vector<std::string> texts;
  std::string active;
};
ShownDialogs shownDialogs() {
  ShownDialogs shown;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_mapped(GTK_WIDGET(item->data))) continue;
    gchar* text = nullptr;
    g_object_get(item->data, "text", &text, nullptr);
    shown.texts.emplace_back(text ? text : "");
    if (gtk_window_is_active(GTK_WINDOW(item->data))) shown.active = shown.texts.back();
    g_free(text);
  }
  g_list_free(toplevels);
  return shown;
}

void strikeQuitKeys() { hvtest::XInput().press({XK_Control_L, XK_Shift_L}, XK_q); }

TEST_P(PageDialogsEndToEnd, AClosedDialogGivesItsCancelAnswerAndTheTestGoesOn) {
  showExam();
  for (const PageDialog& dialog : pageDialogs(GetParam())) {
    for (const std::string way : {"Escape", "close box"}) {
      SCOPED_TRACE(std::string(dialog.name) + ", " + way);
      open(dialog);
      hvtest::XInput person;
      ASSERT_TRUE(hvtest::runLoopSteps({[&] {
                                          GtkWidget* shown = shownDialog();
                                          if (!shown) return false;
                                          if (way == "Escape") {
                                            saveScreenshot(std::string("page-dialog-") +
                                                           (GetParam() == Engine::WK ? "wk-" : "legacy-") +
                                                           dialog.name + ".png");
                                            person.press({}, XK_Escape);
                                          } else {
                                            person.clickCloseBox(shown);
                                          }
                                          return true;
                                        },
                                        [&] { return !shownDialog(); }},
                                       kWait));
      EXPECT_TRUE(waitFor([&] { return run(dialog.answer) == dialog.cancelAnswer; })) << run(dialog.answer);
      EXPECT_EQ(engine().title(), "Exam");
      EXPECT_TRUE(ticksGoOn());
    }
  }
  EXPECT_TRUE(pageObject()->closeBrowserCodes().empty());
  EXPECT_TRUE(exitPath->steps.empty());
}

// The page's words in the dialog that has the keyboard ("" when none has it).
std::string activeDialogsWords() {
  std::string words;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_mapped(GTK_WIDGET(item->data)) ||
        !gtk_window_is_active(GTK_WINDOW(item->data)))
      continue;
    gchar* secondary = nullptr;
    g_object_get(item->data, "secondary-text", &secondary, nullptr);
    words = secondary ? secondary : "";
    g_free(secondary);
  }
  g_list_free(toplevels);
  return words;
}

// One script's dialogs one after another, each answered by keys alone as it comes: Return,
// and on the text panel the typed answer then Return, with no click into its field first.
TEST_P(PageDialogsEndToEnd, DialogsOneAfterAnotherAreAnsweredByKeysAlone) {
  const bool withPrompt = GetParam() == Engine::WK;  // the legacy engine shows no text panel
  showExam();
  run(std::string("setTimeout(function () { alert('one'); window.confirmed = confirm('two'); ") +
      (withPrompt ? "window.typed = prompt('three', ''); " : "") + "}, 0); 'opened'");
  hvtest::XInput person;
  const auto answerWhenActive = [&](const char* words, const std::string& typed) {
    return [&person, words, typed] {
      if (activeDialogsWords() != words) return false;
      for (char c : typed) person.press({}, static_cast<hvtest::KeySymbol>(c));
      if (!typed.empty()) saveScreenshot("page-dialog-typed-prompt.png");
      person.press({}, XK_Return);
      return true;
    };
  };
  std::vector<std::function<bool()>> steps{answerWhenActive("one", ""), answerWhenActive("two", "")};
  if (withPrompt) steps.push_back(answerWhenActive("three", "hello"));
  steps.push_back([&] { return !shownDialog(); });
  ASSERT_TRUE(hvtest::runLoopSteps(steps, kWait));
  EXPECT_TRUE(waitFor([&] { return run("String(window.confirmed)") == "true"; })) << run("String(window.confirmed)");
  if (withPrompt) {
    EXPECT_TRUE(waitFor([&] { return run("String(window.typed)") == "hello"; })) << run("String(window.typed)");
  }
  EXPECT_TRUE(ticksGoOn());
}

TEST_P(PageDialogsEndToEnd, TheQuitKeysEndTheRunWhateverDialogIsUp) {
  const std::vector<std::pair<std::vector<hvtest::KeySymbol>, hvtest::KeySymbol>> quitKeys{
      {{XK_Control_L, XK_Shift_L}, XK_q}, {{XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F10}};
  size_t next = 0;
  for (const PageDialog& dialog : pageDialogs(GetParam())) {
    SCOPED_TRACE(dialog.name);
    // The quit ends the window (here the exit path only records it): a new one each time.
    exitPath->steps.clear();
    showExam();
    const auto& [modifiers, key] = quitKeys[next++ % quitKeys.size()];
    std::shared_ptr<HVJavaScriptAccessible> page = pageObject();
    open(dialog);
    hvtest::XInput person;
    int looks = 0;  // of the step that waits for the quit, five a second
    ASSERT_TRUE(hvtest::runLoopSteps({[&] {
                                        if (!shownDialog()) return false;
                                        person.press(modifiers, key);
                                        return true;
                                      },
                                      // (Given up after the wait's bound: the dialog is closed, the test fails.)
                                      [&] { return !page->closeBrowserCodes().empty() || ++looks > kWait * 5; },
                                      // The recording exit path leaves the dialog up.
                                      [&] {
                                        if (shownDialog()) person.press({}, XK_Escape);
                                        return !shownDialog();
                                      }},
                                     kWait));
    EXPECT_EQ(page->closeBrowserCodes(), (std::vector<int32_t>{10}));
    EXPECT_TRUE(waitFor([&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; }));
    closeMainWindow();
  }
}

// The quit keys struck once as the person answers one of a page's endless alerts: with the
// answer (the answered dialog still has the keyboard), as the answered dialog goes, and once
// it has gone, before the page's next one. Their message shows, no page dialog covers it (the
// page's alerts go on unseen meanwhile), and its OK ends the run with 10.
TEST_P(PageDialogsEndToEnd, OneStrikeOfTheQuitKeysAmidEndlessAlertsEndsTheRun) {
  static constexpr const char* kQuitTitle = "Quit the test?";
  setSettings({{"HomePage", server.url("/exam")},
               {"DisplayMessageWhenAdminQuitKeyPressed", true},
               {"AdminQuitKeyMessageAlertTitle", kQuitTitle},
               {"AdminQuitKeyMessageAlertBody", "The proctor ends the test."}});
  enum class Strike { WithTheAnswer, AsTheDialogGoes, OnceItHasGone };
  for (const Strike strike : {Strike::WithTheAnswer, Strike::AsTheDialogGoes, Strike::OnceItHasGone}) {
    SCOPED_TRACE("strike " + std::to_string(static_cast<int>(strike)));
    exitPath->steps.clear();
    moreAlerts = true;
    showExam();
    std::shared_ptr<HVJavaScriptAccessible> page = pageObject();
    run("setTimeout(function () { for (;;) { alert('Once more'); var x = new XMLHttpRequest(); "
        "x.open('GET', '/more', false); x.send(); if (x.responseText !== 'more') break; } }, 0); 'opened'");
    hvtest::XInput person;
    const auto quitMessageShown = [] {
      const auto texts = shownDialogs().texts;
      return std::find(texts.begin(), texts.end(), kQuitTitle) != texts.end();
    };
    GtkWidget* answered = nullptr;  // the page's dialog answered, until it is gone
    bool messageShown = false, covered = false;
    size_t asked = 0;
    int looks = 0;  // of a step that waits, five a second: given up after the wait's bound
    const auto givenUp = [&] { return ++looks > kWait * 5; };
    ASSERT_TRUE(hvtest::runLoopSteps(
        {[&] {
           answered = shownDialog();
           if (!answered) return false;
           g_object_add_weak_pointer(G_OBJECT(answered), reinterpret_cast<gpointer*>(&answered));
           if (strike == Strike::AsTheDialogGoes) {
             g_signal_connect(answered, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer) { strikeQuitKeys(); }), nullptr);
           } else if (strike == Strike::OnceItHasGone) {
             // Once the server has taken it down.
             g_signal_connect(answered, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                                hv::RunLoop::main().post([] {
                                  gdk_display_sync(gdk_display_get_default());
                                  strikeQuitKeys();
                                });
                              }),
                              nullptr);
           }
           person.press({}, XK_Return);
           if (strike == Strike::WithTheAnswer) strikeQuitKeys();
           return true;
         },
         [&] {
           messageShown = quitMessageShown();
           asked = requestsFor("/more");
           return messageShown || givenUp();
         },
         // The page asks again a few times, or one of its dialogs shows over the message. (Keys
         // the answered dialog still got put the message over it: the page waits for it.)
         [&] {
           const std::string active = shownDialogs().active;
           covered = messageShown && !active.empty() && active != kQuitTitle;
           return !messageShown || covered || answered || requestsFor("/more") >= asked + 3 || givenUp();
         },
         [&] {
           if (strike == Strike::OnceItHasGone)
             saveScreenshot(std::string("quit-message-amid-alerts-") + (GetParam() == Engine::WK ? "wk" : "legacy") +
                            ".png");
           moreAlerts = false;
           person.press({}, XK_Return);
           return true;
         },
         [&] { return !page->closeBrowserCodes().empty() || givenUp(); },
         // The recording exit path leaves the page running: its last alerts are closed.
         [&] {
           if (shownDialog()) person.press({}, XK_Escape);
           return !shownDialog();
         }},
        kWait));
    EXPECT_TRUE(messageShown) << "the quit keys were lost";
    EXPECT_FALSE(covered) << "a page dialog showed over the quit message";
    EXPECT_EQ(page->closeBrowserCodes(), (std::vector<int32_t>{10}));
    if (answered) g_object_remove_weak_pointer(G_OBJECT(answered), reinterpret_cast<gpointer*>(&answered));
    closeMainWindow();
  }
}

// The page's web process is killed while one of its dialogs waits: the dialog goes at once
// (nobody is left to hear its answer) and the page comes back under it, drawn and running.
TEST_P(PageDialogsEndToEnd, ADialogGoesWithItsPagesWebProcessAndThePageComesBack) {
  for (const PageDialog& dialog : pageDialogs(GetParam())) {
    SCOPED_TRACE(dialog.name);
    // A window each: ends one after the other would end on the error page.
    showExam();
    const size_t loads = requestsFor("/exam");
    open(dialog);
    bool gone = false;
    int looks = 0;
    ASSERT_TRUE(hvtest::runLoopSteps({[&] {
                                        if (!shownDialog()) return false;
                                        killWebProcess();
                                        return true;
                                      },
                                      [&] { return (gone = !shownDialog()) || ++looks > kWait * 5; },
                                      [&] {
                                        if (shownDialog()) hvtest::XInput().press({}, XK_Escape);
                                        return !shownDialog();
                                      }},
                                     kWait));
    EXPECT_TRUE(gone) << "the dialog stayed";
    ASSERT_TRUE(waitFor([&] {
      return requestsFor("/exam") > loads && engine().title() == "Exam" && !engine().isLoading() && ticks() > 0;
    }));
    EXPECT_TRUE(ticksGoOn());
    EXPECT_TRUE(waitFor([&] { return viewShows({0x22, 0x66, 0xaa}); })) << "the page is not drawn";
    saveScreenshot(std::string("page-dialog-process-end-") + (GetParam() == Engine::WK ? "wk-" : "legacy-") +
                   dialog.name + ".png");
    closeMainWindow();
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, PageDialogsEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
