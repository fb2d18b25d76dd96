// Navigations the exam page starts by script, without a gesture, to a host the URL filter
// refuses (a form sent with GET or POST, location.href), on both engines, beside a busy
// loop on the same cores: each is refused, and the page stays as it was, drawn on the
// screen and its clock running.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/MLog.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/x_screen.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"

// X's headers last: their macros (Status, Bool, None) would clash with the names above.
#include "gtk/x_input.h"

namespace {

using browsertest::Engine;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

constexpr int kRounds = 20;

// The page's colour, which a blank view is not.
constexpr hvtest::XScreen::Rgb kPageColour{34, 102, 170};

class RefusedNavigationEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  LoopbackHttpServer server;

  // The same server under another name is on no white list.
  std::string refusedURL(const std::string& kind, int round) {
    return "http://localhost:" + std::to_string(server.port()) + "/elsewhere?" + kind + "=" + std::to_string(round);
  }

  // The page runs what the test queues from its own clock, outside any gesture.
  void queue(const std::string& body) { run("window.queue.push(function () { " + body + " }); true"); }

  void SetUp() override {
    ExamWindowFixture::SetUp();
    // The program's log, where each refusal is written.
    MLog::resetForTesting();
    MLog::setInitialLogPath();
  }
  void TearDown() override {
    ExamWindowFixture::TearDown();
    MLog::resetForTesting();
  }

  // How often the exam page was asked for.
  size_t examLoads() {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.path() == "/exam";
    return count;
  }
};

TEST_P(RefusedNavigationEndToEnd, AScriptedNavigationToARefusedHostLeavesThePageDrawnAndRunning) {
  ASSERT_TRUE(xScreen().ok());
  server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
    <body style='background:#2266aa;color:#fff;font-size:40px'><h1 id='clock'>0</h1>
    <form id='get' method='get'><input name='q' value='1'></form>
    <form id='post' method='post'><input name='answer' value='42'></form>
    <script>
      window.ticks = 0; window.queue = [];
      setInterval(function () {
        document.getElementById('clock').textContent = ++window.ticks;
        var next = window.queue.shift();
        if (next) next();
      }, 50);
    </script></body></html>)",
                                               "text/html"));
  server.route("/elsewhere", page("Elsewhere"));
  setSettings({{"HomePage", server.url("/exam")}});
  showMainWindow("Exam");
  ASSERT_TRUE(waitFor([&] { return viewShows(kPageColour); }));

  // A loop that keeps a core of the test's own busy, as a loaded machine does.
  auto busy = hvtest::ChildProcess::start("/bin/sh", {"-c", "while :; do :; done"});
  ASSERT_TRUE(busy);

  const std::vector<std::pair<std::string, std::string>> kinds{
      {"get", "var f = document.getElementById('get'); f.action = URL; f.submit();"},
      {"post", "var f = document.getElementById('post'); f.action = URL; f.submit();"},
      {"href", "location.href = URL;"},
  };
  for (const auto& [kind, script] : kinds) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(kind + " " + std::to_string(round));
      const std::string url = refusedURL(kind, round);
      // A form sent with GET carries its fields in place of the action's query.
      const std::string refusedAs = kind == "get" ? url.substr(0, url.find('?')) + "?q=1" : url;
      const size_t before = logged("disallowed following link with request: " + refusedAs);
      queue("var URL = '" + url + "'; " + script);
      ASSERT_TRUE(waitFor([&] { return logged("disallowed following link with request: " + refusedAs) > before; }));
      ASSERT_TRUE(ticksGoOn()) << "the page's clock stopped at " << engine().url() << " loading "
                               << engine().isLoading();
      ASSERT_TRUE(waitFor([&] { return viewShows(kPageColour); })) << "the page is no longer drawn";
      EXPECT_EQ(engine().url(), server.url("/exam"));
    }
  }
  saveScreenshot(GetParam() == Engine::WK ? "refused-navigations-wk.png" : "refused-navigations-legacy.png");
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");
  EXPECT_TRUE(exitPath->steps.empty());
}

// A real click on a link to a refused host, and right after it the page's own navigation to
// the test site: where the refusal interrupts that navigation, the exam page stays as it was
// (an interrupted load is no load error, and no error page replaces the exam).
TEST_P(RefusedNavigationEndToEnd, ARefusedLinkFollowedByTheSitesOwnNavigationLeavesTheExam) {
  server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
    <body style='margin:0;background:#2266aa;color:#fff;font-size:40px'><h1 id='clock'>0</h1>
    <a id='leave' style='display:block;height:300px;background:#113355;color:#fff'>leave</a>
    <script>
      window.ticks = 0;
      setInterval(function () { document.getElementById('clock').textContent = ++window.ticks; }, 50);
      var leave = document.getElementById('leave');
      leave.href = location.search.indexOf('to=') >= 0 ? decodeURIComponent(location.search.split('to=')[1]) : '#';
      leave.addEventListener('click', function () {
        setTimeout(function () { location.href = '/exam?after=' + Date.now() + '&to=' +
                                                  encodeURIComponent(leave.href); }, 0);
      });
    </script></body></html>)",
                                               "text/html"));
  server.route("/elsewhere", page("Elsewhere"));
  setSettings({{"HomePage", server.url("/exam") + "?to=" + refusedURL("link", 0)}});
  showMainWindow("Exam");
  auto busy = hvtest::ChildProcess::start("/bin/sh", {"-c", "while :; do :; done"});
  ASSERT_TRUE(busy);
  hvtest::XInput pointer;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t exams = examLoads();
    const size_t refusals = logged("disallowed following link with request: ");
    pointer.clickInWidget(widget(), run(hvtest::elementCentreScript("leave")));
    // The page's own navigation loads the exam again (it took over from the link before its
    // refusal), or the link is refused, interrupting it: then the exam stays as it was.
    ASSERT_TRUE(
        waitFor([&] { return examLoads() > exams || logged("disallowed following link with request: ") > refusals; }));
    ASSERT_TRUE(waitFor([&] { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; }))
        << engine().url();
    EXPECT_EQ(engine().url().find(server.url("/exam")), 0u) << engine().url();
    ASSERT_TRUE(ticksGoOn());
    ASSERT_EQ(logged("going to display error message"), 0u) << "an error page replaced the exam";
  }
  saveScreenshot(GetParam() == Engine::WK ? "refused-link-then-own-navigation-wk.png"
                                          : "refused-link-then-own-navigation-legacy.png");
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");
  EXPECT_EQ(logged("going to display error message"), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, RefusedNavigationEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
