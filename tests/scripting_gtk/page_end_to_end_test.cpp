// A page calls the page object through each path in the real engine, under an Xvfb of its
// own: the prompt wrapper and the bridge script on the WK-style view, the window-script
// object on the legacy view.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "gtk/web_process_wait.h"
#include "gtk/xvfb_display.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/legacy_web_view.h"
#include "hv/run_loop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "scripting/page_fixture.h"
#include "support/loopback_http_server.h"
#include "support/page_service_stand_ins.h"
#include "support/real_desktop.h"
#include "support/temp_home.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

// The window's delegates: every navigation is allowed, prompts go to the page object first.
struct WindowDelegates : hv::WKNavigationDelegate, hv::WKUIDelegate {
  std::shared_ptr<HVWKPageAttachment> attachment;
  // Counts finished navigations.
  int finished = 0;
  void didFinishNavigation(hv::WKWebView&, const hv::Navigation&) override { ++finished; }
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> done) override {
    const HVPromptRequest request{prompt, defaultText, frame.url, HVPromptOrigin::MainView, {}};
    // Prompts that are not page commands are answered "no command", which is what the page's plain
    // prompt('Your name?', '') returns, and the middle part of the expected title.
    if (!HVPromptCommandBridge::answer(*attachment->page(), request, done)) done("no command");
  }
};

// The members are public because legacyPageOutput, a free function, uses server, page, window and
// waitFor through a reference to the fixture.
class PageEndToEnd : public ::testing::Test {
 public:  // the legacy page helper below uses them
  hvtest::TempDir dir;
  std::shared_ptr<hv::Window> window;
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  LoopbackHttpServer server;

  // Skips the test when there is no Xvfb. Otherwise the shared recorder is emptied and set to
  // answer getGUID with "G-1", so each GetGUID the page makes returns G-1 and is counted.
  void SetUp() override {
    auto& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real engine: " << display.error());
    pagetest::usePageScriptsBundle(dir.path());
    HVPageServiceRecorder::shared().clear();
    HVPageServiceRecorder::shared().setAnswer("getGUID", "G-1");
    const std::string origin = server.url("/");
    // Allows only URLs that begin with the loopback server's root: rfind(origin, 0) == 0 is a
    // prefix test.
    page->setDomainManager([origin](const std::string& url) { return url.rfind(origin, 0) == 0; });
    window = hv::Window::create("test", hv::Rect{0, 0, 800, 600});
  }
  // Clears the recorder again so one test's recorded calls and answers cannot reach the next.
  void TearDown() override {
    if (window) window->close();
    hv::Bundle::setMainBundlePath("");
    HVPageServiceRecorder::shared().clear();
  }

  // Runs the main loop until done holds or kWebProcessStartWait passes, and returns whether it
  // held.
  bool waitFor(const std::function<bool()>& done) { return hv::RunLoop::main().runUntil(done, kWebProcessStartWait); }
};

// A 200 response with the given body as text/html.
LoopbackResponse html(std::string body) { return LoopbackResponse::text(200, std::move(body), "text/html"); }

// One page reaches GetGUID by two paths: external.GetGUID() through the prompt wrapper, and
// callHandler through the bridge script's hidden iframe. The title joins the two results around
// the plain prompt's answer.
TEST_F(PageEndToEnd, APageCallsACommandOverThePromptAndTheBridge) {
  server.route("/page", html(R"(<script>
    var viaPrompt = external.GetGUID();
    var notACommand = prompt('Your name?', '');
    function setupWebViewJavascriptBridge(callback) {
      if (window.WebViewJavascriptBridge) { return callback(WebViewJavascriptBridge); }
      if (window.WVJBCallbacks) { return window.WVJBCallbacks.push(callback); }
      window.WVJBCallbacks = [callback];
      var frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = 'https://__bridge_loaded__';
      document.documentElement.appendChild(frame);
    }
    setupWebViewJavascriptBridge(function (bridge) {
      bridge.callHandler('GetGUID', {params: [{}]}, function (r) {
        document.title = viaPrompt + '|' + notACommand + '|' + r.result;
      });
    });
  </script>)"));
  hv::WKWebViewConfiguration configuration;
  configuration.nonPersistentDataStore = true;
  HVWKPageAttachment::addPromptWrapper(*configuration.userContentController);
  auto view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, 800, 600}, configuration);
  auto delegates = std::make_shared<WindowDelegates>();
  // The delegates go to attach as well, and the returned attachment is stored before any prompt
  // can arrive.
  delegates->attachment = HVWKPageAttachment::attach(page, *view, delegates);
  view->setUIDelegate(delegates);
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();

  view->loadRequest(hv::URLRequest(server.url("/page")));
  EXPECT_TRUE(waitFor([&] { return view->title() == "G-1|no command|G-1"; })) << view->title();
  // Two getGUID calls, one per path; the plain prompt is not a command, so the recorder has no
  // entry for it.
  EXPECT_EQ(HVPageServiceRecorder::shared().callsOf("getGUID").size(), 2u);
}

// Counts finished frame loads; legacyPageOutput waits for exactly one.
struct LegacyLoads : hv::WebFrameLoadDelegate {
  int finished = 0;
  void didFinishLoadForFrame(hv::LegacyWebView&, hv::WebFrame&) override { ++finished; }
};

// A legacy view whose page writes what it got into the element "out": that text, once loaded.
std::string legacyPageOutput(PageEndToEnd& test, const std::string& script) {
  // The script must leave its result in a variable r, which the appended code writes into the
  // element "out".
  test.server.route("/legacy", html("<div id='out'></div><script>" + script +
                                    "document.getElementById('out').textContent=r;</script>"));
  auto view = std::make_shared<hv::LegacyWebView>(hv::Rect{0, 0, 800, 600}, true);
  auto loads = std::make_shared<LegacyLoads>();
  view->setFrameLoadDelegate(loads);
  auto object = HVLegacyPageObject::attach(test.page, *view);
  test.window->contentView()->addSubview(view);
  test.window->makeKeyAndOrderFront();
  view->mainFrame().loadRequest(hv::URLRequest(test.server.url("/legacy")));
  // A load that never finishes and a missing element give different texts, so a failed comparison
  // shows which step went wrong.
  if (!test.waitFor([&] { return loads->finished == 1; })) return "(not loaded)";
  auto out = view->elementById("out");
  // An element without inner text gives the empty string.
  return out ? out->innerText().value_or("") : "(no element)";
}

TEST_F(PageEndToEnd, ALegacyPageCallsTheExternalObject) {
  // GetGUID answers "G-1" from the recorder, and IsHalvane is read as a property whose value is
  // true.
  EXPECT_EQ(legacyPageOutput(*this, "var r=external.GetGUID()+'|'+external.IsHalvane;"), "G-1|true");
}

// The page's requests answered from the loop once the call has returned, as the real ones
// are once their exchange has ended.
struct RequestsAnsweredLater : HVStandInPageData {
  // Set only inside the timer, so the test can show the answer came after requestPost had
  // returned.
  bool answeredFromATimer = false;
  void requestPost(const std::string&, const std::string& data, RequestAnswer answer) override {
    // A zero-delay one-shot timer on the main loop, so the answer comes after requestPost has
    // returned. data and answer are captured by value because the call's own arguments are gone by
    // the time the timer runs.
    auto timer = hv::RunLoop::main().scheduleTimer(0, false, [this, data, answer](hv::Timer&) {
      answeredFromATimer = true;
      answer("later:" + data);
    });
  }
};

// A legacy page's call that answers later: the page waits in it while the loop runs, and
// gets the answer as the call's value.
TEST_F(PageEndToEnd, ALegacyCallAnsweredLaterReturnsTheAnswer) {
  auto requests = std::make_shared<RequestsAnsweredLater>();
  // Only the data part of the services is replaced; the recorder still answers GetGUID.
  HVPageServices services = page->services();
  services.data = requests;
  page->setServices(services);
  EXPECT_EQ(legacyPageOutput(*this, "var r=external.requestPost('https://service.test/','x')+'|'+external.GetGUID();"),
            "later:x|G-1");
  EXPECT_TRUE(requests->answeredFromATimer);
}

TEST_F(PageEndToEnd, TheLegacyFlagsAreValuesAndOtherNamesAnswerAsThePageObjectDoes) {
  // typeof shows IsHalvane is a boolean, not a method. IsSecurityEnabled is falsy here, so 'not
  // secure'. An unknown name throws the message shown. CallTopFunction runs the page's own sum(40,
  // 2), giving 42.
  EXPECT_EQ(legacyPageOutput(*this,
                             "function sum(a,b){return a+b;}"
                             "var r=[typeof external.IsHalvane, external.IsHalvane,"
                             "external.IsSecurityEnabled ? 'secure' : 'not secure'];"
                             "try{external.Nonsense(1);r.push('no exception');}catch(e){r.push(e.message);}"
                             "r.push(external.CallTopFunction('sum',40,2));r=r.join('|');"),
            "boolean|true|not secure|Undefined function 'Nonsense' called.|42");
}

}  // namespace
