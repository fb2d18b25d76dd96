// The exam page's web process ends while or after the page itself navigates, on both
// engines: after a redirect to a refused host, after a download, during a form sent with
// POST, and before going back.
// Each time the page a person saw comes back (or the one asked for), nothing refused is
// asked for, and no answer is sent again in another form.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "gtk/exam_window_fixture.h"
#include "gtk/web_processes.h"
#include "gtk/x_screen.h"
#include "support/loopback_http_server.h"

namespace {

using browsertest::Engine;
using hvtest::HoldBack;
using hvtest::LoopbackResponse;

constexpr const char* kExam = R"(<html><head><title>Exam</title></head>
  <body style='background:#2266aa;color:#fff;font-size:40px'><h1>Exam</h1><h2 id='clock'>0</h2>
  <form id='post' method='post' action='/submit'><input name='answer' value='42'></form>
  <a id='next' href='/next'>next</a>
  <script>
    window.ticks = 0;
    setInterval(function () { document.getElementById('clock').textContent = ++window.ticks; }, 50);
  </script></body></html>)";

// The backgrounds of the exam and of the answer to the form, which a view left white is not.
constexpr hvtest::XScreen::Rgb kExamColour{34, 102, 170};
constexpr hvtest::XScreen::Rgb kSentColour{34, 170, 102};

class ProcessEndMidNavigationEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  std::shared_ptr<HoldBack> hold = std::make_shared<HoldBack>();
  hvtest::LoopbackHttpServer server{[this](const hvtest::RecordedRequest& request) {
    if (request.path() == "/exam") return LoopbackResponse::text(200, kExam, "text/html");
    if (request.path() == "/next") return page("Next");
    if (request.path() == "/submit") {
      hold->waitOpen(60);
      if (request.method == "POST" && request.body == "answer=42") return page("Sent", "#22aa66");
      return page("Lost");
    }
    if (request.path() == "/to-elsewhere") return LoopbackResponse::redirect(302, refusedURL());
    if (request.path() == "/file.bin") {
      LoopbackResponse file = LoopbackResponse::text(200, std::string(1088, 'x'), "application/octet-stream");
      file.headers.emplace_back("Content-Disposition", "attachment; filename=\"answers.bin\"");
      return file;
    }
    return LoopbackResponse::text(404, "no such page");
  }};

  void TearDown() override {
    hold->open();
    ExamWindowFixture::TearDown();
  }

  // The same server under another name is on no white list.
  std::string refusedURL() { return "http://localhost:" + std::to_string(server.port()) + "/elsewhere"; }

  size_t requestsFor(const std::string& path, const std::string& method = "") {
    size_t count = 0;
    for (const auto& request : server.requests())
      count += request.path() == path && (method.empty() || request.method == method);
    return count;
  }
  size_t requestsElsewhere() {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.path() == "/elsewhere";
    return count;
  }

  void showExam(hv::Dictionary extra = {}) {
    extra.set("HomePage", server.url("/exam"));
    setSettings(extra);
    showMainWindow("Exam");
    ASSERT_TRUE(waitFor([&] { return ticks() > 0; }));
  }

  bool examRuns() { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; }
  bool showsErrorPage() { return engine().url().find("html/StandardErrorPage.html") != std::string::npos; }
};

// A navigation of the page redirected to a refused host is refused; the web process ends
// later: the exam comes back, and the refused address is never asked for.
TEST_P(ProcessEndMidNavigationEndToEnd, AfterARefusedRedirectTheExamComesBack) {
  showExam();
  run("location.href = '/to-elsewhere'; true");
  ASSERT_TRUE(waitFor([&] { return requestsFor("/to-elsewhere") > 0 && !engine().isLoading(); }));
  ASSERT_TRUE(waitFor([&] { return examRuns(); }));
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return examRuns(); })) << "'" << engine().url() << "' shows";
  EXPECT_EQ(requestsElsewhere(), 0u);
  EXPECT_EQ(engine().url(), server.url("/exam"));
  EXPECT_TRUE(waitFor([&] { return viewShows(kExamColour); })) << "the exam runs in a window that does not show it";
}

// A navigation of the page straight to a refused host; the web process ends: the exam comes back.
TEST_P(ProcessEndMidNavigationEndToEnd, AfterARefusedNavigationTheExamComesBack) {
  showExam();
  run("location.href = '" + refusedURL() + "'; true");
  ASSERT_TRUE(waitFor([&] { return examRuns(); }));
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return examRuns(); })) << "'" << engine().url() << "' shows";
  EXPECT_EQ(requestsElsewhere(), 0u);
}

// A link answered with a file: the file downloads and the exam stays; its web process ends
// later: the exam comes back, not the file again in a window left white.
TEST_P(ProcessEndMidNavigationEndToEnd, AfterADownloadTheExamComesBack) {
  showExam({{"AllowFileDownload", true}});
  run("location.href = '/file.bin'; true");
  ASSERT_TRUE(waitFor([&] { return requestsFor("/file.bin") > 0 && !engine().isLoading(); }));
  ASSERT_TRUE(waitFor([&] { return examRuns(); }));
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return examRuns(); }))
      << "'" << engine().url() << "' shows; the file was asked for " << requestsFor("/file.bin") << " time(s)";
  EXPECT_EQ(requestsFor("/file.bin"), 1u);
}

// A form sent with POST whose answer is held; the web process ends: the answer that comes
// back is never a GET of the form's address (the answers lost without a word).
TEST_P(ProcessEndMidNavigationEndToEnd, APostedFormKilledIsNotSentAgainWithoutItsAnswers) {
  showExam();
  run("document.getElementById('post').submit(); true");
  ASSERT_TRUE(waitFor([&] { return requestsFor("/submit") > 0; }));
  killWebProcess();
  hold->open();
  ASSERT_TRUE(waitFor([&] {
    return !engine().isLoading() && (engine().title() == "Sent" || engine().title() == "Lost" || examRuns());
  })) << "'"
      << engine().url() << "' shows";
  EXPECT_NE(engine().title(), "Lost");
  EXPECT_EQ(requestsFor("/submit", "GET"), 0u);
  // What the title says is what the window shows.
  const bool sent = engine().title() == "Sent";
  EXPECT_TRUE(waitFor([&] { return viewShows(sent ? kSentColour : kExamColour); }))
      << (sent ? "the answer" : "the exam") << " is not what the window shows";
  saveScreenshot(std::string("posted-form-process-end-") + (GetParam() == Engine::WK ? "wk" : "legacy") + ".png");
}

// A page committed, killed, loaded again; back then shows the exam, once: no copy of the
// page in between.
TEST_P(ProcessEndMidNavigationEndToEnd, BackAfterAReloadShowsTheExam) {
  showExam();
  run("location.href = '/next'; true");
  ASSERT_TRUE(waitFor([&] { return engine().title() == "Next" && !engine().isLoading(); }));
  const size_t nextLoads = requestsFor("/next");
  killWebProcess();
  ASSERT_TRUE(waitFor([&] { return requestsFor("/next") > nextLoads && !engine().isLoading(); }));
  ASSERT_TRUE(waitFor([&] { return engine().title() == "Next"; }));
  ASSERT_TRUE(engine().canGoBack());
  engine().goBack();
  ASSERT_TRUE(waitFor([&] { return examRuns(); })) << "'" << engine().url() << "' shows";
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ProcessEndMidNavigationEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
