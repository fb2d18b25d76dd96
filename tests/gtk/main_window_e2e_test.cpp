// The main browser window on the real engine under an Xvfb of its own: a refused host ends
// the run with its report, a pinned key decides whether a TLS page loads, and a server that
// cannot be reached shows the standard error page.
#include <gtest/gtest.h>

#include <map>

#include "app/HVStartupServices.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "gtk/real_engine_window_fixture.h"
#include "support/loopback_ports.h"
#include "support/page_service_stand_ins.h"
// After the program's headers: X's macros.
#include "gtk/dialog_answerer.h"

namespace {

using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

class MainWindowEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  void lockDown() {
    processManager->startProcessManager();
    controller->setProcessManager(processManager);
  }
};

TEST_F(MainWindowEndToEnd, AHostOutsideTheWhiteListEndsTheRunWithItsReport) {
  LoopbackHttpServer server;
  server.route("/start", page("Start"));
  server.route("/elsewhere", page("Elsewhere"));
  setSettings({{"HomePage", server.url("/start")}, {"RemoteErrorURL", errorURL()}});
  showWindow();
  lockDown();
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Start"; })) << controller->webView()->title();

  // The same server under another name is on no white list.
  const std::string refused = "http://localhost:" + std::to_string(server.port()) + "/elsewhere";
  controller->webView()->loadRequest(hv::URLRequest(refused));
  ASSERT_TRUE(waitFor([&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; }));
  EXPECT_EQ(exitPath->codes, (std::vector<int32_t>{16}));
  EXPECT_EQ(exitPath->steps.at(2), "alert Halvane Request Denied");
  // The served catalogue has no text for it: the bundle's own, never an empty body.
  EXPECT_EQ(exitPath->alertTexts.at(0), "This address is not available during the test.");
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");
  auto reports = fake->sentErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].param("ErrorList"), "5");
  EXPECT_EQ(reports[0].field("ProcessName"), "localhost");
}

// What each frame's prompt command got, from the reports the page sends home.
std::map<std::string, std::string> reportedAnswers(const LoopbackHttpServer& server) {
  std::map<std::string, std::string> answers;
  for (const auto& request : server.requests()) {
    if (request.path() != "/report") continue;
    const std::string query = request.target.substr(request.target.find('?') + 1);
    const size_t equals = query.find('=');
    answers[query.substr(0, equals)] = hvtest::formDecode(query.substr(equals + 1));
  }
  return answers;
}

TEST_F(MainWindowEndToEnd, AForeignFrameIsShownAndOnlyTheAllowedFramesCommandsAreHonoured) {
  LoopbackHttpServer server;
  const std::string foreign = "http://localhost:" + std::to_string(server.port());
  // Each frame asks for a command and sends home what it got.
  const std::string ask =
      "var v=window.prompt('external:GetOSVersion','');"
      "new Image().src='/report?FRAME='+encodeURIComponent(String(v));";
  server.route("/start", LoopbackResponse::text(200,
                                                "<html><head><title>Start</title></head><body><iframe src='" + foreign +
                                                    "/frame'></iframe><script>" +
                                                    std::string(ask).replace(ask.find("FRAME"), 5, "main") +
                                                    "</script></body></html>",
                                                "text/html"));
  server.route("/frame", LoopbackResponse::text(200,
                                                "<html><body style='background:#0a0'>foreign<script>" +
                                                    std::string(ask).replace(ask.find("FRAME"), 5, "frame") +
                                                    "</script></body></html>",
                                                "text/html"));
  setSettings({{"HomePage", server.url("/start")}, {"RemoteErrorURL", errorURL()}});
  // The foreign frame's prompt is no command there: the person's typed answer comes back.
  hvtest::DialogAnswerer person("typed by the person");
  showWindow();
  lockDown();

  ASSERT_TRUE(waitFor([&] { return reportedAnswers(server).size() == 2; }));
  const auto answers = reportedAnswers(server);
  // The main frame's command is answered (the system's version), the frame's is not.
  EXPECT_NE(answers.at("main"), "null");
  EXPECT_NE(answers.at("main"), "typed by the person");
  EXPECT_FALSE(answers.at("main").empty());
  EXPECT_EQ(answers.at("frame"), "typed by the person");
  EXPECT_EQ(controller->webView()->title(), "Start");
  EXPECT_EQ(controller->webView()->url(), server.url("/start"));
  ASSERT_TRUE(person.answered());
  EXPECT_EQ(person.informativeText(), "external:GetOSVersion");
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_TRUE(exitPath->codes.empty());
  EXPECT_TRUE(fake->sentErrorReports().empty());
  saveScreenshot("foreign-frame.png");
}

TEST_F(MainWindowEndToEnd, APinnedKeyDecidesWhetherATLSPageLoads) {
  // A certificate of its own: the engine remembers the ones it was told to accept.
  const hvtest::TestCertificates certs = hvtest::TestCertificates::generate();
  hv::HttpClient::shared().addExtraCaFile(certs.caFile);
  LoopbackHttpServer server({}, certs);
  server.route("/exam", page("Pinned"));
  for (bool matching : {true, false}) {
    exitPath->steps.clear();
    exitPath->codes.clear();
    HVCertificatePinning::shared().reset();
    const std::string key = matching ? HVCertificatePinning::hexKey(certs.serverPublicKey) : std::string("00AA");
    setSettings({{"HomePage", server.url("/exam")},
                 {"RemoteErrorURL", errorURL()},
                 {"DomainCertificateCheckEnabled", true},
                 {"ExitOnDomainCertificateCheck", true},
                 {"MultiplePublicKeys", hv::Dictionary{{"127.0.0.1", hv::Value(hv::Array{hv::Value(key)})}}}});
    controller = HVBrowserWKWindowController::create();
    lockDown();
    controller->showFullscreenWindowOnScreen(screen(), std::nullopt);
    if (matching) {
      EXPECT_TRUE(waitFor([&] { return controller->webView()->title() == "Pinned"; }))
          << controller->webView()->title();
      EXPECT_TRUE(exitPath->steps.empty()) << testing::PrintToString(exitPath->steps);
    } else {
      ASSERT_TRUE(waitFor([&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; }));
      EXPECT_EQ(exitPath->codes, (std::vector<int32_t>{16}));
      EXPECT_NE(controller->webView()->title(), "Pinned");
      ASSERT_EQ(fake->sentErrorReports().size(), 1u);
      EXPECT_EQ(fake->sentErrorReports()[0].param("ErrorList"), "6");
    }
    controller.reset();
  }
}

// A certificate the engine refuses, or a key the pins refuse, that does not end the run
// leaves the standard error page (try again, quit), never a blank window; a pin failure
// while locked down is reported.
TEST_F(MainWindowEndToEnd, ARefusedCertificateShowsTheStandardErrorPage) {
  const hvtest::TestCertificates certs = hvtest::TestCertificates::generate();
  LoopbackHttpServer server({}, certs);
  server.route("/exam", page("Exam"));
  struct Case {
    const char* name;
    bool trusted;  // the test authority is among the program's CA files
    bool pinned;   // the host has a key that is not the server's
    bool locked;
  };
  for (const Case& c : {Case{"untrusted", false, false, false}, Case{"pin, not locked", true, true, false},
                        Case{"pin, locked, no exit", true, true, true}}) {
    SCOPED_TRACE(c.name);
    exitPath->steps.clear();
    exitPath->codes.clear();
    HVCertificatePinning::shared().reset();
    // (The fake service's authority stays: reports reach it over TLS.)
    hv::HttpClient::shared().clearExtraCaFiles();
    hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
    if (c.trusted) hv::HttpClient::shared().addExtraCaFile(certs.caFile);
    hv::Dictionary settings{{"HomePage", server.url("/exam")}, {"RemoteErrorURL", errorURL()}};
    if (c.pinned) {
      settings["DomainCertificateCheckEnabled"] = true;
      settings["ExitOnDomainCertificateCheck"] = false;
      settings["MultiplePublicKeys"] = hv::Dictionary{{"127.0.0.1", hv::Value(hv::Array{hv::Value("00AA")})}};
    }
    setSettings(settings);
    const size_t reportsBefore = fake->sentErrorReports().size();
    controller = HVBrowserWKWindowController::create();
    if (c.locked) {
      lockDown();
      ASSERT_TRUE(waitFor([&] { return processManager->isRunning(); }));
    }
    controller->showFullscreenWindowOnScreen(screen(), std::nullopt);
    EXPECT_TRUE(waitFor([&] {
      return controller->webView()->url().find("Contents/Resources/html/StandardErrorPage.html") != std::string::npos &&
             !controller->webView()->isLoading();
    })) << controller->webView()->url();
    EXPECT_EQ(controller->errorTitle(), "Halvane problem");
    EXPECT_TRUE(exitPath->codes.empty());
    const size_t expected = reportsBefore + (c.locked ? 1 : 0);
    waitFor([&] { return fake->errorReports().size() >= expected; });
    const auto reports = fake->sentErrorReports();
    ASSERT_EQ(reports.size(), expected);
    if (c.locked) {
      EXPECT_EQ(reports.back().param("ErrorList"), "6");
    }
    controller.reset();
  }
  hv::HttpClient::shared().clearExtraCaFiles();
  hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
}

TEST_F(MainWindowEndToEnd, TheUserAgentNamesTheDesktopsVersionsAndAWirelessConnection) {
  LoopbackHttpServer server;
  server.route("/exam", page("Exam"));
  setSettings({{"HomePage", server.url("/exam")}, {"UserAgentAppName", "Halvane"}});
  // The start-up asks the desktop for the versions, as the program does.
  HVStartupServices::queryAndUpdateSafariVersion();
  HVPageServiceRecorder::shared().setAnswer("isWireless", true);
  showWindow();
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Exam"; })) << controller->webView()->title();
  HVPageServiceRecorder::shared().clear();

  // The simulated desktop's browser, after the engine's own part (as an application name is).
  const std::string expected = "Version/17.1 Safari/605.1.15 Halvane/3.1.0/WKWebView/WebRTC wifi";
  std::string received;
  for (const auto& request : server.requests())
    if (request.path() == "/exam") received = request.header("User-Agent");
  EXPECT_TRUE(received.ends_with(" " + expected)) << received;
  EXPECT_EQ(evaluateIn(*controller->webView(), "navigator.userAgent"), received);
}

TEST_F(MainWindowEndToEnd, AServerThatCannotBeReachedShowsTheStandardErrorPage) {
  setSettings({{"HomePage", "http://127.0.0.1:" + std::to_string(hvtest::closedLoopbackPort()) + "/start"}});
  showWindow();
  EXPECT_TRUE(waitFor([&] {
    return controller->webView()->url().find("Contents/Resources/html/StandardErrorPage.html") != std::string::npos &&
           !controller->webView()->isLoading();
  })) << controller->webView()->url();
  EXPECT_EQ(controller->errorTitle(), "Halvane problem");
  EXPECT_TRUE(exitPath->steps.empty());
}

}  // namespace
