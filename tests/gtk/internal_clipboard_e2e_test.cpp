// The browser's own clipboard on the real engine, used as a person uses it (real X pointer
// and key events): in the delayed-security mode the desktop's text, copied into the browser
// at start, is what Ctrl+V inserts into the page's text field.
#include <gtest/gtest.h>

#include "gtk/real_engine_window_fixture.h"
#include "gtk_web_engine.h"
#include "hv/clipboard.h"
#include "services/HVSystemPageServices.h"
#include "support/page_service_stand_ins.h"

// X's headers last.
#include "gtk/x_input.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class InternalClipboardEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  void SetUp() override {
    RealEngineWindowFixture::SetUp();
    if (IsSkipped()) return;
    // The page object's real clipboard; the other families stay stand-ins.
    HVPageServices services;
    services.system = std::make_shared<HVSystemPageServices>();
    HVPageServices::install(HVStandInPageServices(services));
  }
  void TearDown() override {
    RealEngineWindowFixture::TearDown();
    HVInstallStandInPageServices();
  }
  std::string run(const std::string& script) { return evaluateIn(*controller->webView(), script); }
};

TEST_F(InternalClipboardEndToEnd, CtrlVInDelayedSecurityModeInsertsTheDesktopsText) {
  const std::string desktopText = "text from the desktop \u00e9";
  hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, desktopText);
  LoopbackHttpServer server;
  server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
    <body style='background:#fff'><h1>Your answer</h1>
    <input id='answer' style='font-size:40px;width:800px'></body></html>)",
                                               "text/html"));
  setSettings({{"HomePage", server.url("/exam")}, {"InternalClipboard", true}, {"DelayedOptions", true}});
  controller = HVBrowserWKWindowController::create();
  controller->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Exam" && !controller->webView()->isLoading(); }))
      << controller->webView()->title();

  // Clicked as a person clicks: the field takes the keyboard.
  hvtest::XInput input;
  input.clickInWidget(hv::gtk::engineWidget(controller->webView()->engine()),
                      run(hvtest::elementCentreScript("answer")));
  ASSERT_TRUE(waitFor([&] { return run("document.activeElement.id") == "answer"; }));

  input.press({XK_Control_L}, XK_v);
  EXPECT_TRUE(waitFor([&] { return run("document.getElementById('answer').value") == desktopText; }))
      << run("document.getElementById('answer').value");
  saveScreenshot("internal-clipboard-paste.png");
}

}  // namespace
