// Real-engine figures of the program's web view (run by bench/webview.sh under a display):
//   bench_webview_page startup URL     loads URL in a full-screen window and ends at the
//                                      first finished load (the script times the process)
//   bench_webview_page roundtrip URL N page -> native: N synchronous prompt() calls and N
//                                      script messages; prints microseconds per prompt and
//                                      messages per second
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hv/desktop_services.h"
#include "hv/gtk_desktop.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"

namespace {

struct Page : hv::WKNavigationDelegate, hv::WKUIDelegate, hv::WKScriptMessageHandler {
  bool finished = false;
  long prompts = 0;
  long messages = 0;
  void didFinishNavigation(hv::WKWebView&, const hv::Navigation&) override { finished = true; }
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string&, const std::string& text, const hv::FrameInfo&,
                                   std::function<void(std::optional<std::string>)> done) override {
    ++prompts;
    done(text);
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
