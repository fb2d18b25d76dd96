// The exam page's web process ends at moments a hostile page or a test taker can bring about,
// on both engines: while a file is being answered, while a redirect chain that ends on a
// refused host is under way, while an allowed navigation is held (after a refused one too),
// and while the page reloads or goes back in a loop. Each time the page asked for or the
// exam comes back and is drawn: never a white window, and nothing refused is asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/MLog.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/web_processes.h"
#include "gtk/x_screen.h"
#include "hv/system_log.h"
#include "support/loopback_http_server.h"

namespace {

using browsertest::Engine;
using hvtest::HoldBack;
using hvtest::LoopbackResponse;

constexpr const char* kExam = browsertest::kTickingExamPage;

// A page that reloads itself again and again.
constexpr const char* kReloading = R"(<html><head><title>Exam</title></head>
  <body style='background:#2266aa;color:#fff;font-size:40px'><h1>Exam</h1><h2 id='clock'>0</h2>
  <script>
    window.ticks = 0;
    setInterval(function () { document.getElementById('clock').textContent = ++window.ticks; }, 50);
    setTimeout(function () { location.reload(); }, 150);
  </script></body></html>)";

// A page that goes back as soon as it shows.
constexpr const char* kGoingBack = R"(<html><head><title>Back</title></head>
  <body style='background:#22aa66'><script>setTimeout(function () { history.back(); }, 50);</script></body></html>)";

constexpr hvtest::XScreen::Rgb kExamColour{34, 102, 170};

class ProcessEndHostilePageEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  std::shared_ptr<HoldBack> hold = std::make_shared<HoldBack>();
  hvtest::LoopbackHttpServer server{[this](const hvtest::RecordedRequest& request) {
    if (request.path() == "/exam") return LoopbackResponse::text(200, kExam, "text/html");
    if (request.path() == "/reloading") return LoopbackResponse::text(200, kReloading, "text/html");
    if (request.path() == "/back") return LoopbackResponse::text(200, kGoingBack, "text/html");
    if (request.path() == "/next") return page("Next");
    if (request.path() == "/held-next") {
      hold->waitOpen(60);
      return page("Next");
    }
    if (request.path() == "/held-file.bin") {
      hold->waitOpen(60);
      LoopbackResponse file = LoopbackResponse::text(200, std::string(1088, 'x'), "application/octet-stream");
      file.headers.emplace_back("Content-Disposition", "attachment; filename=\"answers.bin\"");
      return file;
    }
    // Allowed, held, then on to a refused host.
    if (request.path() == "/held-then-elsewhere") {
      hold->waitOpen(60);
      return LoopbackResponse::redirect(302, server.url("/to-elsewhere"));
    }
    if (request.path() == "/to-elsewhere") return LoopbackResponse::redirect(302, refusedURL());
    return LoopbackResponse::text(404, "no such page");
  }};

  void SetUp() override {
    ExamWindowFixture::SetUp();
    // The program's log, where each refusal is written.
    MLog::resetForTesting();
    MLog::setInitialLogPath();
    hv::SystemLog::clearCaptured();
  }
  void TearDown() override {
    // A failure shows what the window and the engine logged, and the screen it left.
    if (HasFailure()) {
      std::cerr << "The window's log:\n" << programLog() << "The engine's lines:\n";
      for (const std::string& line : hv::SystemLog::captured()) std::cerr << line << "\n";
      saveScreenshot(std::string("failed-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    }
    hold->open();
    ExamWindowFixture::TearDown();
    MLog::resetForTesting();
  }

  std::string refusedURL() { return "http://localhost:" + std::to_string(server.port()) + "/elsewhere"; }

  size_t requestsFor(const std::string& path) {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.path() == path;
    return count;
  }

  void showExam(const std::string& path = "/exam", hv::Dictionary extra = {}) {
    extra.set("HomePage", server.url(path));
    setSettings(extra);
    showMainWindow("Exam");
    ASSERT_TRUE(waitFor([&] { return ticks() > 0; }));
  }

  // The page goes to an allowed page whose answer is held, and its web process ends
  // meanwhile: that page shows once answered.
  void killWhileNextIsHeld() {
    run("location.href = '/held-next'; true");
    ASSERT_TRUE(waitFor([&] { return requestsFor("/held-next") > 0; }));
    killWebProcess();
    hold->open();
    EXPECT_TRUE(waitFor([&] { return engine().title() == "Next" && !engine().isLoading(); }))
        << "'" << engine().url() << "' shows";
  }

  bool examRuns() { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; }

  // The exam is back, and drawn.
  void expectExamShown(const std::string& shot) {
    EXPECT_TRUE(waitFor([&] { return examRuns(); }))
        << "'" << engine().url() << "' shows, titled '" << engine().title() << "'";
    EXPECT_TRUE(waitFor([&] { return viewShows(kExamColour); })) << "the window does not show the exam";
    EXPECT_EQ(requestsFor("/elsewhere"), 0u);
    saveScreenshot(shot + (GetParam() == Engine::WK ? "-wk.png" : "-legacy.png"));
  }
};

// The page's navigation is held at an allowed address whose redirects end on a refused
// host; the web process ends while it is held: once the chain is refused the exam shows.
TEST_P(ProcessEndHostilePageEndToEnd, KilledBeforeARedirectToARefusedHostTheExamShows) {
  showExam();
  run("location.href = '/held-then-elsewhere'; true");
  ASSERT_TRUE(waitFor([&] { return requestsFor("/held-then-elsewhere") > 0; }));
  killWebProcess();
  hold->open();
  expectExamShown("killed-before-refused-redirect");
}

// An allowed navigation held, then the web process ends: that page shows, not the one before.
TEST_P(ProcessEndHostilePageEndToEnd, AnAllowedNavigationKilledWhileHeldShowsItsPage) {
  showExam();
  killWhileNextIsHeld();
}

// A refused navigation, then an allowed one held, then the web process ends: the allowed
// page shows. The allowed navigation waits for the refusal's end: asked for while the
// refused load is still under way, it may end with it (the exam then stays as it was).
TEST_P(ProcessEndHostilePageEndToEnd, RefusedThenAllowedThenKilledTheAllowedPageShows) {
  showExam();
  run("location.href = '" + refusedURL() + "'; true");
  ASSERT_TRUE(waitFor([&] { return logged("disallowed following link with request: " + refusedURL()) > 0; }));
  ASSERT_TRUE(waitFor([&] { return examRuns(); }));
  killWhileNextIsHeld();
  EXPECT_EQ(requestsFor("/elsewhere"), 0u);
}

// A file's answer is held; the web process ends meanwhile: the file comes, and the exam shows.
TEST_P(ProcessEndHostilePageEndToEnd, KilledWhileAFileIsAnsweredTheExamShows) {
  showExam("/exam", {{"AllowFileDownload", true}});
  run("location.href = '/held-file.bin'; true");
  ASSERT_TRUE(waitFor([&] { return requestsFor("/held-file.bin") > 0; }));
  killWebProcess();
  hold->open();
  ASSERT_TRUE(waitFor([&] { return !engine().isLoading(); }));
  expectExamShown("killed-while-file-answered");
}

// A page that reloads itself in a loop is drawn, before any kill: the legacy view's pages
// ask a prompt() as each document starts, which left the view blank for good once drawn
// through composited layers.
TEST_P(ProcessEndHostilePageEndToEnd, AReloadLoopIsDrawn) {
  showExam("/reloading");
  EXPECT_TRUE(waitFor([&] { return viewShows(kExamColour); })) << "'" << engine().url() << "' is not drawn";
  saveScreenshot(std::string("reload-loop") + (GetParam() == Engine::WK ? "-wk.png" : "-legacy.png"));
}

// A page that reloads itself in a loop, killed twice: it comes back.
TEST_P(ProcessEndHostilePageEndToEnd, AReloadLoopKilledTwiceComesBack) {
  showExam("/reloading");
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return requestsFor("/reloading") > 2 && ticks() > 0; }));
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return !engine().isLoading() && ticks() > 0; }));
  EXPECT_TRUE(waitFor([&] { return viewShows(kExamColour); })) << "'" << engine().url() << "' is not drawn";
}

// A page that goes back as soon as it shows; killed while it does: the exam shows.
TEST_P(ProcessEndHostilePageEndToEnd, KilledWhileThePageGoesBackTheExamShows) {
  showExam();
  run("location.href = '/back'; true");
  ASSERT_TRUE(waitFor([&] { return requestsFor("/back") > 0 && engine().title() == "Back"; }));
  killWebProcess();
  expectExamShown("killed-while-going-back");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ProcessEndHostilePageEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
