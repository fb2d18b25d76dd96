// Pop-up windows of the main window on the real engine under an Xvfb of their own: an
// allowed window.open opens a pop-up over the main window, a refused one opens nothing.
#include <gtest/gtest.h>

#include "gtk/real_engine_window_fixture.h"

namespace {

using hvtest::LoopbackHttpServer;

class PopupEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  void SetUp() override {
    RealEngineWindowFixture::SetUp();
    if (IsSkipped()) return;
    server.route("/start", page("Start"));
    server.route("/help", page("Help", "#cde"));
    server.route("/elsewhere", page("Elsewhere"));
    setSettings({{"HomePage", server.url("/start")}});
    // The engine's versions, as the start-up reads them from the system.
    HVSettings::settings().setSafariVersion("17.1");
    HVSettings::settings().setWebKitVersion("605.1.15");
    // The main window on the display's own screen.
    controller = HVBrowserWKWindowController::create();
    controller->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return controller->webView()->title() == "Start"; })) << controller->webView()->title();
  }

  // Runs window.open in the main page; answers whether the page got a window back.
  std::optional<bool> windowOpen(const std::string& url) {
    std::optional<bool> opened;
    controller->webView()->evaluateJavaScript(
        "window.open('" + url + "', 'help') !== null",
        [&](hv::Result<hv::Value> result) { opened = result.ok() && result->boolValue(); });
    waitFor([&] { return opened.has_value(); });
    return opened;
  }

  LoopbackHttpServer server;
};

TEST_F(PopupEndToEnd, AnAllowedPageOpensAPopupOverTheMainWindow) {
  ASSERT_EQ(windowOpen(server.url("/help")), true);
  ASSERT_EQ(controller->secondaryWindows().controllers().size(), 1u);
  auto popup = controller->secondaryWindows().controllersOf<HVSecondaryBrowserWKWindowController>().front();
  EXPECT_TRUE(waitFor([&] { return popup->webView()->title() == "Help"; })) << popup->webView()->title();
  EXPECT_TRUE(waitFor([&] { return popup->window()->title() == "Help"; })) << popup->window()->title();
  // The server sees the pop-up's own user agent, byte for byte.
  std::string userAgent;
  for (const auto& request : server.requests())
    if (request.path() == "/help") userAgent = request.header("User-Agent");
  EXPECT_EQ(userAgent, HVBrowserWKWindowController::applicationNameForUserAgent());
  EXPECT_EQ(popup->window()->level(), controller->window()->level() + 10);
  const hv::Rect main = controller->window()->frame();
  const hv::Rect frame = popup->window()->frame();
  EXPECT_EQ(frame.x, main.x + 20);
  EXPECT_EQ(frame.width, main.width - 40);
  EXPECT_EQ(frame.height, main.height - 40 - 23);
  EXPECT_TRUE(popup->window()->isKeyWindow());

  // The page closes its pop-up; the main window's list drops it.
  popup->webView()->evaluateJavaScript("window.close()", [](hv::Result<hv::Value>) {});
  EXPECT_TRUE(waitFor([&] { return controller->secondaryWindows().controllers().empty(); }));
  EXPECT_TRUE(popup->window()->isClosed());
}

TEST_F(PopupEndToEnd, APopupThePageSizedKeepsItsOwnFrame) {
  std::optional<bool> opened;
  controller->webView()->evaluateJavaScript(
      "window.open('" + server.url("/help") + "', 'sized', 'height=300') !== null",
      [&](hv::Result<hv::Value> result) { opened = result.ok() && result->boolValue(); });
  ASSERT_TRUE(waitFor([&] { return opened.has_value(); }));
  ASSERT_EQ(opened, true);
  auto popups = controller->secondaryWindows().controllersOf<HVSecondaryBrowserWKWindowController>();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_TRUE(waitFor([&] { return popups[0]->windowPlacementAndSizingSpecified(); }));
  EXPECT_EQ(popups[0]->window()->frame().width, HVSecondaryBrowserWKWindowController::kWindowRect.width);
  EXPECT_EQ(popups[0]->window()->frame().height, HVSecondaryBrowserWKWindowController::kWindowRect.height);
}

TEST_F(PopupEndToEnd, ARefusedPageOpensNothing) {
  // The same server under another name is on no white list.
  const std::string refused = "http://localhost:" + std::to_string(server.port()) + "/elsewhere";
  EXPECT_EQ(windowOpen(refused), false);
  EXPECT_TRUE(controller->secondaryWindows().controllers().empty());
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");
  EXPECT_TRUE(exitPath->steps.empty());
}

}  // namespace
