// The tab layout on the real engine under an Xvfb of its own: the main page starts it,
// adds a tab, lists the tabs and hears a tab event over the bridge; a tab outside the
// window's URL filter is refused. HV_SCREENSHOT_DIR, when set, receives a screenshot.
#include <gtest/gtest.h>

#include "browser/HVTabViewController.h"
#include "gtk/real_engine_window_fixture.h"
#include "support/loopback_http_server.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class TabEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  static LoopbackResponse html(const std::string& title, const std::string& body) {
    return LoopbackResponse::text(
        200, "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>", "text/html");
  }
  std::string evaluate(const std::string& script) { return evaluateIn(*controller->webView(), script); }
};

TEST_F(TabEndToEnd, APageStartsTabsAddsOneListsThemAndHearsItsEvent) {
  LoopbackHttpServer server;
  server.route("/start", html("Start", R"(<h1>Question 1</h1><p>The test page stays on the left.</p><script>
    window.results = [];
    (function setup(callback) {
      if (window.WebViewJavascriptBridge) { return callback(WebViewJavascriptBridge); }
      window.WVJBCallbacks = [callback];
      var frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = 'https://__bridge_loaded__';
      document.documentElement.appendChild(frame);
    })(function (bridge) {
      bridge.callHandler('addTabEventListener', {params: [{'0': 'TabUrlLoaded'}]}, function (r) {
        results.push('loaded ' + (typeof r === 'string' ? r : JSON.stringify(r)));
      });
      document.title = 'Ready';
    });
  </script>)"));
  server.route("/tab", html("Tab page", "<h1>Reading material</h1><p>Opened in a tab beside the test.</p>"));
  setSettings({{"HomePage", server.url("/start")}});
  // The window fills the display, as it does for a candidate.
  controller = HVBrowserWKWindowController::create();
  controller->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Ready"; })) << controller->webView()->title();

  EXPECT_EQ(evaluate("external.startTabUI({sizePercentage: 40, minDriverSizePercentage: 20, tabLimit: 2, "
                     "colorScheme: {backgroundColor: '#2E4057', foregroundColor: 'F4F4F4'}})"),
            "Tab UI started successfully");
  evaluate("external.addTab({startUrl: '" + server.url("/tab") +
           "', title: 'Reading', showCloseButton: true, displayedNavigation: ['back', 'forward', 'refresh']})"
           ".then(function (r) { results.push('added ' + r); }); 1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "2"; })) << evaluate("JSON.stringify(results)");
  const std::string results = evaluate("JSON.stringify(results)");
  EXPECT_NE(results.find("added {"), std::string::npos) << results;
  EXPECT_NE(results.find("loaded "), std::string::npos) << results;
  EXPECT_NE(results.find("/tab"), std::string::npos) << results;

  HVTabViewController& tabs = *controller->tabViewController();
  ASSERT_EQ(tabs.tabCount(), 1u);
  EXPECT_TRUE(waitFor([&] { return tabs.webViewAt(0)->title() == "Tab page"; }));
  // The pane, its bar and buttons and the tab's page are widgets of the window.
  for (const std::shared_ptr<hv::View>& view :
       std::vector<std::shared_ptr<hv::View>>{tabs.tabPane(), tabs.tabBar(), tabs.tabButtonAt(0), tabs.closeButtonAt(0),
                                              tabs.navigationButton(0, "refresh"), tabs.webViewAt(0)})
    EXPECT_NE(view->native, nullptr);
  evaluate("external.getTabs().then(function (t) { results.push(t); }); 1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "3"; }));
  const hv::Value list = hv::Value::fromJSON(evaluate("results[2]")).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["currentUrl"], hv::Value(server.url("/tab")));
  EXPECT_EQ(list[0]["title"], hv::Value("Reading"));

  // A host outside the window's filter is refused and never asked for.
  evaluate("external.addTab({startUrl: 'http://localhost:" + std::to_string(server.port()) +
           "/tab'}).catch(function (e) { results.push('refused ' + e); }); 1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "4"; }));
  EXPECT_EQ(evaluate("results[3]"), "refused Disallowed URL Triggered");
  EXPECT_EQ(tabs.tabCount(), 1u);

  saveScreenshot("tabs.png");

  EXPECT_EQ(evaluate("external.endTabUI().then(function (t) { results.push(t); }); 1"), "1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "5"; }));
  EXPECT_EQ(controller->webView()->superview(), controller->window()->contentView().get());
}

}  // namespace
