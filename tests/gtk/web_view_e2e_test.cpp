// Whole paths through the real engine under an Xvfb of the test's own: loads, policy,
// prompts, script messages, evaluated scripts, window-script objects, the user agent as
// servers see it, and server trust.
#include <gtest/gtest.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtk/web_process_wait.h"
#include "gtk/xvfb_display.h"
#include "gtk_web_engine.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/legacy_web_view.h"
#include "hv/printing.h"
#include "hv/run_loop.h"
#include "hv/server_trust.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"
#include "support/test_certificates.h"
#include "web_process_messages.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

// Records what the engine told, and answers policy and prompts as a test sets.
struct Recorder : hv::WKNavigationDelegate, hv::WKUIDelegate, hv::WKScriptMessageHandler {
  int finished = 0;
  std::vector<hv::WebError> failures;
  std::vector<hv::Navigation> started, failed;
  std::vector<std::string> decided;
  std::function<bool(const hv::NavigationAction&)> allow = [](const hv::NavigationAction&) { return true; };
  std::function<std::optional<std::string>(const std::string&, const std::string&)> answerPrompt;
  std::vector<hv::ScriptMessage> messages;
  std::vector<hv::ServerTrust> challenges;
  bool holdTrustAnswers = false;  // an untrusted server's answer is kept for the test to give
  std::function<void(hv::AuthChallengeDisposition)> heldTrustAnswer;

  // When set, decides in place of `allow` (and may keep the answer for later).
  std::function<void(const hv::NavigationAction&, hv::PolicyListener)> decideWith;

  void decidePolicyForNavigationAction(hv::WKWebView&, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decide) override {
    decided.push_back(action.request.url);
    if (decideWith) return decideWith(action, std::move(decide));
    decide(allow(action) ? hv::NavigationActionPolicy::Allow : hv::NavigationActionPolicy::Cancel);
  }
  void didStartProvisionalNavigation(hv::WKWebView&, const hv::Navigation& n) override { started.push_back(n); }
  void didFinishNavigation(hv::WKWebView&, const hv::Navigation&) override { ++finished; }
  void didFailProvisionalNavigation(hv::WKWebView&, const hv::Navigation& n, const hv::WebError& e) override {
    failures.push_back(e);
    failed.push_back(n);
  }
  void didFailNavigation(hv::WKWebView&, const hv::Navigation& n, const hv::WebError& e) override {
    failures.push_back(e);
    failed.push_back(n);
  }
  void didReceiveAuthenticationChallenge(hv::WKWebView&, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> answer) override {
    challenges.push_back(challenge.serverTrust);
    if (challenge.serverTrust.trusted) return answer(hv::AuthChallengeDisposition::PerformDefaultHandling);
    if (holdTrustAnswers) {
      heldTrustAnswer = std::move(answer);
      return;
    }
    answer(hv::evaluateServerTrust(challenge.serverTrust).ok()
               ? hv::AuthChallengeDisposition::UseCredential
               : hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  }
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo&,
                                   std::function<void(std::optional<std::string>)> done) override {
    done(answerPrompt ? answerPrompt(prompt, defaultText) : std::nullopt);
  }
  void didReceiveScriptMessage(hv::WKWebView&, const hv::ScriptMessage& message) override {
    messages.push_back(message);
  }
};

class WebViewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real engine: " << display.error());
    recorder = std::make_shared<Recorder>();
    window = hv::Window::create("test", hv::Rect{0, 0, 800, 600});
  }
  void TearDown() override {
    if (window) window->close();
  }

  std::shared_ptr<hv::WKWebView> makeView(hv::WKWebViewConfiguration configuration = {}) {
    configuration.nonPersistentDataStore = true;
    auto view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, 800, 600}, configuration);
    view->setNavigationDelegate(recorder);
    view->setUIDelegate(recorder);
    window->contentView()->addSubview(view);
    window->makeKeyAndOrderFront();
    return view;
  }

  bool waitFor(const std::function<bool()>& done) { return hv::RunLoop::main().runUntil(done, kWebProcessStartWait); }

  hv::Result<hv::Value> evaluate(hv::WKWebView& view, const std::string& script) {
    std::optional<hv::Result<hv::Value>> answer;
    view.evaluateJavaScript(script, [&](hv::Result<hv::Value> r) { answer = std::move(r); });
    waitFor([&] { return answer.has_value(); });
    return answer ? *answer : hv::Result<hv::Value>(hv::Error{"test", 1, "no answer"});
  }

  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<hv::Window> window;
};

LoopbackResponse html(std::string body) { return LoopbackResponse::text(200, std::move(body), "text/html"); }

// Real time that a test moves ahead at once: a view's load bound then passes when the test
// says so, and never because the machine was slow to load a page that is to show.
class RealTimeMovedAhead final : public hv::Clock {
 public:
  double now() const override { return real_.now() + ahead_; }
  double monotonic() const override { return real_.monotonic() + ahead_; }
  void sleepFor(double seconds) override { real_.sleepFor(seconds); }
  void moveAhead(double seconds) { ahead_ += seconds; }

 private:
  hv::RealClock real_;
  std::atomic<double> ahead_{0};
};

TEST_F(WebViewEndToEnd, APageLoadsWithTheExactUserAgentOnTheWireAndInThePage) {
  LoopbackHttpServer server;
  server.route("/page", html("<html><body><img src='/pixel'></body></html>"));
  server.route("/pixel", LoopbackResponse::text(404, ""));
  hv::WKWebViewConfiguration configuration;
  configuration.applicationNameForUserAgent = "Version/17.1 Safari/605.1.15 Halvane/1.0.0/WKWebView";
  auto view = makeView(configuration);
  const std::string agent =
      hv::WKWebView::standardUserAgent() + " Version/17.1 Safari/605.1.15 Halvane/1.0.0/WKWebView";

  view->loadRequest(hv::URLRequest(server.url("/page")));
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; })) << "the page never finished";
  EXPECT_TRUE(recorder->failures.empty());
  EXPECT_EQ(view->url(), server.url("/page"));
  // The document and its subresources carry the agent byte for byte.
  ASSERT_TRUE(waitFor([&] { return server.requestCount() >= 2; }));
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("User-Agent"), agent) << request.target;
  auto seen = evaluate(*view, "navigator.userAgent");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->stringValue().value_or(""), agent);
}

TEST_F(WebViewEndToEnd, APromptFromThePageGetsItsAnswerAtOnce) {
  LoopbackHttpServer server;
  server.route("/prompt", html("<script>var r=prompt('external:Echo','a$$b');document.title='got:'+r;"
                               "var n=prompt('unknown');document.title+='|'+n;</script>"));
  recorder->answerPrompt = [](const std::string& prompt, const std::string& defaultText) -> std::optional<std::string> {
    if (prompt == "external:Echo") return "echo " + defaultText;
    return std::nullopt;
  };
  auto view = makeView();
  view->loadRequest(hv::URLRequest(server.url("/prompt")));
  // The title reaches the view shortly after the load.
  EXPECT_TRUE(waitFor([&] { return view->title() == "got:echo a$$b|null"; })) << view->title();
}

// The run ending while the page waits in a prompt closes the window under the dialog: the
// dialog ends with its view, and the program goes on to the next page.
TEST_F(WebViewEndToEnd, AWindowClosedWhileAPromptWaitsEndsTheDialogWithItsView) {
  LoopbackHttpServer server;
  server.route("/prompt", html("<script>document.title='got:'+prompt('external:Echo','x');</script>"));
  int asked = 0;
  recorder->answerPrompt = [&](const std::string&, const std::string& defaultText) -> std::optional<std::string> {
    if (++asked == 1) window->close();
    return "echo " + defaultText;
  };
  auto first = makeView();
  first->loadRequest(hv::URLRequest(server.url("/prompt")));
  ASSERT_TRUE(waitFor([&] { return asked == 1; }));
  first.reset();

  window = hv::Window::create("again", hv::Rect{0, 0, 800, 600});
  auto second = makeView();
  second->loadRequest(hv::URLRequest(server.url("/prompt")));
  EXPECT_TRUE(waitFor([&] { return second->title() == "got:echo x"; })) << second->title();
}

TEST_F(WebViewEndToEnd, APagePrintsToAPdfOnTheJobsPaper) {
  LoopbackHttpServer server;
  server.route("/page", html("<html><body><h1>Answer sheet</h1></body></html>"));
  auto view = makeView();
  view->loadRequest(hv::URLRequest(server.url("/page")));
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; }));
  auto folder = hv::files::createTemporaryDirectory("hv-print-test-");
  ASSERT_TRUE(folder.ok());
  hv::WebPrintJob job;
  job.outputPdfPath = *folder + "/page.pdf";
  job.paperSize = {595, 842};
  job.orientation = hv::PrintOrientation::Landscape;
  std::optional<hv::Status> printed;
  view->engine().print(job, [&](hv::Status result) { printed = std::move(result); });
  ASSERT_TRUE(waitFor([&] { return printed.has_value(); }));
  EXPECT_TRUE(printed->ok()) << printed->error().description;
  auto pdf = hv::files::readFile(job.outputPdfPath);
  ASSERT_TRUE(pdf.ok());
  auto facts = hv::readPdfFacts(*pdf);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->pageCount, 1);
  EXPECT_NEAR(facts->firstPageMediaBox.width, 842, 1) << "A4 turned";
  EXPECT_NEAR(facts->firstPageMediaBox.height, 595, 1);
  (void)hv::files::remove(*folder);
}

TEST_F(WebViewEndToEnd, AScriptMessageReachesNativeCodeAndEvaluatedScriptsAnswer) {
  LoopbackHttpServer server;
  server.route("/bridge",
               html("<script>window.webkit.messageHandlers.bridge.postMessage({cmd:'ping',n:[1,2]});</script>"));
  hv::WKWebViewConfiguration configuration;
  configuration.userContentController->addScriptMessageHandler(recorder, "bridge");
  configuration.userContentController->addUserScript(
      hv::UserScript{"window.injectedAtStart = 41;", hv::UserScriptInjectionTime::AtDocumentStart, false});
  auto view = makeView(configuration);
  view->loadRequest(hv::URLRequest(server.url("/bridge")));
  ASSERT_TRUE(waitFor([&] { return !recorder->messages.empty(); }));
  EXPECT_EQ(recorder->messages[0].name, "bridge");
  EXPECT_EQ(recorder->messages[0].body["cmd"], hv::Value("ping"));
  EXPECT_EQ(recorder->messages[0].body["n"].size(), 2u);

  auto sum = evaluate(*view, "window.injectedAtStart + 1");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->intValue(), 42);
  auto thrown = evaluate(*view, "throw new Error('broken')");
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().description.find("broken"), std::string::npos);

  // A script nobody waits for (the page's clock) still runs, in order with the others.
  view->evaluateJavaScript("window.tick = 7", nullptr);
  view->evaluateJavaScript("window.tick += 1", {});
  auto tick = evaluate(*view, "window.tick");
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick->intValue(), 8);
}

TEST_F(WebViewEndToEnd, ANavigationRefusedByPolicyNeverLoads) {
  LoopbackHttpServer server;
  server.route("/start", html("<a id='go' href='/forbidden'>go</a>"));
  server.route("/forbidden", html("must not load"));
  recorder->allow = [](const hv::NavigationAction& action) {
    return action.request.url.find("forbidden") == std::string::npos;
  };
  auto view = makeView();
  view->loadRequest(hv::URLRequest(server.url("/start")));
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; }));
  ASSERT_TRUE(evaluate(*view, "document.getElementById('go').click(); true").ok());
  ASSERT_TRUE(waitFor([&] { return recorder->decided.size() == 2; }));
  // The next load shows that nothing of the refused one went on meanwhile.
  view->loadRequest(hv::URLRequest(server.url("/start?again")));
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 2; }));
  for (const auto& request : server.requests()) EXPECT_EQ(request.path(), "/start");
  EXPECT_EQ(view->url(), server.url("/start?again"));
}

TEST_F(WebViewEndToEnd, APageThatNeverFinishesTimesOutAndTheViewLoadsAgain) {
  LoopbackHttpServer server;
  LoopbackResponse stalled = html("");
  stalled.hang = true;
  server.route("/stalled", stalled);
  server.route("/next", html("<title>next</title>"));
  auto clock = std::make_shared<RealTimeMovedAhead>();
  hv::ScopedClock scopedClock(clock);
  hv::WKWebViewConfiguration configuration;
  configuration.loadTimeoutSeconds = kWebProcessStartWait;  // the test moves time past it below
  auto view = makeView(configuration);
  view->loadRequest(hv::URLRequest(server.url("/stalled")));
  ASSERT_TRUE(waitFor([&] { return !recorder->started.empty(); }));
  clock->moveAhead(configuration.loadTimeoutSeconds);
  ASSERT_TRUE(waitFor([&] { return !recorder->failures.empty(); }));
  EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::TimedOut);
  EXPECT_EQ(recorder->finished, 0);
  // Once the engine is done with the stopped load: its late end would count against the next.
  ASSERT_TRUE(waitFor([&] { return !view->isLoading(); }));
  view->loadRequest(hv::URLRequest(server.url("/next")));
  EXPECT_TRUE(waitFor([&] { return recorder->finished == 1; }));
  EXPECT_EQ(recorder->failures.size(), 1u);
  server.stop();
}

// Load events of a view's widget, held back from the engine while a test holds them (the
// engine's handlers carry the engine as their data).
class HeldLoadEvents {
 public:
  struct Event {
    bool failed;
    WebKitLoadEvent event;
    std::string uri;
    GQuark domain = 0;
    int code = 0;
    std::string message;
  };
  HeldLoadEvents(GtkWidget* widget, void* engine) : widget_(widget), engine_(engine) {
    changed_ =
        g_signal_connect(widget, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                           static_cast<HeldLoadEvents*>(self)->events.push_back(
                               Event{false, e, webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : "", 0, 0, ""});
                         }),
                         this);
    failed_ =
        g_signal_connect(widget, "load-failed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gchar* uri, GError* error, gpointer self) {
                           static_cast<HeldLoadEvents*>(self)->events.push_back(
                               Event{true, e, uri, error->domain, error->code, error->message});
                           return TRUE;  // no engine error page
                         }),
                         this);
    block(true);
  }
  ~HeldLoadEvents() { release({}); }
  // Lets the engine hear the view again, and tells it `replayed` as the widget would.
  void release(const std::vector<Event>& replayed) {
    if (released_) return;
    released_ = true;
    g_signal_handler_disconnect(widget_, changed_);
    g_signal_handler_disconnect(widget_, failed_);
    block(false);
    for (const Event& e : replayed) {
      if (!e.failed) {
        g_signal_emit_by_name(widget_, "load-changed", e.event);
        continue;
      }
      GError* error = g_error_new_literal(e.domain, e.code, e.message.c_str());
      gboolean handled = FALSE;
      g_signal_emit_by_name(widget_, "load-failed", e.event, e.uri.c_str(), error, &handled);
      g_error_free(error);
    }
  }
  std::vector<Event> events;

 private:
  void block(bool on) {
    for (const char* name : {"load-changed", "load-failed"}) {
      const auto match = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
      const guint id = g_signal_lookup(name, WEBKIT_TYPE_WEB_VIEW);
      if (on)
        g_signal_handlers_block_matched(widget_, match, id, 0, nullptr, nullptr, engine_);
      else
        g_signal_handlers_unblock_matched(widget_, match, id, 0, nullptr, nullptr, engine_);
    }
  }
  GtkWidget* widget_;
  void* engine_;
  gulong changed_, failed_;
  bool released_ = false;
};

// What the page's web process asks the view (a load's document request among it), held back
// from the engine while a test holds it. The web process waits for each answer: a test
// releases them soon after.
class HeldPageMessages {
 public:
  HeldPageMessages(GtkWidget* widget, void* engine) : widget_(widget), engine_(engine) {
    received_ = g_signal_connect(
        widget, "user-message-received", G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) {
          static_cast<HeldPageMessages*>(self)->messages_.push_back(WEBKIT_USER_MESSAGE(g_object_ref(message)));
          return TRUE;  // answered once released
        }),
        this);
    block(true);
  }
  ~HeldPageMessages() { release(); }
  // Whether the page asked before sending the main frame's document request for `url`.
  bool holdsDocumentRequest(const std::string& url) const {
    return std::any_of(messages_.begin(), messages_.end(), [&](WebKitUserMessage* message) {
      GVariant* parameters = webkit_user_message_get_parameters(message);
      const gchar* requested = nullptr;
      const gchar* method = nullptr;
      if (std::string_view(webkit_user_message_get_name(message)) != hv::gtk::kMainFrameRequestMessage || !parameters ||
          !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        return false;
      g_variant_get(parameters, "(&s&s)", &requested, &method);
      return url == requested;
    });
  }
  // Lets the engine hear the page again, and tells it what was held, in order.
  void release() {
    if (released_) return;
    released_ = true;
    g_signal_handler_disconnect(widget_, received_);
    block(false);
    for (WebKitUserMessage* message : std::exchange(messages_, {})) {
      gboolean handled = FALSE;
      g_signal_emit_by_name(widget_, "user-message-received", message, &handled);
      g_object_unref(message);
    }
  }

 private:
  void block(bool on) {
    const auto match = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    const guint id = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
    if (on)
      g_signal_handlers_block_matched(widget_, match, id, 0, nullptr, nullptr, engine_);
    else
      g_signal_handlers_unblock_matched(widget_, match, id, 0, nullptr, nullptr, engine_);
  }
  GtkWidget* widget_;
  void* engine_;
  gulong received_;
  std::vector<WebKitUserMessage*> messages_;
  bool released_ = false;
};

// The engine may tell a replaced load's end (its cancellation and its load end) after the
// newer load's start. That end is the replaced load's own: the newer load is not failed by
// it and goes on to finish. The engine's own events of such a replacement, told in that order,
// with the cancellation as the engine words it and as its network layer does: both are a
// cancellation, never a failed load. The page's document request for the newer load is held
// too and told after those events, as the engine tells it after that load's start: heard while
// the test held the start alone, it would read as a redirect of the replaced load.
TEST_F(WebViewEndToEnd, AReplacedLoadsLateEndIsItsOwnAndTheNewerLoadFinishes) {
  struct Form {
    const char* name;
    std::optional<GQuark> domain;
    int code;
    const char* message;
  };
  const Form forms[] = {
      {"as the engine tells it", std::nullopt, 0, ""},
      {"cancelled in the network layer", G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    recorder = std::make_shared<Recorder>();
    LoopbackHttpServer server;
    auto held = std::make_shared<hvtest::HoldBack>();
    LoopbackResponse next = html("<title>next</title>");
    next.holdBack = held;
    server.route("/next", next);
    LoopbackResponse stalled = html("");
    stalled.hang = true;
    server.route("/held", stalled);
    auto view = makeView();
    view->loadRequest(hv::URLRequest(server.url("/held")));
    ASSERT_TRUE(waitFor([&] { return recorder->started.size() == 1 && server.requestCount() == 1; }));

    HeldLoadEvents hold(hv::gtk::engineWidget(view->engine()), &view->engine());
    HeldPageMessages asked(hv::gtk::engineWidget(view->engine()), &view->engine());
    view->loadRequest(hv::URLRequest(server.url("/next")));
    const auto failure = [&] {
      return std::find_if(hold.events.begin(), hold.events.end(), [](const auto& e) { return e.failed; });
    };
    ASSERT_TRUE(waitFor([&] {
      return failure() != hold.events.end() && !hold.events.back().failed &&
             hold.events.back().event == WEBKIT_LOAD_STARTED && asked.holdsDocumentRequest(server.url("/next"));
    })) << hold.events.size()
        << " events";
    ASSERT_EQ(failure()->uri, server.url("/held"));
    ASSERT_EQ(std::next(failure())->event, WEBKIT_LOAD_FINISHED);
    HeldLoadEvents::Event cancelled = *failure();
    if (form.domain) {
      cancelled.domain = *form.domain;
      cancelled.code = form.code;
      cancelled.message = form.message;
    }
    hold.release({hold.events.back(), cancelled, *std::next(failure())});
    asked.release();

    ASSERT_EQ(recorder->started.size(), 2u);
    const hv::Navigation replaced = recorder->started[0];
    ASSERT_EQ(recorder->failed.size(), 1u);
    EXPECT_EQ(recorder->failed[0].id, replaced.id) << "the late end was told as the newer load's";
    EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::Cancelled) << recorder->failures[0].error.description;
    held->open();
    ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; })) << "the newer load never finished";
    EXPECT_EQ(recorder->failed.size(), 1u);
    EXPECT_TRUE(waitFor([&] { return view->title() == "next"; }));
    server.stop();
  }
}

// A load that the engine's network layer cancels with no newer load and no stop asked for
// ("Operation was cancelled") never reached its page: the view loads it again by itself and
// tells no failure. A load cancelled that way again and again fails in the end as a lost
// connection (the window's error page, with its Try Again), never leaving the view blank.
TEST_F(WebViewEndToEnd, ALoadTheNetworkLayerCancelsIsLoadedAgainAFewTimes) {
  LoopbackHttpServer server;
  server.route("/page", html("<title>page</title>"));
  auto view = makeView();
  auto hold = std::make_unique<HeldLoadEvents>(hv::gtk::engineWidget(view->engine()), &view->engine());
  view->loadRequest(hv::URLRequest(server.url("/page")));
  constexpr int kLoadsAgain = 3;
  for (int cancellation = 1; cancellation <= kLoadsAgain + 1; ++cancellation) {
    SCOPED_TRACE("cancellation " + std::to_string(cancellation));
    // The load runs to its end held back from the engine, which then hears its cancellation.
    ASSERT_TRUE(waitFor([&] { return !hold->events.empty() && hold->events.back().event == WEBKIT_LOAD_FINISHED; }));
    ASSERT_EQ(hold->events.front().event, WEBKIT_LOAD_STARTED);
    const HeldLoadEvents::Event cancelled{true,       WEBKIT_LOAD_STARTED,  server.url("/page"),
                                          G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"};
    hold->release({hold->events.front(), cancelled, hold->events.back()});
    if (cancellation > kLoadsAgain) break;
    // Held again before the engine's load of the page again begins.
    hold = std::make_unique<HeldLoadEvents>(hv::gtk::engineWidget(view->engine()), &view->engine());
    ASSERT_TRUE(waitFor([&] { return !hold->events.empty() || !recorder->failures.empty(); }));
    ASSERT_TRUE(recorder->failures.empty()) << recorder->failures[0].error.description;
  }
  ASSERT_TRUE(waitFor([&] { return !recorder->failures.empty(); }));
  EXPECT_EQ(recorder->failures.size(), 1u);
  EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::NetworkConnectionLost);
  EXPECT_EQ(recorder->started.size(), static_cast<size_t>(kLoadsAgain + 1));
  EXPECT_EQ(recorder->finished, 0);

  // The client's next load has its own tries again: once cancelled, it is loaded again and shows.
  hold = std::make_unique<HeldLoadEvents>(hv::gtk::engineWidget(view->engine()), &view->engine());
  ASSERT_TRUE(waitFor([&] { return !view->isLoading(); }));
  view->loadRequest(hv::URLRequest(server.url("/page")));
  ASSERT_TRUE(waitFor([&] { return !hold->events.empty() && hold->events.back().event == WEBKIT_LOAD_FINISHED; }));
  hold->release(
      {hold->events.front(),
       {true, WEBKIT_LOAD_STARTED, server.url("/page"), G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"},
       hold->events.back()});
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 1 || recorder->failures.size() > 1; }));
  EXPECT_EQ(recorder->failures.size(), 1u);
  EXPECT_EQ(recorder->finished, 1);
  EXPECT_TRUE(waitFor([&] { return view->title() == "page"; }));
  server.stop();
}

// A page that reloads itself before each load ends (none of its loads finishes) and whose
// reloads the network layer cancels now and then: each cancelled load has its own tries, so
// the page's life does not use them up (it would end on the error page as a lost connection).
TEST_F(WebViewEndToEnd, EachNavigationTheNetworkLayerCancelsHasItsOwnTries) {
  LoopbackHttpServer server;
  server.route("/page", html("<title>page</title>"));
  auto view = makeView();
  view->loadRequest(hv::URLRequest(server.url("/page")));
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; }));
  GtkWidget* widget = hv::gtk::engineWidget(view->engine());
  const auto connectionLost = [&] {
    return std::any_of(recorder->failures.begin(), recorder->failures.end(), [](const hv::WebError& failure) {
      return failure.error.code == hv::URLErrorCode::NetworkConnectionLost;
    });
  };
  const auto heldToItsEnd = [&](const HeldLoadEvents& held) {
    return waitFor([&] { return !held.events.empty() && held.events.back().event == WEBKIT_LOAD_FINISHED; });
  };
  for (int reload = 1; reload <= 4; ++reload) {
    SCOPED_TRACE("reload " + std::to_string(reload));
    auto hold = std::make_unique<HeldLoadEvents>(widget, &view->engine());
    view->evaluateJavaScript("location.reload(); true", [](hv::Result<hv::Value>) {});
    ASSERT_TRUE(heldToItsEnd(*hold));
    hold->release(
        {hold->events.front(),
         {true, WEBKIT_LOAD_STARTED, server.url("/page"), G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"},
         hold->events.back()});
    // Loaded again, the page shows; the next reload comes before that load's end.
    hold = std::make_unique<HeldLoadEvents>(widget, &view->engine());
    ASSERT_TRUE(waitFor([&] { return !hold->events.empty() || connectionLost(); }));
    ASSERT_FALSE(connectionLost()) << "not loaded again: the page's tries were used up";
    ASSERT_TRUE(heldToItsEnd(*hold));
    hold->release({hold->events.front(), {false, WEBKIT_LOAD_COMMITTED, server.url("/page"), 0, 0, ""}});
  }
  server.stop();
}

// A load cancelled in the network layer is loaded again only while the client has asked for
// nothing since: a newer load, or a stop, asked before the engine loads it again has the last
// word, and the cancelled load ends as a cancelled one.
TEST_F(WebViewEndToEnd, ALoadMadeAgainNeverReplacesWhatTheClientAskedSince) {
  struct Ask {
    const char* name;
    std::function<void(hv::WKWebView&, const LoopbackHttpServer&)> act;
    bool newerLoad;
    const char* shown;  // the page's title in the end
  };
  const Ask asks[] = {
      {"a newer load",
       [](hv::WKWebView& view, const LoopbackHttpServer& server) {
         view.loadRequest(hv::URLRequest(server.url("/newer")));
       },
       true, "newer"},
      {"a stop", [](hv::WKWebView& view, const LoopbackHttpServer&) { view.stopLoading(); }, false, "page"}};
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.name);
    recorder = std::make_shared<Recorder>();
    LoopbackHttpServer server;
    server.route("/page", html("<title>page</title>"));
    server.route("/newer", html("<title>newer</title>"));
    auto view = makeView();
    HeldLoadEvents hold(hv::gtk::engineWidget(view->engine()), &view->engine());
    view->loadRequest(hv::URLRequest(server.url("/page")));
    ASSERT_TRUE(waitFor([&] { return !hold.events.empty() && hold.events.back().event == WEBKIT_LOAD_FINISHED; }));
    // Cancelled in the network layer, and the client's ask comes before the engine's next turn.
    hold.release(
        {hold.events.front(),
         {true, WEBKIT_LOAD_STARTED, server.url("/page"), G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"},
         hold.events.back()});
    ask.act(*view, server);
    ASSERT_TRUE(waitFor([&] { return !recorder->failures.empty() || recorder->finished > 0; }));
    if (ask.newerLoad) {
      ASSERT_TRUE(waitFor([&] { return recorder->finished > 0; }));
    }
    EXPECT_EQ(recorder->finished, ask.newerLoad ? 1 : 0);
    EXPECT_EQ(recorder->failed.size(), 1u);
    if (!recorder->failed.empty()) {
      EXPECT_EQ(recorder->failed[0].id, recorder->started[0].id);
      EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::Cancelled);
    }
    EXPECT_TRUE(waitFor([&] { return view->title() == ask.shown && !view->isLoading(); })) << view->title();
    size_t pageLoads = 0;
    for (const auto& request : server.requests()) pageLoads += request.path() == "/page";
    EXPECT_EQ(pageLoads, 1u) << "the cancelled load was made again";
    server.stop();
  }
}

// The web processes this test program started (WebKit starts them for its views).
std::vector<pid_t> ownWebProcesses() {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = hv::files::readText(entry.path().string() + "/stat");
    if (!stat.ok()) continue;
    const size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat->size()) continue;
    const pid_t pid = std::stoi(name);
    names[pid] = stat->substr(open + 1, close - open - 1);
    parents[pid] = std::atoi(stat->c_str() + close + 4);  // ") S ppid"
  }
  std::vector<pid_t> found;
  for (const auto& [pid, name] : names) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parents[pid]; p > 1; p = parents.count(p) ? parents[p] : 0)
      if (p == ::getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

// A load the web process never takes up (a stalled web process on a busy machine) is
// bounded too: it fails as timed out, and the view loads again in a new web process.
TEST_F(WebViewEndToEnd, ALoadThatNeverStartsTimesOut) {
  LoopbackHttpServer server;
  server.route("/first", html("<title>first</title>"));
  server.route("/stuck", html("<title>stuck</title>"));
  server.route("/again", html("<title>again</title>"));
  // The bounds hold every load of the view, the first and the last as well: only the stuck
  // load's passes, when the test moves time past it.
  auto clock = std::make_shared<RealTimeMovedAhead>();
  hv::ScopedClock scopedClock(clock);
  hv::WKWebViewConfiguration configuration;
  configuration.loadTimeoutSeconds = kWebProcessStartWait;
  configuration.loadStartLeastSeconds = kWebProcessStartWait;
  auto view = makeView(configuration);
  view->loadRequest(hv::URLRequest(server.url("/first")));
  ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; }));
  const std::vector<pid_t> processes = ownWebProcesses();
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) ::kill(pid, SIGSTOP);
  const size_t started = recorder->started.size();
  view->loadRequest(hv::URLRequest(server.url("/stuck")));
  // Its web processes are stopped: nothing can take it up before its start bound.
  clock->moveAhead(configuration.loadStartLeastSeconds);
  const bool failed = waitFor([&] { return !recorder->failures.empty(); });
  for (pid_t pid : processes) ::kill(pid, SIGCONT);
  ASSERT_TRUE(failed) << "a load that never started was never ended";
  EXPECT_EQ(recorder->started.size(), started);
  EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::TimedOut);
  EXPECT_EQ(recorder->failures[0].failingURL, server.url("/stuck"));
  EXPECT_GT(recorder->failed[0].id, 0u);

  view->loadRequest(hv::URLRequest(server.url("/again")));
  EXPECT_TRUE(waitFor([&] { return view->title() == "again" && !view->isLoading(); })) << view->title();
  EXPECT_EQ(recorder->failures.size(), 1u)
      << recorder->failures.back().failingURL << ": " << recorder->failures.back().error.description;
}

class ScriptObject : public hv::WindowScriptObject {
 public:
  std::vector<std::string> exposedMethods() const override { return {"add", "fail"}; }
  hv::Value invokeMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo&) override {
    if (method == "fail") throw std::runtime_error("refused");
    return hv::Value(arguments.at(0).intValue() + arguments.at(1).intValue());
  }
};

struct LegacyRecorder : hv::WebFrameLoadDelegate {
  std::shared_ptr<ScriptObject> object = std::make_shared<ScriptObject>();
  int finished = 0;
  void didClearWindowObject(hv::LegacyWebView& view, hv::WebFrame&) override {
    view.setWindowScriptObject("native", object);
  }
  void didFinishLoadForFrame(hv::LegacyWebView&, hv::WebFrame&) override { ++finished; }
};

TEST_F(WebViewEndToEnd, LegacyWindowScriptObjectsAnswerThePageSynchronously) {
  LoopbackHttpServer server;
  server.route("/legacy", html("<div id='out'></div><script>var s=window.native.add(2,3);var e='';"
                               "try{window.native.fail();}catch(x){e=x.message;}"
                               "document.getElementById('out').textContent=s+'|'+e;</script>"));
  auto delegate = std::make_shared<LegacyRecorder>();
  auto view = std::make_shared<hv::LegacyWebView>(hv::Rect{0, 0, 800, 600}, true);
  view->setFrameLoadDelegate(delegate);
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();
  view->mainFrame().loadRequest(hv::URLRequest(server.url("/legacy")));
  ASSERT_TRUE(waitFor([&] { return delegate->finished == 1; }));
  auto out = view->elementById("out");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->innerText().value_or(""), "5|refused");
  EXPECT_FALSE(view->elementById("missing"));
}

TEST_F(WebViewEndToEnd, AnUntrustedCertificateIsShownToTheDelegateWithItsChain) {
  // A certificate of its own: the engine keeps a certificate accepted for a host for the
  // rest of the process, so a shared one would be trusted on a second run.
  const auto certificates = hvtest::TestCertificates::generate();
  const std::vector<std::string> trusted = hv::HttpClient::shared().extraCaFiles();
  LoopbackHttpServer server({}, certificates);
  server.route("/secure", html("<title>secure</title>"));
  auto view = makeView();
  // Not in the extra CA files: refused, and the load fails with the untrusted-certificate code.
  view->loadRequest(hv::URLRequest(server.url("/secure")));
  ASSERT_TRUE(waitFor([&] { return !recorder->failures.empty(); }))
      << "challenges " << recorder->challenges.size() << ", finished " << recorder->finished << ", url " << view->url()
      << ", loading " << view->isLoading() << ", decided " << testing::PrintToString(recorder->decided);
  ASSERT_EQ(recorder->challenges.size(), 1u);
  EXPECT_FALSE(recorder->challenges[0].trusted);
  EXPECT_FALSE(recorder->challenges[0].chain.empty());
  EXPECT_EQ(recorder->challenges[0].host, "127.0.0.1");
  EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::ServerCertificateUntrusted);
  EXPECT_EQ(recorder->finished, 0);

  // With the test authority among the program's extra CA files the same server loads,
  // and the chain names its key.
  hv::HttpClient::shared().addExtraCaFile(certificates.caFile);
  // On a busy machine the engine's network layer now and then cancels a load that follows a
  // refused certificate on the same host ("Operation was cancelled") before it reaches the
  // server; only that is tried again.
  bool loaded = false;
  for (int attempt = 0; attempt < 3 && !loaded; ++attempt) {
    const size_t failuresBefore = recorder->failures.size();
    view->loadRequest(hv::URLRequest(server.url("/secure")));
    loaded = waitFor([&] { return recorder->finished == 1 || recorder->failures.size() > failuresBefore; }) &&
             recorder->finished == 1;
    if (!loaded && (recorder->failures.size() == failuresBefore ||
                    recorder->failures.back().error.code != hv::URLErrorCode::Unknown))
      break;
  }
  hv::HttpClient::shared().clearExtraCaFiles();
  for (const std::string& file : trusted) hv::HttpClient::shared().addExtraCaFile(file);
  ASSERT_TRUE(loaded) << "challenges " << recorder->challenges.size() << ", failures " << recorder->failures.size()
                      << " (last " << recorder->failures.back().error.code << " "
                      << recorder->failures.back().error.description << ")"
                      << ", url " << view->url() << ", loading " << view->isLoading() << ", requests "
                      << server.requestCount() << ", decided " << testing::PrintToString(recorder->decided);
  EXPECT_TRUE(waitFor([&] { return view->title() == "secure"; })) << view->title();
  // (The engine may ask again for the page's other loads.)
  ASSERT_GE(recorder->challenges.size(), 2u);
  EXPECT_EQ(recorder->challenges.back().leafPublicKey(), certificates.serverPublicKey);
}

// A certificate accepted once the client has asked for a newer load: that load shows, and the
// page of the certificate is not loaded over it.
TEST_F(WebViewEndToEnd, ACertificateAcceptedLateNeverReplacesANewerLoad) {
  const auto certificates = hvtest::TestCertificates::generate();
  LoopbackHttpServer secure({}, certificates);
  secure.route("/secure", html("<title>secure</title>"));
  LoopbackHttpServer server;
  server.route("/newer", html("<title>newer</title>"));
  recorder->holdTrustAnswers = true;
  auto view = makeView();
  view->loadRequest(hv::URLRequest(secure.url("/secure")));
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(recorder->heldTrustAnswer); }));
  view->loadRequest(hv::URLRequest(server.url("/newer")));
  std::exchange(recorder->heldTrustAnswer, nullptr)(hv::AuthChallengeDisposition::UseCredential);
  ASSERT_TRUE(waitFor([&] { return recorder->finished > 0; }));
  EXPECT_EQ(view->url(), server.url("/newer"));
  EXPECT_EQ(secure.requestCount(), 0u) << "the page of the certificate was loaded again";
  ASSERT_EQ(recorder->failures.size(), 1u);
  EXPECT_EQ(recorder->failures[0].error.code, hv::URLErrorCode::Cancelled);
  EXPECT_EQ(recorder->failures[0].failingURL, secure.url("/secure"));
  secure.stop();
  server.stop();
}

// Refuses one address in the main frame only, as the windows refuse a host (the engine asks
// again once the load shows to be the main frame's), and keeps that second answer until the
// test gives it: the client deciding while the engine goes on.
struct HeldMainFrameRefusal : hv::WebPolicyDelegate {
  std::string refused;
  std::vector<std::string> decided;
  hv::PolicyListener held;
  void decide(const hv::NavigationAction& action, hv::PolicyListener answer) {
    decided.push_back(action.request.url);
    if (action.request.url != refused) return answer(hv::NavigationActionPolicy::Allow);
    if (action.targetFrameUncertain) return answer(hv::NavigationActionPolicy::AllowUnlessMainFrame);
    held = std::move(answer);
  }
  void decidePolicyForNavigationAction(hv::LegacyWebView&, const hv::NavigationAction& action, hv::WebFrame&,
                                       hv::PolicyListener answer) override {
    decide(action, std::move(answer));
  }
};

// A main-frame load refused only once the next load was asked for (at once, or once the engine
// has begun the next load): the refusal stops the refused load, never the next one, which
// shows. Both views.
TEST_F(WebViewEndToEnd, ARefusalDecidedLateNeverStopsTheLoadAskedForSince) {
  LoopbackHttpServer server;
  for (const char* page : {"Start", "Refused", "Allowed"})
    server.route(std::string("/") + page, html(std::string("<title>") + page + "</title>"));
  auto policy = std::make_shared<HeldMainFrameRefusal>();
  policy->refused = server.url("/Refused");
  recorder->decideWith = [policy](const hv::NavigationAction& action, hv::PolicyListener answer) {
    policy->decide(action, std::move(answer));
  };
  auto wk = makeView();
  auto legacy = std::make_shared<hv::LegacyWebView>(hv::Rect{0, 0, 800, 600}, true);
  legacy->setPolicyDelegate(policy);
  window->contentView()->addSubview(legacy);
  for (hv::WebEngine* engine : {&wk->engine(), &legacy->engine()}) {
    for (const bool once : {false, true}) {
      SCOPED_TRACE(std::string(engine == &wk->engine() ? "WK-style view" : "legacy view") +
                   (once ? ", refused once the next load began" : ", refused at once"));
      engine->loadRequest(hv::URLRequest(server.url("/Start")));
      ASSERT_TRUE(waitFor([&] { return engine->title() == "Start" && !engine->isLoading(); }));
      engine->loadRequest(hv::URLRequest(server.url("/Refused")));
      ASSERT_TRUE(waitFor([&] { return static_cast<bool>(policy->held); })) << engine->url();
      const size_t decisions = policy->decided.size();
      engine->loadRequest(hv::URLRequest(server.url("/Allowed")));
      if (once) {
        ASSERT_TRUE(waitFor([&] { return policy->decided.size() > decisions; }));
      }
      std::exchange(policy->held, nullptr)(hv::NavigationActionPolicy::Cancel);
      ASSERT_TRUE(waitFor([&] { return engine->title() == "Allowed" && !engine->isLoading(); }))
          << "'" << engine->url() << "' titled '" << engine->title() << "', decided "
          << testing::PrintToString(policy->decided);
      EXPECT_EQ(engine->url(), server.url("/Allowed"));
    }
  }
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/Refused");
}

}  // namespace
