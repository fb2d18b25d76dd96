// The page's own prompt() on the real engine, answered as a person answers it (real X key
// and pointer events), while another program's texts sit in the desktop's clipboard and
// primary selection: the dialog's field pastes the browser's clipboard only, a middle
// click pastes nothing, what is copied there goes to the browser's clipboard, and what is
// selected there gives another program nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "gtk/other_program_selection.h"
#include "gtk/real_engine_window_fixture.h"
#include "hv/clipboard.h"
#include "hv/text_field_clipboard.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "services/HVTextFieldClipboard.h"
#include "support/loopback_http_server.h"
#include "support/page_service_stand_ins.h"

// X's headers last.
#include "gtk/dialog_answerer.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class PromptClipboardEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  void SetUp() override {
    RealEngineWindowFixture::SetUp();
    // The page object's real clipboard, and the program's text fields on it, as the
    // program wires them; the other families stay stand-ins.
    system = std::make_shared<HVSystemPageServices>(HVPageSession::current());
    HVPageServices services;
    services.system = system;
    HVPageServices::install(HVStandInPageServices(services));
    hv::TextFieldClipboard::install(std::make_shared<HVTextFieldClipboard>());
  }
  void TearDown() override {
    hv::TextFieldClipboard::install(nullptr);
    RealEngineWindowFixture::TearDown();
    HVInstallStandInPageServices();
  }

  std::shared_ptr<HVSystemPageServices> system;
  LoopbackHttpServer server;
};

TEST_F(PromptClipboardEndToEnd, TheDialogsFieldUsesTheBrowsersClipboardOnly) {
  server.route("/exam", page("Exam"));
  setSettings({{"HomePage", server.url("/exam")}, {"InternalClipboard", true}});
  showWindow();
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Exam"; })) << controller->webView()->title();
  // What the page copied, and what other programs put on the desktop since the start.
  system->setClipboard("copied in the exam");
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "from another program", -1);

  // In the field: a name, Ctrl+V, a middle click, then all of it copied with Ctrl+A, Ctrl+C.
  hvtest::DialogAnswerer person("ab", [](GtkWidget* field, hvtest::XInput& input) {
    input.press({XK_Control_L}, XK_v);
    // Another program's selection, made while the dialog shows.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "selected in another program", -1);
    input.clickInWidget(field, 5, gtk_widget_get_allocated_height(field) / 2, hvtest::XInput::kMiddleButton);
    // The desktop's selection would arrive after a reply from its owner: time for it.
    hv::RunLoop::main().runUntil(
        [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(field))).find("selected") != std::string::npos; }, 3);
    input.press({}, XK_End);
    input.press({XK_Control_L}, XK_a);
    input.press({XK_Control_L}, XK_c);
    input.press({}, XK_End);
  });
  controller->webView()->evaluateJavaScript(
      "setTimeout(function () { document.title = 'answer:' + prompt('Your name?', ''); }, 0)",
      [](hv::Result<hv::Value>) {});
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title().starts_with("answer:"); }));
  EXPECT_EQ(controller->webView()->title(), "answer:abcopied in the exam");
  EXPECT_EQ(person.informativeText(), "Your name?");
  // Copied into the browser's clipboard; the desktop's keeps the other program's text.
  EXPECT_EQ(system->readClipBoard(), "abcopied in the exam");
  EXPECT_EQ(hv::Clipboard::shared().text(hv::kClipboardTypePlainText), "from another program");
}

TEST_F(PromptClipboardEndToEnd, AnAnswerSelectedInTheDialogGivesAnotherProgramNothing) {
  server.route("/exam", page("Exam"));
  setSettings({{"HomePage", server.url("/exam")}, {"InternalClipboard", true}});
  showWindow();
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Exam"; })) << controller->webView()->title();
  // The answer typed, then the keyboard out of the field and back, which selects what it holds.
  std::string read = "(not read)";
  hvtest::DialogAnswerer person("secret", [&](GtkWidget* field, hvtest::XInput& input) {
    input.press({XK_Shift_L}, XK_Tab);
    input.press({}, XK_Tab);
    const bool selected = hv::RunLoop::main().runUntil(
        [&] { return hvtest::primarySelectionHere() == "secret" && gtk_widget_has_focus(field); }, kWait);
    read = selected ? hvtest::selectionAnotherProgramReads("PRIMARY", dir.path()) : "(the answer was not selected)";
  });
  controller->webView()->evaluateJavaScript(
      "setTimeout(function () { document.title = 'answer:' + prompt('Your name?', ''); }, 0)",
      [](hv::Result<hv::Value>) {});
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title().starts_with("answer:"); }));
  EXPECT_EQ(controller->webView()->title(), "answer:secret");
  EXPECT_EQ(read, "nothing");
}

}  // namespace
