// A real page copies to and pastes from the desktop's clipboard through the page object,
// in the real engine under an Xvfb of its own.
#include <gtest/gtest.h>

#include <memory>

#include "gtk/xvfb_display.h"
#include "hv/bundle.h"
#include "hv/clipboard.h"
#include "hv/run_loop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "scripting/page_fixture.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

// Sends the engine's text-input panels to the page object through HVPromptCommandBridge, so a
// command sent over prompt() reaches the page's services. The attachment must be set before the
// page loads, because answering dereferences attachment->page().
struct PromptWindow : hv::WKNavigationDelegate, hv::WKUIDelegate {
  std::shared_ptr<HVWKPageAttachment> attachment;
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> done) override {
    const HVPromptRequest request{prompt, defaultText, frame.url, HVPromptOrigin::MainView, {}};
    // When the bridge does not take the prompt, done still runs, with no value, so each prompt
    // gets an answer and the page's prompt() returns null.
    if (!HVPromptCommandBridge::answer(*attachment->page(), request, done)) done(std::nullopt);
  }
};

// The desktop's text is set before the page loads, so the script's ReadClipboard sees it. The
// script then writes its own text and shows what it read in the title, so one load checks both
// directions.
TEST(ClipboardEndToEnd, APageCopiesToAndPastesFromTheDesktopClipboard) {
  auto& display = hvtest::XvfbDisplay::shared();
  if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real engine: " << display.error());
  hvtest::TempDir dir;
  pagetest::usePageScriptsBundle(dir.path());
  hvtest::LoopbackHttpServer server;
  auto page = std::make_shared<HVJavaScriptAccessible>();
  HVPageServices services = page->services();
  // Only the system part of the page's services is replaced, with one built on the current
  // session; the rest are kept from page->services().
  services.system = std::make_shared<HVSystemPageServices>(HVPageSession::current());
  page->setServices(services);
  const std::string origin = server.url("/");
  // A prefix check: rfind(origin, 0) == 0 holds only when the URL starts with the loopback
  // server's root, so server.url("/page") passes and any other host fails.
  page->setDomainManager([origin](const std::string& url) { return url.rfind(origin, 0) == 0; });

  hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, "from the desktop");
  server.route("/page", hvtest::LoopbackResponse::text(200, R"(<script>
    var pasted = external.ReadClipboard();
    external.SetClipboard('copied by the page \u00e9');
    document.title = 'pasted:' + pasted;
  </script>)",
                                                       "text/html"));

  auto window = hv::Window::create("test", hv::Rect{0, 0, 400, 300});
  hv::WKWebViewConfiguration configuration;
  configuration.nonPersistentDataStore = true;
  // The prompt wrapper goes into the configuration before the view is built from it.
  HVWKPageAttachment::addPromptWrapper(*configuration.userContentController);
  auto view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, 400, 300}, configuration);
  auto delegates = std::make_shared<PromptWindow>();
  delegates->attachment = HVWKPageAttachment::attach(page, *view, delegates);
  view->setUIDelegate(delegates);
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();
  view->loadRequest(hv::URLRequest(server.url("/page")));

  // The title is polled until it matches or the hang guard runs out, and it is printed on failure.
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return view->title() == "pasted:from the desktop"; },
                                           hvtest::kHangGuardSeconds))
      << view->title();
  // The accented character checks that non-ASCII text comes through the page's copy intact.
  EXPECT_EQ(hv::Clipboard::shared().text(hv::kClipboardTypePlainText), "copied by the page \u00e9");
  window->close();
  // Clears the main bundle path, as PageEndToEnd's TearDown does.
  hv::Bundle::setMainBundlePath("");
}

}  // namespace
