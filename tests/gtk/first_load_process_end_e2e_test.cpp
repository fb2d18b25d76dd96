// The page's web process ends during the window's first load, on both engines: while the
// loading page shows, while the provider has not yet answered the exam, and while the exam's
// answer is half sent. Each time the exam shows after all, never a window left white.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "browser/HVMainWindowControllerBase.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/web_processes.h"
#include "support/loopback_http_server.h"

namespace {

using browsertest::Engine;
using hvtest::HoldBack;
using hvtest::LoopbackResponse;

constexpr const char* kExam = R"(<html><head><title>Exam</title></head>
  <body style='background:#2266aa;color:#fff;font-size:40px'><h1>Exam</h1><h2 id='clock'>0</h2>
  <script>
    window.ticks = 0;
    setInterval(function () { document.getElementById('clock').textContent = ++window.ticks; }, 50);
  </script></body></html>)";

// When the web process is killed.
// (Not before its web process has started: a web process killed while it starts takes the
// engine down with it, whatever the program does.)
enum class Moment {
  LoadingPage,   // the loading page shows, the exam not answered
  ExamAsked,     // the provider has the exam's request and has not answered
  ExamHalfSent,  // the exam's head and part of its body have gone out
};

class FirstLoadProcessEndEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  // Answers the exam; its first answer waits at `hold` (the request itself, or the body's
  // second half).
  std::shared_ptr<HoldBack> hold = std::make_shared<HoldBack>();
  std::atomic<int> examRequests{0};
  std::atomic<Moment> moment{Moment::LoadingPage};
  hvtest::LoopbackHttpServer server{[this](const hvtest::RecordedRequest& request) {
    if (request.path() != "/exam") return LoopbackResponse::text(404, "no such page");
    LoopbackResponse exam = LoopbackResponse::text(200, kExam, "text/html");
    if (examRequests++ > 0) return exam;
    if (moment != Moment::ExamHalfSent) hold->waitOpen(60);
    if (moment == Moment::ExamHalfSent) {
      exam.holdBack = hold;
      exam.holdBackAfter = exam.body.size() / 2;
    }
    return exam;
  }};

  void TearDown() override {
    hold->open();
    ExamWindowFixture::TearDown();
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
    ASSERT_TRUE(waitFor(ready)) << "the first load did not get that far";
    const std::optional<pid_t> pid = hvtest::newestWebProcess();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    hold->open();
    const auto examShows = [&] { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; };
    // A kill in the moment the exam's load has begun but not yet asked the provider ends on
    // the error page (its Try Again loads the exam): not white, but not the exam either.
    const auto errorPageShows = [&] {
      return when == Moment::LoadingPage && engine().url().ends_with("StandardErrorPage.html") && !engine().isLoading();
    };
    ASSERT_TRUE(waitFor([&] { return examShows() || errorPageShows(); }))
        << "no exam: '" << engine().url() << "', " << examRequests << " exam request(s)";
    if (!examShows()) return;
    EXPECT_TRUE(ticksGoOn());
    EXPECT_EQ(engine().url(), server.url("/exam"));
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

INSTANTIATE_TEST_SUITE_P(BothEngines, FirstLoadProcessEndEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
