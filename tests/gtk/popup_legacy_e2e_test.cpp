// Pop-up windows of the legacy main window on the real engine under an Xvfb of their own:
// an allowed window.open opens a pop-up over the main window whose page reaches the page
// object synchronously, a refused one opens nothing. HV_SCREENSHOT_DIR, when set, receives
// a screenshot.
#include <gtest/gtest.h>

#include "browser/HVBrowserWindowController.h"
#include "browser/HVSecondaryBrowserWindowController.h"
#include "gtk/real_engine_window_fixture.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class LegacyPopupEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  LoopbackHttpServer server;

  void SetUp() override {
    RealEngineWindowFixture::SetUp();
    if (IsSkipped()) return;
    server.route("/start", page("Start"));
    // The pop-up's page asks the page object synchronously and shows the answer as its title.
    server.route("/help", LoopbackResponse::text(200, R"(<html><head><title>Help</title></head>
      <body style="background:#cde"><h1>Help</h1><script>
      document.title = 'Help ' + external.GetOSVersion();</script></body></html>)",
                                                 "text/html"));
    server.route("/elsewhere", page("Elsewhere"));
    setSettings({{"HomePage", server.url("/start")}});
    HVSettings::settings().setSafariVersion("17.1");
    HVSettings::settings().setWebKitVersion("605.1.15");
    legacy = HVBrowserWindowController::create();
    legacy->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return legacy->webView()->mainFrameTitle() == "Start"; }))
        << legacy->webView()->mainFrameTitle();
  }

  std::vector<std::shared_ptr<HVSecondaryBrowserWindowController>> popups() const {
    return legacy->secondaryWindows().controllersOf<HVSecondaryBrowserWindowController>();
  }
  // Runs window.open in the main page; answers whether the page got a window back.
  std::optional<bool> windowOpen(const std::string& url) {
    std::optional<bool> opened;
    legacy->webView()->evaluateJavaScript(
        "window.open('" + url + "', 'help') !== null",
        [&](hv::Result<hv::Value> result) { opened = result.ok() && result->boolValue(); });
    waitFor([&] { return opened.has_value(); });
    return opened;
  }
};

TEST_F(LegacyPopupEndToEnd, AnAllowedPageOpensAPopupOverTheMainWindow) {
  ASSERT_EQ(windowOpen(server.url("/help")), true);
  ASSERT_EQ(popups().size(), 1u);
  auto popup = popups().front();
  const std::string expectedTitle = "Help " + legacy->jsController()->getOSVersion();
  EXPECT_TRUE(waitFor([&] { return popup->window()->title() == expectedTitle; })) << popup->window()->title();
  // The server sees the pop-up's own user agent: the engine's, then the legacy application name.
  std::string userAgent;
  for (const auto& request : server.requests())
    if (request.path() == "/help") userAgent = request.header("User-Agent");
  EXPECT_EQ(userAgent, popup->webView()->userAgent());
  EXPECT_NE(userAgent.find(" Version/17.1 Safari/605.1.15 "), std::string::npos) << userAgent;
  EXPECT_EQ(popup->window()->level(), legacy->window()->level() + 10);
  const hv::Rect main = legacy->window()->frame();
  const hv::Rect frame = popup->window()->frame();
  EXPECT_EQ(frame.x, main.x + 20);
  EXPECT_EQ(frame.width, main.width - 40);
  EXPECT_EQ(frame.height, main.height - 40 - 23);
  EXPECT_TRUE(popup->window()->isKeyWindow());

  saveScreenshot("legacy-popup.png");

  // A click on a link the filter refuses shows the link-not-available page, filled in.
  const std::string refused = "http://localhost:" + std::to_string(server.port()) + "/elsewhere";
  popup->webView()->evaluateJavaScript("var a=document.createElement('a');a.href='" + refused +
                                           "';a.textContent='elsewhere';document.body.appendChild(a);a.click();",
                                       [](hv::Result<hv::Value>) {});
  EXPECT_TRUE(waitFor([&] {
    return popup->webView()->stringByEvaluatingJavaScript(
               "document.getElementById('error_title') ? "
               "document.getElementById('error_title').innerText : ''",
               1) == "Request Denied";
  })) << popup->webView()->mainFrameURL();
  saveScreenshot("legacy-popup-refused.png");
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");

  // The page closes its pop-up; the main window's list drops it.
  popup->webView()->evaluateJavaScript("window.close()", [](hv::Result<hv::Value>) {});
  EXPECT_TRUE(waitFor([&] { return popups().empty(); }));
  EXPECT_TRUE(popup->window()->isClosed());
  EXPECT_FALSE(legacy->window()->isClosed());
}

TEST_F(LegacyPopupEndToEnd, APopupThePageSizedKeepsItsOwnFrame) {
  std::optional<bool> opened;
  legacy->webView()->evaluateJavaScript(
      "window.open('" + server.url("/help") + "', 'sized', 'width=500') !== null",
      [&](hv::Result<hv::Value> result) { opened = result.ok() && result->boolValue(); });
  ASSERT_TRUE(waitFor([&] { return opened.has_value(); }));
  ASSERT_EQ(opened, true);
  ASSERT_EQ(popups().size(), 1u);
  auto popup = popups().front();
  EXPECT_TRUE(waitFor([&] { return popup->windowPlacementAndSizingSpecified(); }));
  EXPECT_EQ(popup->window()->frame().x, hvpopup::kWindowRect.x);
  EXPECT_EQ(popup->window()->frame().width, hvpopup::kWindowRect.width);
  EXPECT_EQ(popup->window()->frame().height, hvpopup::kWindowRect.height);
}

TEST_F(LegacyPopupEndToEnd, ARefusedPageOpensNothing) {
  // The same server under another name is on no white list.
  const std::string refused = "http://localhost:" + std::to_string(server.port()) + "/elsewhere";
  EXPECT_EQ(windowOpen(refused), false);
  EXPECT_TRUE(popups().empty());
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");
  EXPECT_TRUE(exitPath->steps.empty());
}

}  // namespace
