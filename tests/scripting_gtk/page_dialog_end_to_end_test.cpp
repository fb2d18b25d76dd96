// A page's dialogs on the real engine end cleanly however their answer comes: a prompt
// answered with nothing (at once or later) gives the page null, and a run that ends while a
// text-input panel waits (the quit from the page, a termination signal) leaves the engine
// nothing to trip over. The toolkit's critical warnings are counted: there must be none.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "gtk/web_process_wait.h"
#include "gtk/xvfb_display.h"
#include "hv/application.h"
#include "hv/run_loop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

int g_criticals = 0;

void countCriticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    ++g_criticals;
    ADD_FAILURE() << (domain ? domain : "") << ": " << (message ? message : "");
  }
}

// Prompts: answered at once, kept for later, or the run ends inside the panel.
struct Panels : hv::WKUIDelegate {
  enum class Mode { NullAtOnce, KeepForLater, EndTheRun } mode = Mode::NullAtOnce;
  std::function<void(std::optional<std::string>)> kept;
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string&, const std::string&, const hv::FrameInfo&,
                                   std::function<void(std::optional<std::string>)> done) override {
    switch (mode) {
      case Mode::NullAtOnce: return done(std::nullopt);
      case Mode::KeepForLater: kept = std::move(done); return;
      case Mode::EndTheRun:
        // What the termination does to a panel that waits for its person.
        throw hv::ApplicationTerminated{3};
    }
  }
};

class PageDialogEndToEnd : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
  std::shared_ptr<hv::Window> window;
  std::shared_ptr<hv::WKWebView> view;
  std::shared_ptr<Panels> panels = std::make_shared<Panels>();
  GLogFunc previousHandler = nullptr;
  gpointer previousData = nullptr;

  void SetUp() override {
    auto& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real engine: " << display.error());
    g_criticals = 0;
    previousHandler = g_log_set_default_handler(countCriticals, nullptr);
    server.route("/ask", LoopbackResponse::text(200,
                                                "<script>var r=prompt('Your name?','x');"
                                                "document.title=r===null?'null':'text:'+r;</script>",
                                                "text/html"));
    window = hv::Window::create("test", hv::Rect{0, 0, 800, 600});
    hv::WKWebViewConfiguration configuration;
    configuration.nonPersistentDataStore = true;
    view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, 800, 600}, configuration);
    view->setUIDelegate(panels);
    window->contentView()->addSubview(view);
    window->makeKeyAndOrderFront();
  }
  void TearDown() override {
    if (window) window->close();
    window.reset();
    view.reset();
    // Whatever the engine still finishes runs now, under the counting handler.
    hv::RunLoop::main().runFor(0.5);
    g_log_set_default_handler(previousHandler ? previousHandler : g_log_default_handler, previousData);
    EXPECT_EQ(g_criticals, 0);
  }
  bool waitFor(const std::function<bool()>& done) { return hv::RunLoop::main().runUntil(done, kWebProcessStartWait); }
};

TEST_F(PageDialogEndToEnd, ANullAnswerGivesThePageNullAtOnceOrLater) {
  panels->mode = Panels::Mode::NullAtOnce;
  view->loadRequest(hv::URLRequest(server.url("/ask")));
  EXPECT_TRUE(waitFor([&] { return view->title() == "null"; })) << view->title();

  panels->mode = Panels::Mode::KeepForLater;
  view->reload();
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(panels->kept); }));
  auto done = std::move(panels->kept);
  done(std::nullopt);
  EXPECT_TRUE(waitFor([&] { return view->title() == "null"; })) << view->title();
}

TEST_F(PageDialogEndToEnd, AViewThatGoesWhileAPromptWaitsEndsCleanly) {
  panels->mode = Panels::Mode::KeepForLater;
  view->loadRequest(hv::URLRequest(server.url("/ask")));
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(panels->kept); }));
  // The window and its view go first (the shut-down), the panel's answer after.
  window->close();
  window.reset();
  view.reset();
  hv::RunLoop::main().runFor(0.5);
  auto done = std::move(panels->kept);
  done(std::string("late"));
}

TEST_F(PageDialogEndToEnd, ARunThatEndsInsideAPromptEndsCleanly) {
  panels->mode = Panels::Mode::EndTheRun;
  view->loadRequest(hv::URLRequest(server.url("/ask")));
  // The termination comes back out of the loop, away from the engine's own frames.
  bool ended = false;
  try {
    waitFor([] { return false; });
  } catch (const hv::ApplicationTerminated& t) {
    ended = t.status == 3;
  }
  EXPECT_TRUE(ended);
}

}  // namespace
