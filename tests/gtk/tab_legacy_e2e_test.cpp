// The tab layout from a page on the legacy engine, on the real engine under an Xvfb of its
// own: the page starts it through "external", adds a tab whose promise resolves, hears the
// tab's event through the function it handed over and lists the tabs; a tab outside the
// window's URL filter is rejected. HV_SCREENSHOT_DIR, when set, receives a screenshot.
#include <gtest/gtest.h>

#include "browser/HVBrowserWindowController.h"
#include "browser/HVTabViewController.h"
#include "gtk/real_engine_window_fixture.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class LegacyTabEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  std::string evaluate(const std::string& script) { return evaluateIn(*legacy->webView(), script); }
};

TEST_F(LegacyTabEndToEnd, APageStartsTabsAddsOneHearsItsEventAndListsThem) {
  LoopbackHttpServer server;
  server.route("/start", LoopbackResponse::text(200, R"(<html>
    <head><title>Start</title></head><body><h1>Question 1</h1><script>
    window.results = [];
    external.addTabEventListener('TabUrlLoaded', function (r) { results.push('loaded ' + r); });
    document.title = 'Ready';
    </script></body></html>)",
                                                "text/html"));
  server.route("/tab", page("Tab page", "#efe"));
  setSettings({{"HomePage", server.url("/start")}});
  legacy = HVBrowserWindowController::create();
  legacy->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return legacy->webView()->mainFrameTitle() == "Ready"; }))
      << legacy->webView()->mainFrameTitle();

  // Started: no answer on this engine; a wrong start throws in the page.
  EXPECT_EQ(evaluate("try { external.startTabUI({sizePercentage: 40}); 'no throw' } catch (e) { e.message }"),
            "Missing required param");
  EXPECT_EQ(evaluate("String(external.startTabUI({sizePercentage: 40, minDriverSizePercentage: 20, tabLimit: 2}))"),
            "undefined");
  ASSERT_NE(legacy->tabViewController(), nullptr);
  evaluate("external.addTab({startUrl: '" + server.url("/tab") +
           "', title: 'Reading'}).then(function (r) { results.push('added ' + JSON.stringify(r)); }); 1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "2"; })) << evaluate("JSON.stringify(results)");
  const std::string results = evaluate("JSON.stringify(results)");
  EXPECT_NE(results.find("added {"), std::string::npos) << results;
  EXPECT_NE(results.find("loaded "), std::string::npos) << results;

  HVTabViewController& tabs = *legacy->tabViewController();
  ASSERT_EQ(tabs.tabCount(), 1u);
  EXPECT_TRUE(waitFor([&] { return tabs.webViewAt(0)->title() == "Tab page"; }));
  evaluate("external.getTabs().then(function (t) { results.push(t); }); 1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "3"; }));
  const hv::Value list = hv::Value::fromJSON(evaluate("JSON.stringify(results[2])")).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["currentUrl"], hv::Value(server.url("/tab")));

  // A host outside the window's filter is rejected and never asked for.
  evaluate("external.addTab({startUrl: 'http://localhost:" + std::to_string(server.port()) +
           "/tab'}).catch(function (e) { results.push('refused ' + e); }); 1");
  ASSERT_TRUE(waitFor([&] { return evaluate("results.length") == "4"; }));
  EXPECT_EQ(evaluate("results[3]"), "refused Disallowed URL Triggered");
  EXPECT_EQ(tabs.tabCount(), 1u);

  saveScreenshot("legacy-tabs.png");
}

}  // namespace
