// The page's web process ends during the window's first load, on both engines: while the
// loading page shows, while the provider has not yet answered the exam, and while the exam's
// answer is half sent. Each time the exam shows after all, never a window left white nor the
// error page. A load asked for while the loading page shows, killed before its request goes
// out, comes back too (not the page shown before it, nor nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "browser/HVHomePage.h"
#include "browser/HVMainWindowControllerBase.h"
#include "core/MLog.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/web_processes.h"
#include "hv/system_log.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"

namespace {

using browsertest::Engine;
using hvtest::HoldBack;
using hvtest::LoopbackResponse;

constexpr const char* kExam = browsertest::kTickingExamPage;

// The exam's background, which a view left white is not.
constexpr hvtest::XScreen::Rgb kExamColour{34, 102, 170};

constexpr const char* kNext = "<html><head><title>Next</title></head><body><h1>Next</h1></body></html>";

// When the web process is killed.
// (Not before its web process has started: a web process killed while it starts takes the
// engine down with it, whatever the program does.)
enum class Moment {
  LoadingPage,   // the loading page shows, the exam not answered
  ExamAsked,     // the provider has the exam's request and has not answered
  ExamHalfSent,  // the exam's head and part of its body have gone out
};

// Runs `act` when the view tells a load event, before the engine hears of it (as when the
// engine's loop was busy while the web process moved on).
class BeforeTheEngineHears {
 public:
  BeforeTheEngineHears(GtkWidget* view, WebKitLoadEvent event, std::function<void()> act)
      : view_(view), event_(event), act_(std::move(act)) {
    signal_ = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, &BeforeTheEngineHears::heard, this, nullptr);
  }
  ~BeforeTheEngineHears() { g_signal_remove_emission_hook(signal_, hook_); }
  BeforeTheEngineHears(const BeforeTheEngineHears&) = delete;
  BeforeTheEngineHears& operator=(const BeforeTheEngineHears&) = delete;

 private:
  static gboolean heard(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto* self = static_cast<BeforeTheEngineHears*>(data);
    if (count == 2 && g_value_get_object(&values[0]) == self->view_ &&
        static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) == self->event_)
      self->act_();
    return TRUE;  // stays for the next emission
  }
  GtkWidget* view_;
  WebKitLoadEvent event_;
  std::function<void()> act_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

class FirstLoadProcessEndEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  // Answers the exam; until `hold` opens, each answer waits at it (the request itself, or the
  // body's second half): a load the engine gives up and makes again waits as well.
  std::shared_ptr<HoldBack> hold = std::make_shared<HoldBack>();
  std::atomic<int> examRequests{0};
  std::atomic<Moment> moment{Moment::LoadingPage};
  hvtest::LoopbackHttpServer server{[this](const hvtest::RecordedRequest& request) {
    if (request.path() == "/next") return LoopbackResponse::text(200, kNext, "text/html");
    if (request.path() != "/exam") return LoopbackResponse::text(404, "no such page");
    ++examRequests;
    LoopbackResponse exam = LoopbackResponse::text(200, kExam, "text/html");
    if (hold->isOpen()) return exam;
    if (moment != Moment::ExamHalfSent) hold->waitOpen(60);
    if (moment == Moment::ExamHalfSent) {
      exam.holdBack = hold;
      exam.holdBackAfter = exam.body.size() / 2;
    }
    return exam;
  }};

  void SetUp() override {
    ExamWindowFixture::SetUp();
    std::ofstream((home / "window.log").string()).flush();  // the log writes into a file that is there
    MLog::setLogFilePath((home / "window.log").string());
  }

  // What a failure needs to be traced: where the view is, what the server was asked, and the
  // window's log and the engine's lines so far.
  std::string diagnosis() {
    std::string text = "view at '" + engine().url() + "' titled '" + engine().title() + "'" +
                       (engine().isLoading() ? " loading" : "") + "; " + std::to_string(examRequests) +
                       " exam request(s), hold " + (hold->reached() ? "reached" : "not reached") + "; requests:";
    for (const auto& request : server.requests()) text += " " + request.method + " " + request.target;
    text += "; child processes:";
    for (const auto& [pid, process] : hvtest::processTable())
      if (process.parent == ::getpid()) text += " " + std::to_string(pid) + " '" + process.command + "'";
    text += "\nlog:\n" + hvtest::readWholeFile(home / "window.log");
    for (const std::string& line : hv::SystemLog::captured()) text += line + "\n";
    return text;
  }

  void TearDown() override {
    hold->open();
    MLog::setLogFilePath(std::nullopt);
    ExamWindowFixture::TearDown();
  }

  // The first load, with the loading page, the exam answered at once.
  void showExamAnsweredAtOnce() {
    hold->open();
    setSettings({{"HomePage", server.url("/exam")},
                 {"DisplayMessages", hv::Dictionary{{"StartupMessage", "Your exam is loading"}}}});
    openMainWindow();
    ASSERT_TRUE(waitFor([&] { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; }))
        << "the first load did not show the exam: " << diagnosis();
  }

  HVMainWindowControllerBase& window() {
    return GetParam() == Engine::WK ? static_cast<HVMainWindowControllerBase&>(*controller)
                                    : static_cast<HVMainWindowControllerBase&>(*legacy);
  }

  // Kills the newest web process of this test's views once `ready` holds, then lets the
  // exam's answer go on; the exam must show and its clock count.
  void killDuringFirstLoad(Moment when, const std::function<bool()>& ready) {
    moment = when;
    // The loading page shows its message first.
    setSettings({{"HomePage", server.url("/exam")},
                 {"DisplayMessages", hv::Dictionary{{"StartupMessage", "Your exam is loading"}}}});
    openMainWindow();
    ASSERT_TRUE(waitFor(ready)) << "the first load did not get that far: " << diagnosis();
    // The view's web process, once the process table shows one.
    std::optional<pid_t> pid;
    ASSERT_TRUE(waitFor([&] { return (pid = hvtest::newestWebProcess()).has_value(); }))
        << "no web process: " << diagnosis();
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    hold->open();
    const auto examShows = [&] { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; };
    ASSERT_TRUE(waitFor(examShows)) << "no exam: " << diagnosis();
    EXPECT_TRUE(ticksGoOn());
    EXPECT_EQ(engine().url(), server.url("/exam"));
    // Running is not showing: the window shows the exam, not white.
    EXPECT_TRUE(waitFor([&] { return viewShows(kExamColour); })) << "the exam runs in a window that does not show it";
    saveScreenshot(std::string("first-load-process-end-") + (GetParam() == Engine::WK ? "wk" : "legacy") + "-" +
                   std::to_string(static_cast<int>(when)) + ".png");
  }
};

TEST_P(FirstLoadProcessEndEndToEnd, KilledWhileTheLoadingPageShows) {
  // Shown, or (on a busy machine) still showing while the exam is asked for.
  killDuringFirstLoad(Moment::LoadingPage, [&] {
    return examRequests > 0 || (engine().url().ends_with("loading.html") && !engine().isLoading());
  });
}

TEST_P(FirstLoadProcessEndEndToEnd, KilledWhileTheProviderHoldsTheExam) {
  killDuringFirstLoad(Moment::ExamAsked, [&] { return examRequests > 0; });
}

TEST_P(FirstLoadProcessEndEndToEnd, KilledWhileTheExamIsHalfSent) {
  killDuringFirstLoad(Moment::ExamHalfSent, [&] { return hold->reached(); });
}

// The loading page shows (as Try Again shows it before the page) and the view is asked for the
// next page; its web process ends before the request goes out. The next page loads, not the
// page shown before the loading page (nor nothing, as at the first load).
TEST_P(FirstLoadProcessEndEndToEnd, ALoadAskedForWhileTheLoadingPageShowsComesBack) {
  showExamAnsweredAtOnce();
  const std::optional<HVLoadingPage> loading = hvLoadingPage();
  ASSERT_TRUE(loading);
  engine().loadHTMLString(loading->html, loading->baseURL);
  ASSERT_TRUE(waitFor([&] { return engine().url() == loading->baseURL && !engine().isLoading(); })) << diagnosis();
  // Asked and killed in one turn of the loop: the web process never gets the request.
  engine().loadRequest(hv::URLRequest(server.url("/next")));
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return engine().title() == "Next" && !engine().isLoading(); })) << diagnosis();
  EXPECT_EQ(engine().url(), server.url("/next"));
}

// As above, but the engine tells the loading page's commit only after the next page was asked
// for (on a busy machine the web process commits it while the ask is on its way): that commit
// is the loading page's, and the next page, never asked of the web process, still loads.
TEST_P(FirstLoadProcessEndEndToEnd, ALoadAskedForAsTheLoadingPageCommitsComesBack) {
  showExamAnsweredAtOnce();
  const std::optional<HVLoadingPage> loading = hvLoadingPage();
  ASSERT_TRUE(loading);
  bool asked = false;
  BeforeTheEngineHears commit(widget(), WEBKIT_LOAD_COMMITTED, [&] {
    if (asked || engine().url() != loading->baseURL) return;
    asked = true;
    engine().loadRequest(hv::URLRequest(server.url("/next")));
    killWebProcess();
  });
  engine().loadHTMLString(loading->html, loading->baseURL);
  ASSERT_TRUE(waitFor([&] { return asked; })) << diagnosis();
  ASSERT_TRUE(waitFor([&] { return engine().title() == "Next" && !engine().isLoading(); })) << diagnosis();
  EXPECT_EQ(engine().url(), server.url("/next"));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, FirstLoadProcessEndEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
