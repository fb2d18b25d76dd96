// Failed loads of the main window, the certificate warning, and the error texts.
#include <iterator>

#include "browser/HVLoadErrorText.h"
#include "browser/HVMainWindowControllerBase.h"
#include "browser/browser_window_fixture.h"

namespace {

using browsertest::BrowserWindowFixture;

class LoadErrorsTest : public BrowserWindowFixture {
 protected:
  void failLoad(const std::string& url, long code, const std::string& description = "failed") {
    driver().startProvisional(url);
    hv::Error error{hv::kURLErrorDomain, code, description};
    // The failing address travels with the error.
    hv::WebError webError{error, url};
    controller->didFailProvisionalNavigation(*controller->webView(), hv::Navigation{1, url}, webError);
  }
};

TEST_F(LoadErrorsTest, TheTestSitesOwnHostGetsTheStandardErrorPage) {
  struct Case {
    long code;
    std::string title;
    std::string messagePiece;
  };
  const Case cases[] = {
      {-1003, "Halvane can't find the server.", "make sure that Halvane is permitted to access \"example.com\""},
      {-1009, "Halvane can't access the Internet.", "Please check your computer's network connection"},
      {-1001, "Halvane problem", "An unknown error occurred: 'timed out <b>'"},
  };
  // What the page shows of each: the same texts, their values escaped.
  const std::string shownMessages[] = {
      "make sure that Halvane is permitted to access \"example.com\"",
      "<ul><li>Please check your computer's network connection</li></ul>",
      "An unknown error occurred: 'timed out &lt;b&gt;'",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    showWindow();
    failLoad("https://exam.example.com/start", c.code, "timed out <b>");
    EXPECT_EQ(controller->errorTitle(), c.title) << c.code;
    EXPECT_NE(controller->errorMsg().find(c.messagePiece), std::string::npos) << controller->errorMsg();
    ASSERT_FALSE(loadedURLs().empty());
    EXPECT_NE(loadedURLs().back().find("Contents/Resources/html/StandardErrorPage.html"), std::string::npos);
    // The bundle page passes the filter, and shows the error's own title and message.
    driver().setElement("error_title", {{"id", "error_title"}});
    driver().setElement("error_message", {{"id", "error_message"}});
    EXPECT_TRUE(driver().navigate({loadedURLs().back()}));
    EXPECT_EQ(driver().element("error_title")->at("innerHTML"), c.title) << c.code;
    EXPECT_NE(driver().element("error_message")->at("innerHTML").find(shownMessages[i]), std::string::npos)
        << driver().element("error_message")->at("innerHTML");
    controller.reset();
  }
}

// An error that names no address while the window loads its page is that load's: the error
// page shows, its Try Again on the page. Once the page has loaded such an error is not its.
TEST_F(LoadErrorsTest, AnErrorWithoutAnAddressDuringTheWindowsLoadIsThatLoads) {
  showWindow();
  clock->advance(HVMainWindowControllerBase::kLoadingPageDelay);
  hv::RunLoop::current().runFor(0);
  ASSERT_EQ(loadedURLs().back(), "https://exam.example.com/start");
  const hv::WebError noAddress{hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::TimedOut, "timed out"}, ""};
  controller->didFailProvisionalNavigation(*controller->webView(), hv::Navigation{1, ""}, noAddress);
  ASSERT_TRUE(controller->isDisplayingErrorPage());
  EXPECT_NE(loadedURLs().back().find("html/StandardErrorPage.html"), std::string::npos) << loadedURLs().back();
  controller->alertPanelWantsToTryAgain();
  clock->advance(HVMainWindowControllerBase::kLoadingPageDelay);
  hv::RunLoop::current().runFor(0);
  EXPECT_EQ(loadedURLs().back(), "https://exam.example.com/start");

  driver().navigate({"https://exam.example.com/start"});
  const size_t loads = loadedURLs().size();
  controller->didFailProvisionalNavigation(*controller->webView(), hv::Navigation{2, ""}, noAddress);
  EXPECT_FALSE(controller->isDisplayingErrorPage());
  EXPECT_EQ(loadedURLs().size(), loads);
}

TEST_F(LoadErrorsTest, OtherHostsAndCancelledLoadsShowNothing) {
  showWindow();
  const size_t loadsBefore = loadedURLs().size();
  for (auto [url, code] : {std::pair<std::string, long>{"https://cdn.other.net/x.js", -1003},
                           {"https://exam.example.com/start", -999},
                           {"https://cdn.other.net/x.js", -1202}}) {
    failLoad(url, code);
    EXPECT_EQ(loadedURLs().size(), loadsBefore) << url << " " << code;
    EXPECT_TRUE(controller->errorTitle().empty());
  }
  // A load of the test site that a refusal interrupted leaves the page as it was.
  driver().startProvisional("https://exam.example.com/next");
  controller->didFailProvisionalNavigation(
      *controller->webView(), hv::Navigation{2, "https://exam.example.com/next"},
      hv::WebError{
          {hv::kWebKitErrorDomain, hv::WebKitErrorCode::FrameLoadInterruptedByPolicyChange, "Frame load interrupted"},
          "https://exam.example.com/next"});
  EXPECT_EQ(loadedURLs().size(), loadsBefore);
  EXPECT_TRUE(controller->errorTitle().empty());
}

// The page's web process ends (a crash, its memory limit, a kill): the page loads again, a
// few times within a short span; one more end within it shows the standard error page.
// Ends spread wider than the span keep loading the page again.
TEST_F(LoadErrorsTest, AnEndedWebProcessLoadsThePageAgainThenShowsTheErrorPage) {
  showWindow();
  finishHomePage();
  const size_t loads = loadedURLs().size();
  const auto processEnds = [&] {
    driver().terminateProcess();
    hv::RunLoop::current().runFor(0);
  };
  const int reloads = static_cast<int>(HVMainWindowControllerBase::kProcessEndReloads);
  for (int i = 1; i <= reloads; ++i) {
    processEnds();
    EXPECT_EQ(driver().reloadCount(), i);
  }
  EXPECT_EQ(loadedURLs().size(), loads);
  processEnds();
  EXPECT_EQ(driver().reloadCount(), reloads);
  ASSERT_EQ(loadedURLs().size(), loads + 1);
  EXPECT_NE(loadedURLs().back().find("html/StandardErrorPage.html"), std::string::npos) << loadedURLs().back();
  EXPECT_EQ(controller->errorMsg(), "An unknown error occurred: 'The page stopped unexpectedly.'");

  // The error page's Try Again loads the test again; the test's own pages cannot answer for it.
  const std::string errorPage = loadedURLs().back();
  ASSERT_TRUE(driver().navigate({errorPage}));
  EXPECT_TRUE(driver().postMessage("hvErrorPage", hv::Value("tryAgain"), {true, "https://exam.example.com/", ""}));
  hv::RunLoop::current().runFor(0);
  EXPECT_TRUE(controller->isDisplayingErrorPage());
  EXPECT_TRUE(driver().postMessage("hvErrorPage", hv::Value("tryAgain"), {true, errorPage, ""}));
  hv::RunLoop::current().runFor(0);
  EXPECT_FALSE(controller->isDisplayingErrorPage());
  clock->advance(HVMainWindowControllerBase::kLoadingPageDelay);
  hv::RunLoop::current().runFor(0);
  EXPECT_EQ(loadedURLs().back(), "https://exam.example.com/start");
  EXPECT_TRUE(exitPath->steps.empty());

  driver().navigate({"https://exam.example.com/start"});
  for (int i = 1; i <= 2 * reloads; ++i) {
    clock->advance(HVMainWindowControllerBase::kProcessEndSpan / 2 + 1);
    processEnds();
    EXPECT_EQ(driver().reloadCount(), reloads + i);
  }
  EXPECT_EQ(loadedURLs().size(), loads + 2);
}

// Its Quit ends the run with code 0, as the legacy window's does.
TEST_F(LoadErrorsTest, TheErrorPagesQuitEndsTheRun) {
  showWindow();
  failLoad("https://exam.example.com/start", -1004);
  const std::string errorPage = loadedURLs().back();
  ASSERT_TRUE(driver().navigate({errorPage}));
  EXPECT_TRUE(driver().postMessage("hvErrorPage", hv::Value("quit"), {true, errorPage, ""}));
  hv::RunLoop::current().runFor(0);
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 0", "terminate"}));
}

// A refused certificate of the test site's own host never leaves a blank window.
TEST_F(LoadErrorsTest, ACertificateFailureOfTheTestSitesHostShowsTheStandardErrorPage) {
  showWindow();
  failLoad("https://exam.example.com/start", -1202);
  EXPECT_NE(loadedURLs().back().find("html/StandardErrorPage.html"), std::string::npos) << loadedURLs().back();
  EXPECT_EQ(controller->errorTitle(), "Halvane problem");
}

TEST_F(LoadErrorsTest, AFailedAlternatePageFallsBackToTheDefaultOne) {
  setSettings({{"AlternateHomePage", "https://alt.example.com/a"}});
  showWindow();
  controller->loadAlternateURL();
  EXPECT_EQ(loadedURLs().back(), "https://alt.example.com/a");
  failLoad("https://alt.example.com/a", -1004);
  EXPECT_EQ(loadedURLs().back(), "https://exam.example.com/start");
}

TEST_F(LoadErrorsTest, ErrorTextPieces) {
  EXPECT_EQ(hvServerHostForErrorText("a.b.example.org"), "b.example.org");
  EXPECT_EQ(hvServerHostForErrorText("example.org"), "example.org");
  EXPECT_EQ(hvServerHostForErrorText("localhost"), "localhost");
  EXPECT_EQ(hvCertificateWarningText(std::nullopt, "h.org"), "A certificate error has occured.");
  EXPECT_EQ(hvCertificateWarningText(-1, "h.org"), "A certificate error has occured.");
  EXPECT_NE(hvCertificateWarningText(-1202, "h.org").find("\"h.org\""), std::string::npos);
}

class CertificateWarningTest : public BrowserWindowFixture {
 protected:
  hv::AuthenticationChallenge untrusted(const std::string& host) {
    hv::AuthenticationChallenge challenge;
    challenge.serverTrust.host = host;
    challenge.serverTrust.chain = {hvtest::TestCertificates::generate().serverPublicKey};  // not a certificate
    return challenge;
  }
  // Answers the challenge as the engine would, letting the sheet's answer arrive.
  std::optional<hv::AuthChallengeDisposition> answer(const hv::AuthenticationChallenge& challenge) {
    std::optional<hv::AuthChallengeDisposition> result;
    controller->didReceiveAuthenticationChallenge(*controller->webView(), challenge,
                                                  [&](hv::AuthChallengeDisposition d) { result = d; });
    hv::RunLoop::current().runUntil([&] { return result.has_value(); }, 5);
    return result;
  }
};

TEST_F(CertificateWarningTest, ContinueTrustsTheHostForTheWindowsLife) {
  setSettings({{"WarnOnCertificateError", true}});
  showWindow();
  driver().navigate({"https://self.exam.example.com/"});
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Continue"));
  EXPECT_EQ(answer(untrusted("self.exam.example.com")), hv::AuthChallengeDisposition::UseCredential);
  auto shown = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].sheet);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Continue", "Cancel", "Quit"}));
  EXPECT_NE(shown[0].messageText.find("self.exam.example.com"), std::string::npos);
  EXPECT_TRUE(controller->trustedHosts().count("self.exam.example.com"));

  // No second warning for the same host.
  EXPECT_EQ(answer(untrusted("self.exam.example.com")), hv::AuthChallengeDisposition::UseCredential);
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().size(), 1u);
}

TEST_F(CertificateWarningTest, CancelQuitAndNoWarnings) {
  setSettings({{"WarnOnCertificateError", true}});
  showWindow();
  driver().navigate({"https://self.exam.example.com/"});
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Cancel"));
  EXPECT_EQ(answer(untrusted("self.exam.example.com")), hv::AuthChallengeDisposition::PerformDefaultHandling);
  EXPECT_TRUE(controller->trustedHosts().empty());

  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Quit"));
  EXPECT_EQ(answer(untrusted("self.exam.example.com")), hv::AuthChallengeDisposition::PerformDefaultHandling);
  hv::RunLoop::current().runFor(1.1);
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"terminate"}));

  // Warnings off: an untrusted server is refused without a sheet.
  controller.reset();
  setSettings({});
  hv::SimDesktop::shared().clearShownAlerts();
  showWindow();
  EXPECT_EQ(answer(untrusted("self.exam.example.com")), hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
}

}  // namespace
