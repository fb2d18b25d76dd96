// The browser's clipboard on the real engine, used as a person uses it (real X pointer and
// key events), in the delayed-security mode on both engines: Ctrl+V inserts the browser's
// clipboard text into a text field and into a rich-text (contenteditable) box, at the
// caret, as far as the field lets text in; a middle click pastes nothing of the desktop's selection; what a person
// selects gives another program nothing; the WK-style page's own paste listeners see the browser's clipboard, never
// another program's.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "gtk/exam_window_fixture.h"
#include "gtk/other_program_selection.h"
#include "hv/clipboard.h"
#include "services/HVSystemPageServices.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/page_service_stand_ins.h"

// X's headers last.
#include "gtk/x_input.h"
#include "services/HVPageSession.h"

namespace {

namespace fs = std::filesystem;
using browsertest::Engine;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

const std::string kDesktopText = "text from the desktop \u00e9";

class InternalClipboardEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  void SetUp() override {
    ExamWindowFixture::SetUp();
    // The page object's real clipboard; the other families stay stand-ins.
    HVPageServices services;
    services.system = std::make_shared<HVSystemPageServices>(HVPageSession::current());
    HVPageServices::install(HVStandInPageServices(services));
  }
  void TearDown() override {
    ExamWindowFixture::TearDown();
    HVInstallStandInPageServices();
  }

  // The exam with a text field and a rich-text box, the desktop's clipboard holding
  // kDesktopText when it starts.
  void showExam() {
    hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, kDesktopText);
    server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
      <body style='background:#fff;font-size:40px'><h1>Your answer</h1>
      <input id='answer' style='font-size:40px;width:800px'><br>
      <input id='fixed' readonly value='kept' style='font-size:40px;width:390px'>
      <input id='short' maxlength='8' style='font-size:40px;width:390px'><br>
      <input id='mail' type='email' style='font-size:40px;width:390px'>
      <span id='host' style='display:inline-block;width:390px'></span><br>
      <script>document.getElementById('host').attachShadow({mode: 'open'}).innerHTML =
        "<input id='inner' style='font-size:40px;width:380px'>";</script>
      <div id='essay' contenteditable='true' style='width:800px;height:120px;background:#eef'>Dear</div>
      <script>window.ticks = 0; setInterval(function () { window.ticks++; }, 50);</script>
      </body></html>)",
                                                 "text/html"));
    setSettings({{"HomePage", server.url("/exam")}, {"InternalClipboard", true}, {"DelayedOptions", true}});
    showMainWindow("Exam");
  }

  // Clicked as a person clicks: the field takes the keyboard, the caret at its end.
  void focus(const std::string& id) {
    hvtest::XInput().clickInWidget(widget(), run(hvtest::elementCentreScript(id)));
    ASSERT_TRUE(waitFor([&] { return run("document.activeElement.id") == id; }));
    hvtest::XInput().press({}, XK_End);
  }
  std::string text(const std::string& id) {
    return run("(function(e){return e.isContentEditable?e.textContent:e.value;})(document.getElementById('" + id +
               "'))");
  }

  LoopbackHttpServer server;
};

TEST_P(InternalClipboardEndToEnd, CtrlVInsertsTheBrowsersClipboardTextAtTheCaret) {
  showExam();
  // What the desktop copies once the test runs stays outside the WK-style page's clipboard.
  if (GetParam() == Engine::WK) hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, "copied later");
  for (const auto& [id, before] : {std::pair<std::string, std::string>{"answer", ""}, {"essay", "Dear"}}) {
    SCOPED_TRACE(id);
    focus(id);
    hvtest::XInput().press({XK_Control_L}, XK_v);
    EXPECT_TRUE(waitFor([&] { return text(id) == before + kDesktopText; })) << text(id);
  }
  saveScreenshot(GetParam() == Engine::WK ? "clipboard-paste-wk.png" : "clipboard-paste-legacy.png");
}

TEST_P(InternalClipboardEndToEnd, APasteAndACutKeepToWhatTheFieldLetsIn) {
  showExam();
  // A field with a maxlength takes as much of the paste as it has room for.
  focus("short");
  hvtest::XInput().press({XK_Control_L}, XK_v);
  EXPECT_TRUE(waitFor([&] { return text("short") == kDesktopText.substr(0, 8); })) << text("short");
  // Fields without a selection to read, and one inside a shadow root.
  focus("mail");
  hvtest::XInput().press({XK_Control_L}, XK_v);
  EXPECT_TRUE(waitFor([&] { return text("mail") == kDesktopText; })) << text("mail");
  focus("host");
  hvtest::XInput().press({XK_Control_L}, XK_v);
  const std::string inner = "document.getElementById('host').shadowRoot.getElementById('inner').value";
  EXPECT_TRUE(waitFor([&] { return run(inner) == kDesktopText; })) << run(inner);
  // A read-only field: neither a paste nor a cut changes it.
  focus("fixed");
  hvtest::XInput().press({XK_Control_L}, XK_v);
  hvtest::XInput().press({XK_Control_L}, XK_a);
  hvtest::XInput().press({XK_Control_L}, XK_x);
  // A key typed elsewhere after them: once it is in, they have been handled.
  focus("answer");
  hvtest::XInput().press({}, XK_z);
  ASSERT_TRUE(waitFor([&] { return text("answer") == "z"; })) << text("answer");
  EXPECT_EQ(text("fixed"), "kept");
}

TEST_P(InternalClipboardEndToEnd, AMiddleClickPastesNothingOfTheDesktopsSelection) {
  showExam();
  // Another program's selection.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "selected on the desktop", -1);
  for (const auto& [id, before] : {std::pair<std::string, std::string>{"answer", ""}, {"essay", "Dear"}}) {
    SCOPED_TRACE(id);
    focus(id);
    hvtest::XInput().clickInWidget(widget(), run(hvtest::elementCentreScript(id)), hvtest::XInput::kMiddleButton);
    // A key after the click: once it is typed, the click has been handled.
    hvtest::XInput().press({}, XK_End);
    hvtest::XInput().press({}, XK_z);
    ASSERT_TRUE(waitFor([&] { return text(id).find('z') != std::string::npos; })) << text(id);
    EXPECT_EQ(text(id), before + "z");
  }
}

TEST_P(InternalClipboardEndToEnd, WhatAPersonSelectsGivesAnotherProgramNothing) {
  showExam();
  // An answer selected, then the rich-text box's words: the program holds the desktop's
  // selection (the toolkit's way), but another program that reads it gets nothing.
  run("document.getElementById('answer').value = 'secret'; 'set'");
  const std::pair<std::string, std::string> selections[] = {{"answer", "secret"}, {"essay", "Dear"}};
  for (const auto& [id, selected] : selections) {
    SCOPED_TRACE(id);
    focus(id);
    hvtest::XInput().press({XK_Control_L}, XK_a);
    ASSERT_TRUE(waitFor([&] { return hvtest::primarySelectionHere() == selected; })) << "the selection was not made";
    EXPECT_EQ(hvtest::selectionAnotherProgramReads("PRIMARY", dir.path()), "nothing");
  }
}

TEST_P(InternalClipboardEndToEnd, CtrlVInsertsTheBrowsersClipboardTextIntoFramesThePageWrote) {
  showExam();
  // The usual rich-text answer boxes: a frame with no address the page writes its editor
  // into, and a srcdoc frame.
  run(R"((function () {
    var editor = '<html><body contenteditable="true" style="font-size:40px">Dear</body></html>';
    var written = document.createElement('iframe');
    written.id = 'written';
    document.body.appendChild(written);
    var doc = written.contentDocument;
    doc.open(); doc.write(editor); doc.close();
    var srcdoc = document.createElement('iframe');
    srcdoc.id = 'srcdoc';
    srcdoc.srcdoc = editor;
    document.body.appendChild(srcdoc);
  })())");
  if (GetParam() == Engine::WK) hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, "copied later");
  for (const std::string id : {"written", "srcdoc"}) {
    SCOPED_TRACE(id);
    // The legacy window's policy keeps srcdoc frames from loading.
    if (id == "srcdoc" && GetParam() == Engine::Legacy) continue;
    const std::string body = "document.getElementById('" + id + "').contentDocument.body";
    ASSERT_TRUE(waitFor([&] { return run(body + " ? " + body + ".textContent : ''") == "Dear"; }));
    hvtest::XInput().clickInWidget(widget(), run(hvtest::elementCentreScript(id)));
    ASSERT_TRUE(waitFor([&] { return run("document.activeElement.id") == id; }));
    hvtest::XInput().press({XK_Control_L}, XK_End);
    hvtest::XInput().press({XK_Control_L}, XK_v);
    EXPECT_TRUE(waitFor([&] { return run(body + ".textContent") == "Dear" + kDesktopText; }))
        << run(body + ".textContent");
  }
  saveScreenshot(GetParam() == Engine::WK ? "clipboard-frames-wk.png" : "clipboard-frames-legacy.png");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, InternalClipboardEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

// The WK-style page's own paste listeners, while another program owns the desktop's clipboard:
// they see the browser's clipboard only, whatever the page does to switch the rule off.
class PageClipboardEventsEndToEnd : public InternalClipboardEndToEnd {};

TEST_P(PageClipboardEventsEndToEnd, APastesClipboardDataIsTheBrowsersClipboardText) {
  showExam();
  const fs::path ready = dir.path() / "ready";
  auto other = hvtest::ChildProcess::start(std::string(HV_BUILD_DIR) + "/tests/desktop-program",
                                           {"clipboard", "DESKTOP-CLIP-TEXT", ready.string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); })) << "the other program does not own the clipboard";
  // What the page does before the paste, and what the field holds after it.
  struct Case {
    const char* name;
    const char* script;
    std::string expected;
  };
  const Case cases[] = {
      {"a listener that inserts the paste's data itself",
       "document.getElementById('answer').addEventListener('paste', function (e) {"
       "  e.preventDefault(); this.value = 'LISTENER:' + e.clipboardData.getData('text/plain'); }, {once: true});",
       "LISTENER:" + kDesktopText},
      {"the rule's flag switched off", "window.__hvClipboardEnabled = false;", kDesktopText},
      {"a capturing listener that stops the paste",
       "window.addEventListener('paste', function (e) { e.stopImmediatePropagation(); }, true);", kDesktopText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(std::string(c.script) + " document.getElementById('answer').value = ''; 'set'");
    focus("answer");
    hvtest::XInput().press({XK_Control_L}, XK_v);
    // A key after the paste: once it is typed, the paste has been handled.
    hvtest::XInput().press({}, XK_z);
    ASSERT_TRUE(waitFor([&] { return text("answer").find('z') != std::string::npos; })) << text("answer");
    EXPECT_EQ(text("answer"), c.expected + "z");
  }
  saveScreenshot("clipboard-page-listeners-wk.png");
}

INSTANTIATE_TEST_SUITE_P(WKStyleEngine, PageClipboardEventsEndToEnd, ::testing::Values(Engine::WK),
                         browsertest::engineName);

}  // namespace
