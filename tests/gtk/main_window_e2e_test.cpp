// The main browser window on the real engine under an Xvfb of its own: a refused host ends
// the run with its report, a pinned key decides whether a TLS page loads, and a server that
// cannot be reached shows the standard error page.
#include <gtest/gtest.h>

#include "app/HVStartupServices.h"
#include "gtk/real_engine_window_fixture.h"
#include "support/page_service_stand_ins.h"
#include "support/loopback_ports.h"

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
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/elsewhere");
  auto reports = fake->errorReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].param("ErrorList"), "5");
  EXPECT_EQ(reports[0].field("ProcessName"), "localhost");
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
      EXPECT_TRUE(waitFor([&] { return controller->webView()->title() == "Pinned"; })) << controller->webView()->title();
      EXPECT_TRUE(exitPath->steps.empty()) << testing::PrintToString(exitPath->steps);
    } else {
      ASSERT_TRUE(waitFor([&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; }));
      EXPECT_EQ(exitPath->codes, (std::vector<int32_t>{16}));
      EXPECT_NE(controller->webView()->title(), "Pinned");
      ASSERT_EQ(fake->errorReports().size(), 1u);
      EXPECT_EQ(fake->errorReports()[0].param("ErrorList"), "6");
    }
    controller.reset();
  }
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
