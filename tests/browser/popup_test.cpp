// Pop-up windows of the WK-style main window on the simulated desktop: opening, placement
// and level, the main window's filter, pins and certificates, prompts, and closing.
#include "browser/HVSecondaryBrowserWindow.h"
#include "browser/browser_window_fixture.h"
#include "core/HVDisplayableTextMessages.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/server_trust.h"

namespace {

using browsertest::BrowserWindowFixture;

// Runs the pop-up tests against the WK-style main window. The helpers open, find and question a
// pop-up through its simulated engine, and lockDown turns refusals into possible run-ending
// events.
class PopupTest : public BrowserWindowFixture {
 protected:
  // window.open from the main page; the pop-up's controller, or nullptr when refused.
  std::shared_ptr<HVSecondaryBrowserWKWindowController> open(const std::string& url,
                                                             std::vector<std::string> features = {}) {
    hv::NavigationAction action;
    action.request = hv::URLRequest(url);
    action.windowFeatures = std::move(features);
    // A null engine means the main page was refused the new window. In that case no pop-up is
    // searched for.
    hv::WebEngine* engine = driver().openWindow(action);
    auto popups = controller->secondaryWindows().controllersOf<HVSecondaryBrowserWKWindowController>();
    if (!engine) return nullptr;
    // The pop-up is matched to the returned engine by address.
    for (const auto& popup : popups)
      if (&popup->webView()->engine() == engine) return popup;
    ADD_FAILURE() << "the new view belongs to no registered pop-up";
    return nullptr;
  }
  static hv::sim::WebEngineDriver driverOf(const std::shared_ptr<HVSecondaryBrowserWKWindowController>& popup) {
    return hv::sim::WebEngineDriver(popup->webView()->engine());
  }
  // Only the URL is set, so the action keeps its default navigation type and target frame.
  static std::optional<hv::NavigationActionPolicy> decide(
      const std::shared_ptr<HVSecondaryBrowserWKWindowController>& popup, const std::string& url) {
    hv::NavigationAction action;
    action.request = hv::URLRequest(url);
    return driverOf(popup).askPolicy(action);
  }
  void lockDown() {
    // The process manager is started before the controller receives it. From then on the
    // controller counts as locked down, and the pin test below shows that a refusal can then run
    // the exit path.
    processManager->startProcessManager();
    controller->setProcessManager(processManager);
  }
};

TEST_F(PopupTest, AnAllowedPageOpensOverTheMainWindowAboveItsLevel) {
  showWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  const std::shared_ptr<hv::Window>& window = popup->window();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isKeyWindow());
  // Ten levels above the main window, whatever that window's level is.
  EXPECT_EQ(window->level(), controller->window()->level() + 10);
  // The main frame inset by 20, and 23 lower for a full-screen browser window.
  const hv::Rect frame = window->frame();
  EXPECT_EQ(frame.x, 20);
  EXPECT_EQ(frame.y, 20);
  EXPECT_EQ(frame.width, 1440 - 40);
  EXPECT_EQ(frame.height, 900 - 40 - 23);
  EXPECT_EQ(window->styleMask(), hv::WindowStyle::Titled | hv::WindowStyle::Closable | hv::WindowStyle::Resizable);
  ASSERT_FALSE(driverOf(popup).loadedRequests().empty());
  EXPECT_EQ(driverOf(popup).loadedRequests().back().url, "https://exam.example.com/help");
  // The pop-up's own user agent: the browser's application part, whole.
  EXPECT_EQ(popup->webView()->customUserAgent(), HVBrowserWKWindowController::applicationNameForUserAgent());
  EXPECT_NE(popup->webView()->customUserAgent().find("/WKWebView"), std::string::npos);
  // The page's title becomes the window's.
  driverOf(popup).navigate({"https://exam.example.com/help", hv::NavigationType::Other, {}, true, "Help"});
  EXPECT_EQ(window->title(), "Help");
}

TEST_F(PopupTest, PlacementLevelRules) {
  struct Case {
    int mainLevel;
    std::optional<int> level;
  };
  // Main levels 0 and 2 give no pop-up level, 3 and 5 both give 8, and 8 and 1000 give ten more,
  // 18 and 1010.
  for (const Case& c :
       {Case{0, std::nullopt}, Case{2, std::nullopt}, Case{3, 8}, Case{5, 8}, Case{8, 18}, Case{1000, 1010}})
    EXPECT_EQ(hvpopup::windowLevelForMainLevel(c.mainLevel), c.level) << c.mainLevel;
  // For a windowed main frame at {100, 50, 800, 600}, x becomes 120 and the height becomes 560.
  // The 23 is taken off only in full screen.
  const hv::Rect windowed = hvpopup::frameOverMainWindow({100, 50, 800, 600}, false);
  EXPECT_EQ(windowed.x, 120);
  EXPECT_EQ(windowed.height, 560);
  // "Width" counts as placement in any case. "menubar", "resizable" and "left" do not count.
  EXPECT_TRUE(hvpopup::placementSpecified({"menubar", "Width"}));
  EXPECT_FALSE(hvpopup::placementSpecified({"menubar", "resizable", "left"}));

  // A page that gives a size keeps the pop-up's own frame.
  showWindow();
  auto popup = open("https://exam.example.com/help", {"width"});
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->window()->frame().width, HVSecondaryBrowserWKWindowController::kWindowRect.width);
  EXPECT_EQ(popup->window()->frame().x, HVSecondaryBrowserWKWindowController::kWindowRect.x);
  // An engine that tells the features only when the view is ready to show.
  auto late = open("https://exam.example.com/help");
  ASSERT_TRUE(late);
  // "x" counts as placement when it arrives late, so the frame switches to the pop-up's own width.
  driverOf(late).readyToShow({"x"});
  EXPECT_EQ(late->window()->frame().width, HVSecondaryBrowserWKWindowController::kWindowRect.width);
}

TEST_F(PopupTest, TheMainWindowsFilterHoldsInThePopup) {
  // The pop-up must match the allow list and miss the block list. The block entry covers
  // bad.help.org even though it is under help.org.
  setSettings({{"DomainsToWhitelist", hv::Value(hv::Array{hv::Value("*.help.org")})},
               {"DomainsToBlacklist", hv::Value(hv::Array{hv::Value("*bad.help.org*")})}});
  showWindow();
  EXPECT_FALSE(open("https://other.net/"));
  EXPECT_FALSE(open("https://bad.help.org/"));
  EXPECT_TRUE(controller->secondaryWindows().controllers().empty());
  // The main window itself is still open.
  EXPECT_TRUE(hv::Window::windows().size() >= 1);

  auto popup = open("https://docs.help.org/a");
  ASSERT_TRUE(popup);
  EXPECT_EQ(decide(popup, "https://docs.help.org/b"), hv::NavigationActionPolicy::Allow);
  // A plain-http page on the exam host is also allowed, even though it matches no allow entry.
  EXPECT_EQ(decide(popup, "http://exam.example.com/plain"), hv::NavigationActionPolicy::Allow);
  EXPECT_EQ(decide(popup, "https://other.net/"), hv::NavigationActionPolicy::Cancel);
  EXPECT_EQ(decide(popup, ""), hv::NavigationActionPolicy::Cancel);
  // A refused link in a pop-up does not end the run.
  lockDown();
  EXPECT_EQ(decide(popup, "https://bad.help.org/"), hv::NavigationActionPolicy::Cancel);
  // While locked down, a refused pop-up load still leaves the exit path untouched.
  EXPECT_TRUE(exitPath->steps.empty());

  // A change of the main window's allow list reaches its pop-ups.
  controller->setDomainsToWhitelist({"other.net"});
  EXPECT_EQ(decide(popup, "https://other.net/"), hv::NavigationActionPolicy::Allow);
}

TEST_F(PopupTest, APinMismatchIsReportedAndEndsTheRunWhileLockedDown) {
  startService();
  HVDisplayableTextMessages::sharedTextMessages().setMessage("No secure connection to %domain%",
                                                             "SecureConnectionFailed");
  // The probe returns an empty trust for any host and port, and the test expects it not to match
  // the key pinned below.
  HVCertificatePinning::setProbe(
      [](const std::string&, int, double) -> hv::Result<hv::ServerTrust> { return hv::ServerTrust{}; });
  setSettings(
      {{"DomainsToWhitelist", hv::Value(hv::Array{hv::Value("pinned.example.com")})},
       {"DomainCertificateCheckEnabled", true},
       {"ExitOnDomainCertificateCheck", true},
       {"RemoteErrorURL", errorURL()},
       {"MultiplePublicKeys", hv::Dictionary{{"pinned.example.com", hv::Value(hv::Array{hv::Value("00AA")})}}}});
  showWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  // Not locked down: only cancelled.
  EXPECT_EQ(decide(popup, "https://pinned.example.com/x"), hv::NavigationActionPolicy::Cancel);
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_TRUE(fake->sentErrorReports().empty());

  lockDown();
  EXPECT_EQ(decide(popup, "https://pinned.example.com/x"), hv::NavigationActionPolicy::Cancel);
  // While locked down, the order is: exit code 16, the request-denied alert, a wait of 3, then
  // termination.
  EXPECT_EQ(exitPath->steps,
            (std::vector<std::string>{"code 16", "alert Halvane Request Denied", "wait 3", "terminate"}));
  auto shown = hv::SimDesktop::shared().shownAlerts();
  ASSERT_FALSE(shown.empty());
  // %domain% in the message is replaced by the pinned host.
  EXPECT_EQ(shown.back().informativeText, "No secure connection to pinned.example.com");
  auto reports = fake->sentErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  // The report carries 6 as both its error list and its error type, with the host as process name.
  EXPECT_EQ(reports[0].param("ErrorList"), "6");
  EXPECT_EQ(reports[0].param("ErrorType"), "6");
  EXPECT_EQ(reports[0].field("ProcessName"), "pinned.example.com");
  // The shared message is emptied so later tests do not see it.
  HVDisplayableTextMessages::sharedTextMessages().setMessage(std::string(), "SecureConnectionFailed");
}

TEST_F(PopupTest, AnUntrustedCertificateIsNeverAccepted) {
  showWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  hv::AuthenticationChallenge challenge;
  challenge.serverTrust.host = "exam.example.com";
  challenge.serverTrust.trusted = false;
  // Even with warnings on, a pop-up asks nobody.
  setSettings({{"WarnOnCertificateError", true}});
  // The pop-up shows no panel for an untrusted server, even with warnings on. Only a trusted
  // server gets the credential.
  EXPECT_EQ(driverOf(popup).challenge(challenge), hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
  challenge.serverTrust.trusted = true;
  EXPECT_EQ(driverOf(popup).challenge(challenge), hv::AuthChallengeDisposition::UseCredential);
}

TEST_F(PopupTest, PromptCommandsFromThePopupServeThePageAndCloseOnlyThePopup) {
  showWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  hv::FrameInfo frame{true, "https://exam.example.com/help", ""};
  const std::string osVersion = controller->jsController()->getOSVersion();
  EXPECT_EQ(driverOf(popup).prompt("external:GetOSVersion", "", frame),
            std::optional<std::optional<std::string>>(osVersion));
  (void)driverOf(popup).prompt("external:CloseBrowser", "", frame);
  EXPECT_TRUE(popup->window()->isClosed());
  EXPECT_TRUE(controller->secondaryWindows().controllers().empty());
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_TRUE(controller->jsController()->closeBrowserCodes().empty());
}

TEST_F(PopupTest, PopupsCloseOneByOneWithThePageAndAllWithTheMainWindow) {
  showWindow();
  auto first = open("https://exam.example.com/1");
  auto second = open("https://exam.example.com/2");
  ASSERT_TRUE(first && second);
  // A pop-up opened from a pop-up joins the same list.
  hv::NavigationAction action;
  action.request = hv::URLRequest("https://exam.example.com/3");
  // Opened from the second pop-up's engine, so the third pop-up is registered by the main window
  // too.
  ASSERT_NE(driverOf(second).openWindow(action), nullptr);
  ASSERT_EQ(controller->secondaryWindows().controllers().size(), 3u);
  // The test expects the newest pop-up at the end of the list.
  auto third = controller->secondaryWindows().controllersOf<HVSecondaryBrowserWKWindowController>().back();
  // The nested pop-up reports the same main level as its opener.
  EXPECT_EQ(third->mainWindowLevel(), second->mainWindowLevel());

  // window.close() in the page, and the user's close button.
  driverOf(first).closeFromPage();
  EXPECT_TRUE(first->window()->isClosed());
  ASSERT_EQ(controller->secondaryWindows().controllers().size(), 2u);

  // Loading the home page again closes the rest.
  controller->loadDefaultURL();
  EXPECT_TRUE(second->window()->isClosed());
  EXPECT_TRUE(third->window()->isClosed());
  EXPECT_TRUE(controller->secondaryWindows().controllers().empty());

  auto fourth = open("https://exam.example.com/4");
  ASSERT_TRUE(fourth);
  controller->close();
  EXPECT_TRUE(fourth->window()->isClosed());
}

TEST_F(PopupTest, TheCloseCommandClosesThePopupAndOtherKeysDoNot) {
  showWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  using hv::ModifierFlag::Command, hv::ModifierFlag::Control, hv::ModifierFlag::Option, hv::ModifierFlag::Shift;
  // Key codes 13 and 12 are the ones these tests name W and Q.
  constexpr uint16_t kW = 13, kQ = 12;
  // W alone, with Shift or Option too, and another letter with Control, reach the page.
  for (const auto& [keyCode, flags] :
       {std::pair<uint16_t, uint64_t>{kW, 0}, {kW, Control | Shift}, {kW, Command | Option}, {kQ, Control}}) {
    SCOPED_TRACE(testing::Message() << keyCode << " " << flags);
    (void)popup->window()->sendEvent(hv::Event::keyDown(keyCode, "w", flags));
    EXPECT_FALSE(popup->window()->isClosed());
  }
  // Control-W and Command-W each close a fresh pop-up, and the event counts as handled.
  for (uint64_t flags : {Control, Command}) {
    SCOPED_TRACE(flags);
    auto another = open("https://exam.example.com/help");
    ASSERT_TRUE(another);
    EXPECT_TRUE(another->window()->sendEvent(hv::Event::keyDown(kW, "w", flags)));
    EXPECT_TRUE(another->window()->isClosed());
  }
  // Only the first pop-up, which no closing key reached, is left.
  EXPECT_EQ(controller->secondaryWindows().controllers().size(), 1u);
}

// Only a pop-up opened for a file closes with its download decision; one that shows a page
// keeps its window when a link in it is a file.
TEST_F(PopupTest, APopupOpenedForAFileClosesOnceItsDownloadIsDecided) {
  // Downloads must be allowed, or the response would not become a download.
  setSettings({{"AllowFileDownload", true}});
  showWindow();
  hv::NavigationResponse file;
  file.url = "https://exam.example.com/notes.pdf";
  file.isAttachment = true;
  const hv::DownloadRequest download{file.url, "notes.pdf"};

  auto forFile = open(file.url);
  auto withPage = open("https://exam.example.com/help");
  ASSERT_TRUE(forFile && withPage);
  // The second pop-up has shown a page, and that page decides whether it closes.
  driverOf(withPage).navigate({"https://exam.example.com/help", hv::NavigationType::Other, {}, true, "Help"});
  for (const auto& popup : {forFile, withPage}) {
    // Both answer the attachment with a download.
    EXPECT_EQ(driverOf(popup).askResponsePolicy(file), hv::NavigationResponsePolicy::Download);
    // The engine ends the load the download took over before it asks where the file goes.
    driverOf(popup).fail(
        {hv::kWebKitErrorDomain, hv::WebKitErrorCode::FrameLoadInterruptedByPolicyChange, "interrupted"}, true);
    // The interrupted load is reported as a main-frame failure, then the run loop gets 0.1 s, and
    // neither window may close from it.
    hv::RunLoop::current().runFor(0.1);
    // The engine asks the view where the file goes: it is still there.
    EXPECT_FALSE(popup->window()->isClosed());
    // The file goes to the downloads folder under the suggested name.
    EXPECT_EQ(driverOf(popup).startDownload(download), hv::Paths::downloads() + "/notes.pdf");
  }
  // After one more pass, only the pop-up opened for the file has closed, leaving one registered
  // pop-up.
  hv::RunLoop::current().runFor(0);
  EXPECT_TRUE(forFile->window()->isClosed());
  EXPECT_FALSE(withPage->window()->isClosed());
  EXPECT_EQ(controller->secondaryWindows().controllers().size(), 1u);
}

}  // namespace
