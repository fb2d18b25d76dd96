// Real-engine figures of the program's web view (run by bench/webview.sh under a display):
//   bench_webview_page startup URL     loads URL in a full-screen window and ends at the
//                                      first finished load (the script times the process)
//   bench_webview_page roundtrip URL N page -> native: N synchronous prompt() calls and N
//                                      script messages; prints microseconds per prompt and
//                                      messages per second
//   bench_webview_page pagecall URL N R page -> native: R alternating rounds of N page
//                                      commands through the program's prompt path
//                                      against N empty prompt round trips
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alternating.h"
#include "app/HVServiceWiring.h"
#include "hv/desktop_services.h"
#include "hv/gtk_desktop.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "scripting/HVPromptCommandBridge.h"
#include "services/HVPageSession.h"

namespace {

struct Page : hv::WKNavigationDelegate, hv::WKUIDelegate, hv::WKScriptMessageHandler {
  bool finished = false;
  long prompts = 0;
  long messages = 0;
  // Set: prompts go through the program's page-command path, as its window's panel does.
  std::shared_ptr<HVJavaScriptAccessible> commands;
  void didFinishNavigation(hv::WKWebView&, const hv::Navigation&) override { finished = true; }
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string& prompt, const std::string& text,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> done) override {
    ++prompts;
    if (!commands) return done(text);
    if (!HVPromptCommandBridge::answer(*commands, {prompt, text, frame.url, HVPromptOrigin::MainView, nullptr}, done))
      done(std::nullopt);
  }
  void didReceiveScriptMessage(hv::WKWebView&, const hv::ScriptMessage&) override { ++messages; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s startup|roundtrip URL [N]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  hv::installSimulatedDesktopServices();
  if (!hv::gtk::installDesktop()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto page = std::make_shared<Page>();
  hv::Rect frame = hv::Screens::shared().screens().front().frame;
  auto window = hv::Window::create("bench", frame);
  window->setStyleMask(hv::WindowStyle::Borderless);
  hv::WKWebViewConfiguration configuration;
  configuration.nonPersistentDataStore = true;
  configuration.userContentController->addScriptMessageHandler(page, "bench");
  auto view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, frame.width, frame.height}, configuration);
  view->setNavigationDelegate(page);
  view->setUIDelegate(page);
  // The program's page object on the view, with the program's own services.
  std::shared_ptr<HVJavaScriptAccessible> jsPage;
  std::shared_ptr<HVWKPageAttachment> attachment;
  if (mode == "pagecall") {
    HVWireServices();
    jsPage = std::make_shared<HVJavaScriptAccessible>();
    jsPage->setServices(HVRealPageServices(HVPageSession::current()));
    jsPage->setDomainManager([](const std::string&) { return true; });
    attachment = HVWKPageAttachment::attach(jsPage, *view, page);
  }
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();
  view->loadRequest(hv::URLRequest(argv[2]));
  if (!hv::RunLoop::main().runUntil([&] { return page->finished; }, 60)) return 1;
  if (mode == "startup") _exit(0);

  long n = argc > 3 ? std::atol(argv[3]) : 2000;
  std::optional<hv::Result<hv::Value>> answer;
  auto measure = [&](const std::string& loop) {
    answer.reset();
    view->evaluateJavaScript("(function(){var t=performance.now();" + loop + "return performance.now()-t;})()",
                             [&](hv::Result<hv::Value> r) { answer = std::move(r); });
    hv::RunLoop::main().runUntil([&] { return answer.has_value(); }, 120);
    return answer && answer->ok() ? answer->value().doubleValue() : -1.0;
  };
  std::string count = std::to_string(n);
  if (mode == "pagecall") {
    // Microseconds per call, the page's own clock; the order flips each round.
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 7;
    // The same prompts both ways: only the native side's answer differs.
    const std::string calls = "for(var i=0;i<" + count + ";i++)prompt('external:SetValue','key$$'+i);";
    auto run = [&](bool real) {
      page->commands = real ? jsPage : nullptr;
      return measure(calls) * 1000 / static_cast<double>(n);
    };
    run(true), run(false);  // warm-up
    std::vector<double> ours, bare, ratios;
    for (int r = 0; r < rounds; ++r) {
      double a = 0, b = 0;
      inAlternatingOrder(
          r, [&] { a = run(true); }, [&] { b = run(false); });
      ours.push_back(a), bare.push_back(b), ratios.push_back(a / b);
    }
    auto show = [&](const char* name, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      std::printf("%-34s %10.2f %10.2f %10.2f\n", name, v.front(), v[v.size() / 2], v.back());
      return v;
    };
    std::printf("%-34s %10s %10s %10s\n", "page call, us per call", "min", "median", "max");
    show("program's page command", ours);
    show("empty prompt round trip", bare);
    std::vector<double> sorted = show("ratio", ratios);
    std::printf("SUMMARY|page call in the real engine|%.2f|%.2f|%.2f|<= 1.2|empty prompt round trip\n", sorted.front(),
                sorted[sorted.size() / 2], sorted.back());
    std::fflush(stdout);
    _exit(0);
  }
  double promptMs = measure("for(var i=0;i<" + count + ";i++)prompt('external:Echo','x'+i);");
  auto start = std::chrono::steady_clock::now();
  measure("for(var i=0;i<" + count + ";i++)window.webkit.messageHandlers.bench.postMessage({i:i});");
  hv::RunLoop::main().runUntil([&] { return page->messages >= n; }, 120);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("prompt round trip: %.1f us (%ld calls)\n", promptMs * 1000 / n, page->prompts);
  std::printf("script messages: %.0f per second (%ld received)\n", page->messages / seconds, page->messages);
  std::fflush(stdout);
  _exit(0);
}
