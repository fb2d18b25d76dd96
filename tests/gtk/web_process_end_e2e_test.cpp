// The page's web process ends during a run (kill -9 of it, as an out-of-memory kill or a
// crash ends it), on both engines: the page comes back with its clock counting; ends one
// after the other end on the standard error page, whose Try Again brings the exam back; the
// quit keys, pressed as a person presses them, still end the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app/HVApplication.h"
#include "browser/HVMainWindowControllerBase.h"
#include "gtk/default_quit_keys.h"
#include "gtk/exam_window_fixture.h"
#include "gtk/web_processes.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/loopback_http_server.h"

// X's headers last: their macros (Status, Bool, None) would clash with the names above.
#include "gtk/dialog_answerer.h"

namespace {

using browsertest::Engine;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class WebProcessEndEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  static constexpr const char* kQuitTitle = "Quit the test?";
  LoopbackHttpServer server;
  std::unique_ptr<HVApplication> application;

  void SetUp() override {
    ExamWindowFixture::SetUp();
    application = std::make_unique<HVApplication>(std::make_shared<hvtest::DefaultQuitKeys>());
  }
  void TearDown() override {
    ExamWindowFixture::TearDown();
    application.reset();
  }

  // Kills the page's web process, once the page shows in it, and answers the pid killed.
  std::optional<pid_t> killWebProcess() {
    std::optional<pid_t> pid;
    if (!waitFor([&] { return (pid = hvtest::newestWebProcess()).has_value(); })) return std::nullopt;
    if (::kill(*pid, SIGKILL) != 0) return std::nullopt;
    return pid;
  }
  // How often the exam page was asked for.
  size_t examLoads() {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.path() == "/exam";
    return count;
  }
  bool showsErrorPage() { return engine().url().find("html/StandardErrorPage.html") != std::string::npos; }
};

TEST_P(WebProcessEndEndToEnd, TheExamComesBackThenTheErrorPageLeadsOnAndTheQuitKeysEndTheRun) {
  const std::string name = GetParam() == Engine::WK ? "wk" : "legacy";
  server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
    <body style='background:#2266aa;color:#fff;font-size:40px'><h1>Exam</h1><h2 id='clock'>0</h2>
    <script>
      window.ticks = 0;
      setInterval(function () { document.getElementById('clock').textContent = ++window.ticks; }, 50);
    </script></body></html>)",
                                               "text/html"));
  setSettings({{"HomePage", server.url("/exam")},
               {"DisplayMessageWhenAdminQuitKeyPressed", true},
               {"AdminQuitKeyMessageAlertTitle", kQuitTitle},
               {"AdminQuitKeyMessageAlertBody", "The proctor ends the test."}});
  showMainWindow("Exam");
  const size_t firstLoads = examLoads();

  // One end: the exam loads again in a new web process, and its clock counts there.
  const std::optional<pid_t> first = killWebProcess();
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitFor([&] { return examLoads() > firstLoads; })) << "the page did not load again";
  ASSERT_TRUE(waitFor([&] { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; }));
  EXPECT_TRUE(ticksGoOn());
  EXPECT_NE(hvtest::newestWebProcess(), first);
  EXPECT_EQ(engine().url(), server.url("/exam"));
  saveScreenshot("web-process-end-reloaded-" + name + ".png");

  // Ends one after the other: the page loads again a few times, then the error page shows.
  for (size_t end = 2; end <= HVMainWindowControllerBase::kProcessEndReloads + 1; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    const size_t loads = examLoads();
    ASSERT_TRUE(killWebProcess());
    if (end <= HVMainWindowControllerBase::kProcessEndReloads) {
      ASSERT_TRUE(waitFor([&] { return examLoads() > loads && ticks() > 0; }));
    }
  }
  ASSERT_TRUE(waitFor([&] { return showsErrorPage() && !engine().isLoading(); })) << engine().url();
  // The window's own title and message for the end, on either engine.
  ASSERT_TRUE(waitFor([&] { return run("document.getElementById('error_title').innerText") == "Halvane problem"; }))
      << run("document.body.innerText");
  EXPECT_EQ(run("document.getElementById('error_message').innerText"),
            "An unknown error occurred: 'The page stopped unexpectedly.'");
  EXPECT_EQ(run("getComputedStyle(document.getElementById('buttons')).display"), "block");
  saveScreenshot("web-process-end-error-page-" + name + ".png");
  EXPECT_TRUE(exitPath->steps.empty());

  // Its Try Again, clicked, brings the exam back.
  hvtest::XInput keyboard;
  keyboard.clickInWidget(widget(), run(hvtest::elementCentreScript("try_again")));
  ASSERT_TRUE(waitFor([&] { return engine().title() == "Exam" && !engine().isLoading() && ticks() > 0; }))
      << engine().url();
  EXPECT_TRUE(ticksGoOn());

  // The quit keys end the run, their message answered with Return.
  hvtest::DialogAnswerer answerer;
  keyboard.press({XK_Control_L, XK_Shift_L}, XK_q);
  ASSERT_TRUE(waitFor([&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; }))
      << "the quit keys did not end the run";
  EXPECT_EQ(answerer.messageText(), kQuitTitle);
  EXPECT_EQ((GetParam() == Engine::WK ? controller->jsController() : legacy->jsController())->closeBrowserCodes(),
            (std::vector<int32_t>{10}));
  HVJavaScriptAccessible::setBrowserWindowController(nullptr);
  HVJavaScriptAccessible::setJSAccessible(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, WebProcessEndEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
