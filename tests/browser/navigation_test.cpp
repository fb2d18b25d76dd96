// The main window's navigation policy: the URL filter's refusals with their reports and
// exit, key pinning against a loopback TLS server, external domains.
#include "browser/HVExternalDomains.h"
#include "browser/browser_window_fixture.h"
#include "core/HVDisplayableTextMessages.h"
#include "hv/server_trust.h"
#include "support/loopback_http_server.h"

namespace {

using browsertest::BrowserWindowFixture;

// These helpers let a test ask the main view's navigation policy for a URL and put the window into
// lockdown.
class NavigationTest : public BrowserWindowFixture {
 protected:
  // A bare action carrying only the URL is built, and the driver returns the controller's
  // decision. Each test compares that decision with a policy.
  std::optional<hv::NavigationActionPolicy> decide(const std::string& url) {
    hv::NavigationAction action;
    action.request = hv::URLRequest(url);
    return driver().askPolicy(action);
  }
  // Once the process manager is started and given to the controller, a refusal also ends the run.
  // Without it, a refusal only cancels.
  void lockDown() {
    processManager->startProcessManager();
    controller->setProcessManager(processManager);
  }
};

TEST_F(NavigationTest, RefusedAddressesAreReportedAndEndTheRunWhileLockedDown) {
  struct Case {
    const char* name;
    std::string url;
    std::string errorList;
    std::string subject;
  };
  // The host is matched regardless of case and reported lowercased, with ErrorList "5". The
  // black-listed entry "exam.example.com" also refuses its subdomain, which is reported as the
  // whole URL with ErrorList "4".
  const Case cases[] = {
      {"host on no white list", "https://Other.ORG/page", "5", "other.org"},
      {"black-listed address", "https://a.exam.example.com/", "4", "https://a.exam.example.com/"},
  };
  startService();
  for (const Case& c : cases) {
    // The recorded steps are cleared for each case, so each case's check sees only its own
    // refusal.
    exitPath->steps.clear();
    setSettings(
        {{"RemoteErrorURL", errorURL()}, {"DomainsToBlacklist", hv::Value(hv::Array{hv::Value("exam.example.com")})}});
    showWindow();
    lockDown();
    // The count is taken before the decision, so each case checks exactly one new report.
    const size_t reportsBefore = fake->sentErrorReports().size();
    EXPECT_EQ(decide(c.url), hv::NavigationActionPolicy::Cancel) << c.name;
    // A refusal runs in this order: code 16, a wait of 3, the "Request Denied" alert, terminate.
    // The page is also blanked.
    EXPECT_EQ(exitPath->steps,
              (std::vector<std::string>{"code 16", "wait 3", "alert Halvane Request Denied", "terminate"}))
        << c.name;
    EXPECT_EQ(loadedURLs().back(), "about:blank") << c.name;
    auto reports = fake->sentErrorReports();
    ASSERT_EQ(reports.size(), reportsBefore + 1) << c.name;
    EXPECT_EQ(reports.back().param("ErrorList"), c.errorList) << c.name;
    EXPECT_EQ(reports.back().param("ErrorType"), "6") << c.name;
    EXPECT_EQ(reports.back().param("Exited"), "1") << c.name;
    EXPECT_EQ(reports.back().field("ProcessName"), c.subject) << c.name;
    EXPECT_EQ(exitPath->codes.back(), 16) << c.name;
  }
}

TEST_F(NavigationTest, RefusalsOutsideTheLockdownOnlyCancel) {
  showWindow();
  EXPECT_EQ(decide("https://other.org/"), hv::NavigationActionPolicy::Cancel);
  EXPECT_EQ(decide("https://exam.example.com/next"), hv::NavigationActionPolicy::Allow);
  // about:blank is allowed here, unlike the host on no white list.
  EXPECT_EQ(decide("about:blank"), hv::NavigationActionPolicy::Allow);
  EXPECT_TRUE(exitPath->steps.empty());
  // An empty request is cancelled and nothing else happens.
  EXPECT_EQ(decide(""), hv::NavigationActionPolicy::Cancel);
  EXPECT_TRUE(exitPath->steps.empty());
}

class PinningTest : public NavigationTest {
 protected:
  // The server uses the shared test certificates and answers every request with 200 "ok".
  const hvtest::TestCertificates& certs = hvtest::TestCertificates::shared();
  hvtest::LoopbackHttpServer server{
      [](const hvtest::RecordedRequest&) { return hvtest::LoopbackResponse::text(200, "ok"); }, certs};

  void pinSettings(std::vector<std::string> keys, bool exitOnFailure, bool withReports = true) {
    hv::Array pins;
    for (auto& k : keys) pins.push_back(hv::Value(k));
    hv::Dictionary settings{{"DomainsToWhitelist", hv::Value(hv::Array{hv::Value("127.0.0.1")})},
                            {"DomainCertificateCheckEnabled", true},
                            {"ExitOnDomainCertificateCheck", exitOnFailure},
                            {"MultiplePublicKeys", hv::Dictionary{{"127.0.0.1", hv::Value(pins)}}}};
    if (withReports) settings.set("RemoteErrorURL", errorURL());
    setSettings(settings);
    showWindow();
    lockDown();
  }
  // This is the server's key in the form a matching pin takes.
  std::string serverKey() const { return HVCertificatePinning::hexKey(certs.serverPublicKey); }
};

TEST_F(PinningTest, AMatchingKeyLetsThePageLoad) {
  startService();
  // The first pin does not match, but the second does. One match among the pins is enough.
  pinSettings({"00AA", serverKey()}, true);
  EXPECT_EQ(decide(server.url("/exam")), hv::NavigationActionPolicy::Allow);
  // http is never probed, and a host without pins passes.
  EXPECT_EQ(decide("http://127.0.0.1:" + std::to_string(server.port()) + "/"), hv::NavigationActionPolicy::Allow);
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_TRUE(fake->sentErrorReports().empty());
}

TEST_F(PinningTest, AKeyThatDiffersIsReportedOncePerHostAndEndsTheRun) {
  startService();
  // The message uses %domain%, which the alert fills with the host. It is emptied at the end of
  // the test.
  HVDisplayableTextMessages::sharedTextMessages().setMessage("No secure connection to %domain%",
                                                             "SecureConnectionFailed");
  pinSettings({"00AA"}, true);
  EXPECT_EQ(decide(server.url("/exam")), hv::NavigationActionPolicy::Cancel);
  // Unlike a filter refusal, the alert here comes before the wait.
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 16", "alert Halvane", "wait 3", "terminate"}));
  auto shown = hv::SimDesktop::shared().shownAlerts();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().informativeText, "No secure connection to 127.0.0.1");
  EXPECT_EQ(shown.back().windowLevel, 121);
  auto reports = fake->sentErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].param("ErrorList"), "6");
  EXPECT_EQ(reports[0].field("ProcessName"), "127.0.0.1");
  // The report also carries the key the server actually presented.
  EXPECT_EQ(reports[0].field("DomainPublicKeyNav"), serverKey());
  EXPECT_EQ(HVCertificatePinning::shared().issuerName(), "Halvane Test CA");

  // The same host again: no second report.
  EXPECT_EQ(decide(server.url("/again")), hv::NavigationActionPolicy::Cancel);
  EXPECT_EQ(fake->sentErrorReports().size(), 1u);
  HVDisplayableTextMessages::sharedTextMessages().setMessage(std::string(), "SecureConnectionFailed");
}

// With ExitOnDomainCertificateCheck off, the report is still sent but the run goes on.
TEST_F(PinningTest, WithoutExitTheNavigationIsOnlyCancelled) {
  startService();
  pinSettings({"00AA"}, false);
  EXPECT_EQ(decide(server.url("/exam")), hv::NavigationActionPolicy::Cancel);
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_EQ(fake->sentErrorReports().size(), 1u);
}

TEST_F(PinningTest, ProbeOutcomesThatAreNotAKey) {
  struct Case {
    const char* name;
    HVCertificatePinning::Probe probe;
    hv::NavigationActionPolicy expected;
  };
  // Only a connection failure lets the navigation through. A chain that does not parse, or no
  // chain at all, cancels it.
  const Case cases[] = {
      // The page cannot load either; the web view's own challenge checks the pins again.
      {"server that cannot be reached",
       [](const std::string&, int, double) -> hv::Result<hv::ServerTrust> {
         return hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::CannotConnectToHost, "refused"};
       },
       hv::NavigationActionPolicy::Allow},
      {"chain that does not parse",
       [](const std::string& host, int port, double) -> hv::Result<hv::ServerTrust> {
         hv::ServerTrust trust;
         trust.host = host;
         trust.port = port;
         trust.chain = {hv::Data{0x30, 0x03, 0x01}};
         return trust;
       },
       hv::NavigationActionPolicy::Cancel},
      {"no chain at all",
       [](const std::string&, int, double) -> hv::Result<hv::ServerTrust> { return hv::ServerTrust{}; },
       hv::NavigationActionPolicy::Cancel},
  };
  for (const Case& c : cases) {
    // setProbe replaces how the server's trust is fetched when a navigation is decided.
    HVCertificatePinning::setProbe(c.probe);
    pinSettings({""}, false, false);  // an empty configured key never matches an unreadable one
    EXPECT_EQ(decide("https://127.0.0.1/"), c.expected) << c.name;
    // The controller is released so that the next case builds a fresh window.
    controller.reset();
  }
}

TEST_F(PinningTest, TheWebViewsOwnChallengeChecksThePins) {
  pinSettings({"00AA"}, false, false);
  hv::AuthenticationChallenge challenge;
  challenge.serverTrust.host = "127.0.0.1";
  challenge.serverTrust.chain = {};
  // The challenge carries the real trust probed from the loopback server, with 5 passed as the
  // limit. The pin "00AA" does not match it, so the challenge is cancelled.
  hv::Result<hv::ServerTrust> real = hv::probeServerTrust("127.0.0.1", server.port(), 5);
  ASSERT_TRUE(real.ok());
  challenge.serverTrust = *real;
  EXPECT_EQ(driver().challenge(challenge), hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
}

// This launcher records each URL it is asked to open and always reports success. It names
// "org.example.browser" as the default application for any scheme.
class RecordingLauncher : public HVApplicationLauncher {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> defaultApplicationForScheme(const std::string&) override { return "org.example.browser"; }
  void launchApplication(const std::string&, std::function<void(bool)> completion) override { completion(true); }
  std::optional<std::string> applicationLocation(const std::string&) override { return "/Applications/Browser.app"; }
  void openURL(const hv::Url& url, const std::string&, std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(url.absoluteString());
    done(std::nullopt);
  }
};

TEST_F(NavigationTest, ExternalDomainsGoToTheDefaultBrowserOnceTheMainPageLoaded) {
  auto launcher = std::make_shared<RecordingLauncher>();
  HVApplicationLauncher::setShared(launcher);
  // "no url" is not a URL. The valid pattern next to it must still apply.
  setSettings({{"DomainsToOpenExternally", hv::Value(hv::Array{hv::Value("https://*.help.org"), hv::Value("no url")})},
               {"DomainsToWhitelist", hv::Value(hv::Array{hv::Value("docs.help.org")})}});
  showWindow();
  // Before the main page has loaded the filter alone decides.
  EXPECT_EQ(decide("https://docs.help.org/a"), hv::NavigationActionPolicy::Allow);
  finishHomePage();
  ASSERT_TRUE(controller->hasLoadedMainPage());
  EXPECT_EQ(decide("https://docs.help.org/a"), hv::NavigationActionPolicy::Cancel);
  // The pattern is anchored to the whole host.
  EXPECT_EQ(decide("https://docs.help.org.evil.net/"), hv::NavigationActionPolicy::Cancel);
  // Only the first URL was opened, so the host that merely starts with docs.help.org was refused
  // without being opened.
  EXPECT_EQ(launcher->opened, (std::vector<std::string>{"https://docs.help.org/a"}));
  EXPECT_TRUE(exitPath->steps.empty());

  // A default browser on the black list is not launched.
  setSettings({{"DomainsToOpenExternally", hv::Value(hv::Array{hv::Value("*")})},
               {"DomainsToBlacklist", hv::Value(hv::Array{hv::Value("org.example.browser")})}});
  EXPECT_EQ(decide("https://anything.net/"), hv::NavigationActionPolicy::Cancel);
  EXPECT_EQ(launcher->opened.size(), 1u);
  // The shared launcher is cleared for later tests.
  HVApplicationLauncher::setShared(nullptr);
}

TEST_F(NavigationTest, PopUpWindowsToRefusedAddressesAreRefused) {
  showWindow();
  hv::NavigationAction action;
  action.request = hv::URLRequest("https://other.org/popup");
  // No view is created for a pop-up to a refused address; openWindow returns nullptr.
  EXPECT_EQ(driver().openWindow(action), nullptr);
}

}  // namespace
