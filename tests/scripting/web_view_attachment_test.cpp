// The page object attached to the simulated engine's web views of both kinds.
#include <gtest/gtest.h>

#include <filesystem>

#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/legacy_web_view.h"
#include "hv/sim/web_engine_driver.h"
#include "hv/wk_web_view.h"
#include "page_fixture.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "scripting/WebViewJavascriptBridge.h"
#include "scripting/WebViewJavascriptBridgeBase.h"
#include "support/page_service_stand_ins.h"
#include "support/prompt_commands.h"
#include "support/temp_home.h"

namespace {

using pagetest::kAllowedFrame;

class WebViewAttachmentTest : public ::testing::Test {
 protected:
  hvtest::TempDir dir;
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();

  void SetUp() override {
    pagetest::usePageScriptsBundle(dir.path());
    // The simulated engines are reset so scripts and user scripts from an earlier test are not
    // counted here.
    hv::sim::resetWebEngines();
    HVPageServiceRecorder::shared().clear();
    page->setDomainManager([](const std::string& url) { return url.rfind("https://exam.allowed.test/", 0) == 0; });
  }
  void TearDown() override {
    hv::Bundle::setMainBundlePath("");
    HVPageServiceRecorder::shared().clear();
  }

  // Builds frame info for the given URL, which defaults to the allowed frame.
  static hv::FrameInfo frame(const std::string& url = kAllowedFrame) { return hv::FrameInfo{true, url, ""}; }
};

// The window's own navigation delegate, which sees what the bridge does not take.
struct WindowDelegate : hv::WKNavigationDelegate {
  // URLs that reached the window's delegate, in order; the bridge's own URLs must never appear
  // here.
  std::vector<std::string> asked;
  void decidePolicyForNavigationAction(hv::WKWebView&, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decide) override {
    asked.push_back(action.request.url);
    // Always allows, so an Allow seen by the driver comes from this delegate, while a Cancel comes
    // from the bridge.
    decide(hv::NavigationActionPolicy::Allow);
  }
};

TEST_F(WebViewAttachmentTest, WKViewCarriesBridgeMessagesAndLeavesOtherNavigationsToTheWindow) {
  hv::WKWebViewConfiguration configuration;
  // The wrapper is added to the configuration before the view is built from it, which is how it
  // becomes one of the driver's user scripts.
  HVWKPageAttachment::addPromptWrapper(*configuration.userContentController);
  hv::WKWebView view(hv::Rect{}, configuration);
  auto window = std::make_shared<WindowDelegate>();
  auto attachment = HVWKPageAttachment::attach(page, view, window);
  hv::sim::WebEngineDriver driver(view.engine());
  HVPageServiceRecorder::shared().setAnswer("getGUID", "G-1");

  hv::NavigationAction loaded;
  loaded.request.url = "https://__bridge_loaded__";
  loaded.sourceFrame = frame();
  // The bridge takes the bridge-loaded URL itself and cancels it.
  EXPECT_EQ(driver.askPolicy(loaded), hv::NavigationActionPolicy::Cancel);

  // Primes the engine's answer to the queue fetch with one GetGUID message carrying callback id
  // "cb_1".
  driver.respond(WebViewJavascriptBridgeBase::webViewJavascriptFetchQueyCommand(),
                 hv::Value(R"([{"handlerName":"GetGUID","data":{"params":[{}]},"callbackId":"cb_1"}])"));
  hv::NavigationAction queue = loaded;
  queue.request.url = "https://__wvjb_queue_message__.exam.allowed.test";
  // The queue-message URL is cancelled too and makes the bridge evaluate the fetch command.
  EXPECT_EQ(driver.askPolicy(queue), hv::NavigationActionPolicy::Cancel);
  // The fetch's answer comes back on the run loop, as the engine's does.
  ASSERT_TRUE(hv::RunLoop::main().runUntil(
      [&] { return pagetest::dispatchedText(driver.evaluatedScripts().back()).has_value(); }, 5));
  // The last evaluated script is the dispatch of the callback's response; its JSON carries the
  // GetGUID result.
  auto text = pagetest::dispatchedText(driver.evaluatedScripts().back());
  ASSERT_TRUE(text);
  EXPECT_EQ(hv::Value::fromJSON(*text).value()["responseData"]["result"], hv::Value("G-1"));

  hv::NavigationAction page2 = loaded;
  page2.request.url = "https://exam.allowed.test/next";
  // An ordinary page URL is not the bridge's; the window's delegate decides and allows it.
  EXPECT_EQ(driver.askPolicy(page2), hv::NavigationActionPolicy::Allow);
  // Only the page URL reached the window: both bridge URLs stopped at the bridge.
  EXPECT_EQ(window->asked, std::vector<std::string>{"https://exam.allowed.test/next"});

  // The prompt wrapper is a document-start script in every frame.
  ASSERT_EQ(driver.userScripts().size(), 1u);
  EXPECT_EQ(driver.userScripts()[0].injectionTime, hv::UserScriptInjectionTime::AtDocumentStart);
  EXPECT_FALSE(driver.userScripts()[0].forMainFrameOnly);
  EXPECT_NE(driver.userScripts()[0].source.find("external:"), std::string::npos);

  // A prompt starting with "external:" is a command and is answered from the service; a plain
  // question is not a command.
  const HVPromptRequest guid{"external:GetGUID", "", frame().url, HVPromptOrigin::MainView, {}};
  hvtest::PromptAnswer command = hvtest::answerPrompt(*attachment->page(), guid);
  EXPECT_TRUE(command.isCommand);
  EXPECT_EQ(command.text, "G-1");
  const HVPromptRequest question{"Your name?", "", frame().url, HVPromptOrigin::MainView, {}};
  EXPECT_FALSE(hvtest::answerPrompt(*attachment->page(), question).isCommand);
}

TEST_F(WebViewAttachmentTest, TheBridgeIsChosenByTheViewsKindAndOtherViewsAreRefused) {
  hv::WKWebView wk(hv::Rect{}, hv::WKWebViewConfiguration{});
  // A WK view yields a WK attachment, no legacy one, and the page then holds the WK bridge.
  WebViewJavascriptBridge::Attachment a = WebViewJavascriptBridge::bridge(page, wk, std::make_shared<WindowDelegate>());
  ASSERT_TRUE(a.wk);
  EXPECT_FALSE(a.legacy);
  EXPECT_TRUE(page->wkBridge());

  hv::LegacyWebView legacy(hv::Rect{});
  WebViewJavascriptBridge::Attachment b = WebViewJavascriptBridge::bridge(page, legacy);
  EXPECT_FALSE(b.wk);
  // For a legacy view the attachment's object is what the view exposes as "external".
  EXPECT_EQ(legacy.windowScriptObject("external"), b.legacy);

  auto plain = std::make_shared<hv::View>(hv::Rect{});
  // A view of neither kind throws BadWebViewType, whose name and message are checked.
  try {
    (void)WebViewJavascriptBridge::bridge(page, *plain);
    ADD_FAILURE() << "a view of no engine got a bridge";
  } catch (const BadWebViewType& e) {
    EXPECT_STREQ(BadWebViewType::name(), "BadWebViewType");
    EXPECT_STREQ(e.what(), "Unknown web view type.");
  }
}

TEST_F(WebViewAttachmentTest, LegacyViewShowsTheObjectAsExternal) {
  hv::LegacyWebView view(hv::Rect{});
  auto object = HVLegacyPageObject::attach(page, view);
  EXPECT_EQ(view.windowScriptObject("external"), object);
  HVPageServiceRecorder::shared().setAnswer("getGUID", "G-1");

  // IsHalvane answers true without any recorded answer, while GetGUID comes from the recorder.
  EXPECT_EQ(object->invokeMethod("GetGUID", {}, frame()), hv::Value("G-1"));
  EXPECT_EQ(object->invokeMethod("IsHalvane", {}, frame()), hv::Value(true));
  try {
    // A frame outside the allowed domain gets the undefined-function error, as if the name did not
    // exist.
    object->invokeMethod("GetGUID", {}, frame("https://elsewhere.test/"));
    ADD_FAILURE() << "a foreign frame reached the object";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Undefined function 'GetGUID' called.");
  }
  // The legacy names and CallTopFunction are calls; the four flags are values.
  EXPECT_EQ(object->exposedMethods().size(), 145u + 1u);
  EXPECT_EQ(object->exposedProperties(),
            (std::vector<std::string>{"IsHalvane", "IsHybridHalvane", "IsSecurityEnabled", "IsDownloadPrintBrowser"}));
}

}  // namespace
