// Pop-ups that end with no page of their own, on both engines' real main windows under an
// Xvfb of their own: a sign-on redirect to a refused host, an answer with no content and a
// blank pop-up sent to a refused host each close themselves; a pop-up still showing its
// page closes with Ctrl+W pressed as a person presses it. None leaves a window over the exam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "browser/HVSecondaryBrowserWindowController.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/x_screen.h"
#include "support/loopback_http_server.h"

// X's headers last.
#include "gtk/x_input.h"

namespace {

using browsertest::Engine;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class PopupCloseEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  LoopbackHttpServer server;
  // Made once the fixture has its display.
  std::unique_ptr<hvtest::XScreen> screen;
  size_t windowsBefore = 0;

  void showExam() {
    server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
      <body style='background:#fff;font-size:40px'><h1>Exam in progress</h1>
      <script>window.ticks = 0; setInterval(function () { window.ticks++; }, 50);</script>
      </body></html>)",
                                                 "text/html"));
    server.route("/help", page("Help", "#cde"));
    server.route("/sign-on", LoopbackResponse::redirect(302, refusedURL()));
    server.route("/nothing", LoopbackResponse::text(204, ""));
    LoopbackResponse attachment = LoopbackResponse::text(200, "answers", "text/plain");
    attachment.headers.emplace_back("Content-Disposition", "attachment; filename=\"answers.txt\"");
    server.route("/attachment", attachment);
    server.route("/elsewhere", page("Elsewhere"));
    setSettings({{"HomePage", server.url("/exam")}, {"AllowFileDownload", false}});
    showMainWindow("Exam");
    screen = std::make_unique<hvtest::XScreen>(std::getenv("DISPLAY"));
    ASSERT_TRUE(screen->ok());
    windowsBefore = screen->shownWindows().size();
  }
  // The same server under another name: on no white list.
  std::string refusedURL() { return "http://localhost:" + std::to_string(server.port()) + "/elsewhere"; }
  bool requested(const std::string& path) {
    for (const auto& request : server.requests())
      if (request.path() == path) return true;
    return false;
  }
  // Runs `script` in the exam page, where `popup` is what window.open answered; true when
  // a pop-up opened.
  bool openPopup(const std::string& url, const std::string& script = "") {
    return run("(function(){window.popup = window.open('" + url + "'); if (!window.popup) return 'none'; " + script +
               "; return 'opened';})()") == "opened";
  }
  GtkWidget* popupWidget(HVSecondaryWindow& popup) {
    if (auto* wk = dynamic_cast<HVSecondaryBrowserWKWindowController*>(&popup))
      return hv::gtk::engineWidget(wk->webView()->engine());
    return hv::gtk::engineWidget(dynamic_cast<HVSecondaryBrowserWindowController&>(popup).webView()->engine());
  }
  // Runs a script in a pop-up's page, as the exam's `run` does in the exam.
  std::string runInPopup(HVSecondaryWindow& popup, const std::string& script) {
    if (auto* wk = dynamic_cast<HVSecondaryBrowserWKWindowController*>(&popup))
      return evaluateIn(*wk->webView(), script);
    return evaluateIn(*dynamic_cast<HVSecondaryBrowserWindowController&>(popup).webView(), script);
  }
  // No pop-up left, in the list or on the screen.
  bool popupsGone() { return popups().controllers().empty() && screen->shownWindows().size() == windowsBefore; }
};

TEST_P(PopupCloseEndToEnd, APopupLeftWithNoPageOfItsOwnClosesItself) {
  showExam();
  struct Case {
    const char* name;
    std::string url, script;
  };
  for (const Case& c : {Case{"sign-on redirect to a refused host", server.url("/sign-on"), ""},
                        Case{"answered with no content", server.url("/nothing"), ""},
                        Case{"blank, then sent to a refused host", "about:blank",
                             "window.popup.location.href = '" + refusedURL() + "'"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(openPopup(c.url, c.script));
    EXPECT_TRUE(waitFor([&] { return popupsGone(); }))
        << popups().controllers().size() << " pop-ups, " << screen->shownWindows().size() << " windows";
  }
  saveScreenshot(GetParam() == Engine::WK ? "popups-closed-wk.png" : "popups-closed-legacy.png");
  EXPECT_FALSE(requested("/elsewhere"));
  EXPECT_EQ(engine().title(), "Exam");
  EXPECT_TRUE(ticksGoOn());
  EXPECT_TRUE(exitPath->steps.empty());
}

// window.open('') opens a blank window the page writes into (a printout, a notes sheet): it
// opens, shows what was written and stays, taking typing like any page.
TEST_P(PopupCloseEndToEnd, ABlankPopupThePageWritesIntoOpensAndStays) {
  showExam();
  ASSERT_TRUE(openPopup("", R"(window.popup.document.write(
      "<html><head><title>Notes</title></head><body style='background:#fd8'><h1>Written notes</h1>"
      + "<input id='note' style='font-size:30px'></body></html>"); window.popup.document.close())"))
      << "window.open('') answered null";
  ASSERT_TRUE(waitFor([&] { return popups().controllers().size() == 1; }));
  const auto popup = popups().controllers()[0];
  ASSERT_TRUE(waitFor([&] { return runInPopup(*popup, "document.body.innerText").find("Written notes") == 0; }));

  // Typed into, as a person types: the window is still there, with its page.
  hvtest::XInput input;
  input.clickInWidget(popupWidget(*popup), runInPopup(*popup, hvtest::elementCentreScript("note")));
  ASSERT_TRUE(waitFor([&] { return runInPopup(*popup, "document.activeElement.id") == "note"; }));
  input.press({}, XK_o);
  input.press({}, XK_k);
  EXPECT_TRUE(waitFor([&] { return runInPopup(*popup, "document.getElementById('note').value") == "ok"; }));
  saveScreenshot(GetParam() == Engine::WK ? "popup-written-blank-wk.png" : "popup-written-blank-legacy.png");
  EXPECT_FALSE(popup->window()->isClosed());
  EXPECT_EQ(popups().controllers().size(), 1u);
  EXPECT_EQ(run("window.popup && !window.popup.closed ? window.popup.document.title : 'closed'"), "Notes");
  EXPECT_EQ(engine().title(), "Exam");
  EXPECT_TRUE(exitPath->steps.empty());
}

TEST_P(PopupCloseEndToEnd, CtrlWClosesAPopupThatStillShowsItsPage) {
  showExam();
  ASSERT_TRUE(openPopup(server.url("/help")));
  ASSERT_TRUE(waitFor(
      [&] { return popups().controllers().size() == 1 && popups().controllers()[0]->window()->title() == "Help"; }));
  // Its page goes to an attachment, which is refused: the page stays.
  run("window.popup.location.href = '/attachment'");
  ASSERT_TRUE(waitFor([&] { return requested("/attachment"); }));
  hv::RunLoop::main().runFor(1);
  ASSERT_EQ(popups().controllers().size(), 1u);
  saveScreenshot(GetParam() == Engine::WK ? "popup-after-attachment-wk.png" : "popup-after-attachment-legacy.png");

  // A click into the pop-up (it has the keyboard), then Ctrl+W.
  const auto popup = popups().controllers()[0];
  hvtest::XInput input;
  input.clickInWidget(popupWidget(*popup), 300, 300);
  input.press({XK_Control_L}, XK_w);
  EXPECT_TRUE(waitFor([&] { return popupsGone(); }))
      << popups().controllers().size() << " pop-ups, " << screen->shownWindows().size() << " windows";
  EXPECT_TRUE(popup->window()->isClosed());
  EXPECT_EQ(engine().title(), "Exam");
  EXPECT_TRUE(ticksGoOn());
}

INSTANTIATE_TEST_SUITE_P(BothEngines, PopupCloseEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
