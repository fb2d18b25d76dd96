// The legacy engine's main window on the real engine under an Xvfb of its own: the page's
// window objects answer synchronously, a refused sub-resource is never requested, and an
// unreachable home page shows the error page with its texts and working buttons.
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/HVBrowserWindowController.h"
#include "core/MLog.h"
#include "gtk/real_engine_window_fixture.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/loopback_http_server.h"
#include "support/loopback_ports.h"
// After the program's headers: X's macros.
#include "gtk/dialog_answerer.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class LegacyWindowEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  std::string title() { return legacy->webView()->mainFrameTitle(); }
  void showLegacyWindow() {
    legacy = HVBrowserWindowController::create();
    legacy->showFullscreenWindowOnScreen(screen(), std::nullopt);
  }
};

TEST_F(LegacyWindowEndToEnd, ThePageGetsItsWindowObjectsAnswersSynchronously) {
  LoopbackHttpServer server;
  server.route("/start", LoopbackResponse::text(200, R"(<html><head><title>loading</title><script>
    document.title = 'ok:' + Halvane.IsSecure() + ':' + external.GetSystemMemory() + ':' + typeof TextToSpeech.IsSupported;
    </script></head><body>page</body></html>)",
                                                "text/html"));
  setSettings({{"HomePage", server.url("/start")}});
  showLegacyWindow();
  ASSERT_TRUE(waitFor([&] { return title().rfind("ok:", 0) == 0; })) << title();
  EXPECT_EQ(title(), "ok:true:" + legacy->jsController()->getSystemMemory() + ":function");
}

TEST_F(LegacyWindowEndToEnd, ARefusedSubResourceIsNeverRequested) {
  LoopbackHttpServer server;
  // The same server under another name is on no white list.
  const std::string refused = "http://localhost:" + std::to_string(server.port()) + "/pixel.png";
  server.route("/start", LoopbackResponse::text(200,
                                                "<html><head><title>start</title></head><body><img src=\"" + refused +
                                                    "\"><script src=\"/allowed.js\"></script></body></html>",
                                                "text/html"));
  server.route("/allowed.js", LoopbackResponse::text(200, "document.title = 'allowed ran';", "text/javascript"));
  server.route("/pixel.png", LoopbackResponse::text(200, "x", "image/png"));
  setSettings({{"HomePage", server.url("/start")}});
  // The refusal's alert is answered as a person would.
  hvtest::DialogAnswerer person;
  showLegacyWindow();
  ASSERT_TRUE(waitFor([&] { return title() == "allowed ran" && !legacy->webView()->isLoading(); })) << title();
  ASSERT_TRUE(waitFor([&] { return person.answered(); }));
  hv::RunLoop::main().runFor(0.5);
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/pixel.png");
  EXPECT_EQ(person.messageText(), "Halvane Request Denied");
}

TEST_F(LegacyWindowEndToEnd, AnUnreachableHomePageShowsTheErrorPageWithWorkingButtons) {
  const std::string home = "http://127.0.0.1:" + std::to_string(hvtest::closedLoopbackPort()) + "/start";
  setSettings({{"HomePage", home}});
  showLegacyWindow();
  const auto showsErrorPage = [&] {
    return legacy->isDisplayingAlert() &&
           legacy->webView()->mainFrameURL().find("StandardErrorPage.html") != std::string::npos &&
           !legacy->webView()->isLoading();
  };
  ASSERT_TRUE(waitFor(showsErrorPage)) << legacy->webView()->mainFrameURL();
  ASSERT_TRUE(waitFor([&] {
    return legacy->webView()->stringByEvaluatingJavaScript("document.getElementById('error_title').innerHTML") ==
           "Halvane problem";
  }));
  EXPECT_NE(legacy->webView()
                ->stringByEvaluatingJavaScript("document.getElementById('error_message').innerHTML")
                .find("An unknown error occurred"),
            std::string::npos);
  EXPECT_EQ(legacy->webView()->stringByEvaluatingJavaScript("document.getElementById('buttons').style.display"),
            "block");

  // Try Again: the loading page, then the home page again (which fails again).
  legacy->webView()->evaluateJavaScript("document.getElementById('try_again').click()", [](hv::Result<hv::Value>) {});
  ASSERT_TRUE(waitFor([&] { return !legacy->isDisplayingAlert(); }));
  ASSERT_TRUE(waitFor(showsErrorPage));

  // Quit ends the run with code 0.
  legacy->webView()->evaluateJavaScript("document.getElementById('quit').click()", [](hv::Result<hv::Value>) {});
  ASSERT_TRUE(waitFor([&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; }));
  EXPECT_EQ(exitPath->codes, (std::vector<int32_t>{0}));
  // The closed main window asks for the end once more, two seconds later: within this test,
  // not in the next one's.
  EXPECT_TRUE(waitFor([&] { return std::count(exitPath->steps.begin(), exitPath->steps.end(), "terminate") == 2; }));
}

TEST_F(LegacyWindowEndToEnd, APageErrorInTheConsoleShowsAtTheNextLoadError) {
  LoopbackHttpServer server;
  server.route("/start", page("Start"));
  setSettings({{"HomePage", server.url("/start")}, {"EnableDebugMode", true}});
  showLegacyWindow();
  ASSERT_TRUE(waitFor([&] { return title() == "Start" && !legacy->webView()->isLoading(); })) << title();

  // What the page writes at error level, and what it throws without catching, is kept.
  legacy->webView()->evaluateJavaScript("setTimeout(function(){console.error('boom');},0)",
                                        [](hv::Result<hv::Value>) {});
  ASSERT_TRUE(waitFor([&] { return legacy->lastJavascriptErrorString().value_or("") == "boom"; }));
  legacy->webView()->evaluateJavaScript("setTimeout(function(){throw new Error('kaboom');},0)",
                                        [](hv::Result<hv::Value>) {});
  ASSERT_TRUE(waitFor([&] {
    return legacy->lastJavascriptErrorString().value_or("").find("kaboom") != std::string::npos;
  })) << legacy->lastJavascriptErrorString().value_or("(none)");

  // The next load error shows it (debugging on), answered as a person would.
  hvtest::DialogAnswerer person;
  const std::string closed = "http://127.0.0.1:" + std::to_string(hvtest::closedLoopbackPort()) + "/gone";
  legacy->webView()->mainFrame().loadRequest(hv::URLRequest(closed));
  ASSERT_TRUE(waitFor([&] { return !legacy->lastJavascriptErrorString(); }));
  ASSERT_TRUE(person.answered());
  EXPECT_EQ(person.messageText(), "Halvane: Page Error");
  EXPECT_NE(person.informativeText().find("kaboom"), std::string::npos);
}

// A page can write megabytes to its console: what it hands on (to the log, to the alert)
// is one bounded line that starts as the page's text did.
TEST_F(LegacyWindowEndToEnd, AHugeConsoleMessageBecomesOneBoundedLine) {
  LoopbackHttpServer server;
  server.route("/start", page("Start"));
  setSettings({{"HomePage", server.url("/start")}});
  showLegacyWindow();
  ASSERT_TRUE(waitFor([&] { return title() == "Start" && !legacy->webView()->isLoading(); })) << title();
  const std::string log = hv::Paths::join(hv::Paths::home(), "console.log");
  ASSERT_TRUE(hv::files::writeFile(log, "", {.mode = 0644, .atomic = false, .createParents = true}).ok());
  MLog::setLogFilePath(log);
  legacy->webView()->evaluateJavaScript(
      "setTimeout(function(){console.error('first line\\nsecond line ' + 'x'.repeat(4 * 1024 * 1024));},0)",
      [](hv::Result<hv::Value>) {});
  const bool kept = waitFor([&] { return legacy->lastJavascriptErrorString().has_value(); });
  MLog::setLogFilePath(std::nullopt);
  ASSERT_TRUE(kept);
  const std::string text = *legacy->lastJavascriptErrorString();
  EXPECT_EQ(text.rfind("first line\\nsecond line xxx", 0), 0u) << text.substr(0, 80);
  EXPECT_LE(text.size(), 1024u);
  hv::Result<std::string> written = hv::files::readText(log);
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find("Message to Console: "), std::string::npos) << written->substr(0, 200);
  EXPECT_LT(written->size(), 2048u);
  EXPECT_EQ(std::count(written->begin(), written->end(), '\n'), 1) << "one line";
}

}  // namespace
