// Pop-up windows of the legacy main window on the simulated desktop: opening, placement and
// level, the main window's filter and new-window policy inside them, page commands,
// closing, and the legacy view's own menu, printing, page source and link-not-available page.
#include "browser/HVSecondaryBrowserWindowController.h"
#include "browser/legacy_window_fixture.h"
#include "hv/legacy_web_view.h"
#include "hv/server_trust.h"

namespace {

using Popup = std::shared_ptr<HVSecondaryBrowserWindowController>;

// Runs the pop-up tests against the legacy main window. SetUp gives the shared "LinkNotAvailable"
// message a known text, and TearDown empties it again, so the text does not reach later tests
// through the shared instance.
class LegacyPopupTest : public browsertest::LegacyWindowFixture {
 protected:
  void SetUp() override {
    LegacyWindowFixture::SetUp();
    // The link-not-available page and the request-denied alert are both expected to show this
    // exact text.
    HVDisplayableTextMessages::sharedTextMessages().setMessage("That link is closed during the test.",
                                                               "LinkNotAvailable");
  }
  void TearDown() override {
    HVDisplayableTextMessages::sharedTextMessages().setMessage(std::string(), "LinkNotAvailable");
    LegacyWindowFixture::TearDown();
  }

  // Builds a new driver over the view's engine on each call, so it holds nothing between calls.
  static hv::sim::WebEngineDriver driverOf(hv::LegacyWebView& view) { return hv::sim::WebEngineDriver(view.engine()); }
  static hv::sim::WebEngineDriver driverOf(const Popup& popup) { return driverOf(*popup->webView()); }
  // Only the main window's secondary windows that are legacy pop-up controllers are listed.
  std::vector<Popup> popups() const {
    return legacy->secondaryWindows().controllersOf<HVSecondaryBrowserWindowController>();
  }

  // window.open from `opener`'s page; the pop-up, or nullptr when refused.
  Popup open(hv::LegacyWebView& opener, const std::string& url, std::vector<std::string> features = {}) {
    hv::NavigationAction action;
    action.request = hv::URLRequest(url);
    action.windowFeatures = std::move(features);
    // A null engine means the opener's page was refused a new window.
    hv::WebEngine* engine = driverOf(opener).openWindow(action);
    if (!engine) return nullptr;
    // The pop-up is found by comparing its view's engine address with the engine the opener got
    // back.
    for (const auto& popup : popups())
      if (&popup->webView()->engine() == engine) return popup;
    // An engine that no registered pop-up owns means a view was created outside the main window's
    // list.
    ADD_FAILURE() << "the new view belongs to no registered pop-up";
    return nullptr;
  }
  Popup open(const std::string& url, std::vector<std::string> features = {}) {
    return open(*legacy->webView(), url, std::move(features));
  }
  // Asks the pop-up's navigation policy about one action. Passing newWindow leaves the target
  // frame unset, which is the shape of a request for a new window. Otherwise an empty frame marks
  // a load in place.
  static std::optional<hv::NavigationActionPolicy> decide(const Popup& popup, const std::string& url,
                                                          hv::NavigationType type = hv::NavigationType::Other,
                                                          bool newWindow = false) {
    hv::NavigationAction action;
    action.request = hv::URLRequest(url);
    action.navigationType = type;
    if (!newWindow) action.targetFrame = hv::FrameInfo{};
    return driverOf(popup).askPolicy(action);
  }
  // A call of the pop-up page's "external": its value, or the exception the page gets.
  static browsertest::PageAnswer callExternal(const Popup& popup, const std::string& method,
                                              const std::string& frameURL) {
    // Goes through the page's window object, so the frame URL decides whether the call is allowed.
    return callWindowObject(driverOf(popup), "external", method, {}, frameURL);
  }
};

TEST_F(LegacyPopupTest, AnAllowedPageOpensOverTheMainWindowInTheMainWindowsList) {
  showLegacyWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  ASSERT_EQ(popups().size(), 1u);
  const std::shared_ptr<hv::Window>& window = popup->window();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(window->styleMask(), hv::WindowStyle::Titled | hv::WindowStyle::Closable | hv::WindowStyle::Resizable);
  // The main frame inset by 20, and 23 lower for a full-screen browser window.
  EXPECT_EQ(window->frame(), (hv::Rect{20, 20, 1440 - 40, 900 - 40 - 23}));
  // The new view is the engine's answer to the opener's page, and loads the request.
  EXPECT_EQ(driverOf(popup).settings().relatedEngine, &legacy->webView()->engine());
  ASSERT_FALSE(driverOf(popup).loadedRequests().empty());
  EXPECT_EQ(driverOf(popup).loadedRequests().back().url, "https://exam.example.com/help");
  // The legacy application name: versions and the program's name, no engine suffix.
  const std::string name = popup->webView()->applicationNameForUserAgent();
  // rfind at position 0 returns 0 only when the name starts with "Version/".
  EXPECT_EQ(name.rfind("Version/", 0), 0u) << name;
  EXPECT_EQ(name.find("/WKWebView"), std::string::npos) << name;
  EXPECT_EQ(name.find("/WebView"), std::string::npos) << name;
  // The main frame's title becomes the window's.
  driverOf(popup).navigate({"https://exam.example.com/help", hv::NavigationType::Other, {}, true, "Help"});
  EXPECT_EQ(window->title(), "Help");
}

TEST_F(LegacyPopupTest, LevelFollowsTheMainWindowAndAPlacedPopupKeepsItsFrame) {
  struct Case {
    bool switching;  // the main window's level: 0 when switching between applications, else 91
    int level;
  };
  // Without switching, the main window sits at 91 and the pop-up at 101. With switching, the main
  // window's level is 0, and the pop-up takes the floating-panel level instead.
  for (const Case& c : {Case{false, 101}, Case{true, hvpopup::kFloatingPanelLevel}}) {
    setSettings({{"AllowUsersToSwitchBetweenWhitelistApps", c.switching}});
    showLegacyWindow();
    auto popup = open("https://exam.example.com/help");
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->mainWindowLevel(), legacy->window()->level());
    EXPECT_EQ(popup->window()->level(), c.level) << c.switching;
    // Closing the main window lets the next pass show a new one under the changed setting.
    legacy->close();
  }
  showLegacyWindow();
  // A size feature such as "width" keeps the pop-up's own rectangle instead of placing it over the
  // main window.
  auto placed = open("https://exam.example.com/help", {"width"});
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->windowPlacementAndSizingSpecified());
  EXPECT_EQ(placed->window()->frame(), hvpopup::kWindowRect);
  // An engine that tells the features only when the view is ready to show.
  auto late = open("https://exam.example.com/help");
  ASSERT_TRUE(late);
  const hv::Rect over = late->window()->frame();
  // "menubar" is no placement feature, so the frame over the main window stays.
  driverOf(late).readyToShow({"menubar"});
  EXPECT_EQ(late->window()->frame(), over);
  // Its own frame, kept below the menu bar now that it shows.
  driverOf(late).readyToShow({"height"});
  // x, width and height are compared, and y is left out.
  EXPECT_EQ(late->window()->frame().x, hvpopup::kWindowRect.x);
  EXPECT_EQ(late->window()->frame().width, hvpopup::kWindowRect.width);
  EXPECT_EQ(late->window()->frame().height, hvpopup::kWindowRect.height);
}

TEST_F(LegacyPopupTest, TheMainWindowsFilterHoldsInThePopupAndARefusedClickShowsTheLinkNotAvailablePage) {
  // Only hosts under help.org are allowed, so the other.net pop-up is refused before any window
  // exists.
  setSettings({{"DomainsToWhitelist", hv::Value(hv::Array{hv::Value("*.help.org")})}});
  showLegacyWindow();
  EXPECT_FALSE(open("https://other.net/"));
  EXPECT_TRUE(popups().empty());

  auto popup = open("https://docs.help.org/a");
  ASSERT_TRUE(popup);
  EXPECT_EQ(decide(popup, "https://docs.help.org/b"), hv::NavigationActionPolicy::Allow);
  // An empty URL is cancelled even though no filter entry could refuse it.
  EXPECT_EQ(decide(popup, ""), hv::NavigationActionPolicy::Cancel);
  // A refused load the page started stays silent, also while locked down.
  lockDown();
  EXPECT_EQ(decide(popup, "https://other.net/frame"), hv::NavigationActionPolicy::Cancel);
  hv::RunLoop::current().runFor(0);
  // Still only the pop-up's first load: the refused frame added no request.
  EXPECT_EQ(driverOf(popup).loadedRequests().size(), 1u);
  EXPECT_TRUE(exitPath->steps.empty());

  // A refused click: the link-not-available page, its fields filled once it has loaded.
  EXPECT_EQ(decide(popup, "https://other.net/link", hv::NavigationType::LinkActivated),
            hv::NavigationActionPolicy::Cancel);
  hv::RunLoop::current().runFor(0);
  ASSERT_EQ(driverOf(popup).loadedRequests().size(), 2u);
  const std::string errorPage = driverOf(popup).loadedRequests().back().url;
  EXPECT_NE(errorPage.find("html/LinkNotAvailableErrorPage.html"), std::string::npos) << errorPage;
  EXPECT_TRUE(popup->isLoadingErrorPage());
  // The simulated page gets the three elements the error page fills, each empty, so the test can
  // see what gets written.
  for (const char* id : {"app_icon", "error_title", "error_message"}) driverOf(popup).setElement(id, {});
  // Finishing that load in the main frame is what triggers the filling. The flag checked above is
  // cleared once it is done.
  ASSERT_TRUE(driverOf(popup).navigate({errorPage, hv::NavigationType::Other, {}, true, "Link not available"}));
  hv::RunLoop::current().runFor(0);
  // The icon gets a src attribute, and the body text comes from the message set in SetUp.
  EXPECT_EQ(driverOf(popup).element("app_icon")->count("attr:src"), 1u);
  EXPECT_EQ(driverOf(popup).element("error_title")->at("innerText"), "Request Denied");
  EXPECT_EQ(driverOf(popup).element("error_message")->at("innerText"), "That link is closed during the test.");
  EXPECT_FALSE(popup->isLoadingErrorPage());
  EXPECT_TRUE(exitPath->steps.empty());
}

TEST_F(LegacyPopupTest, ARefusedClickForANewWindowIsReportedWithTheAlertAndOpensNothing) {
  startService();
  // The error URL points the reports at the fake service, and the block list refuses any path
  // containing /ads/.
  setSettings({{"RemoteErrorURL", errorURL()}, {"DomainsToBlacklist", hv::Value(hv::Array{hv::Value("*/ads/*")})}});
  showLegacyWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  const bool newWindow = true;
  // A clicked link to a host outside the allowed list is refused at policy time. The test expects
  // the first alert, and a report with error list 5.
  EXPECT_EQ(decide(popup, "https://other.org/x", hv::NavigationType::LinkActivated, newWindow),
            hv::NavigationActionPolicy::Cancel);
  // The allowed host with a blocked path is also refused, and the test expects a report with error
  // list 4.
  EXPECT_EQ(decide(popup, "https://exam.example.com/ads/x", hv::NavigationType::LinkActivated, newWindow),
            hv::NavigationActionPolicy::Cancel);
  // Not a click: it may go on to the opening, which applies the filter itself.
  EXPECT_EQ(decide(popup, "https://other.org/x", hv::NavigationType::Other, newWindow),
            hv::NavigationActionPolicy::Allow);
  // Opening from the pop-up refuses it, and the counts below stay at two, so this refusal adds no
  // alert or report.
  EXPECT_FALSE(open(*popup->webView(), "https://other.org/x"));

  auto alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].messageText, "Halvane Request Denied");
  EXPECT_EQ(alerts[0].informativeText, "That link is closed during the test.");
  // The alert sits above the pop-up, so it cannot be hidden by it.
  EXPECT_GT(alerts[0].windowLevel, popup->window()->level());
  auto reports = fake->sentErrorReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].param("ErrorList"), "5");
  EXPECT_EQ(reports[0].field("ProcessName"), "https://other.org/x");
  EXPECT_EQ(reports[1].param("ErrorList"), "4");
  // Neither report says the run ended, which matches the empty exit path.
  for (const auto& report : reports) EXPECT_EQ(report.param("Exited"), "0");
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_EQ(popups().size(), 1u);
}

TEST_F(LegacyPopupTest, PageCallsReachTheMainPageObjectAndCloseBrowserClosesOnlyThePopup) {
  showLegacyWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  // A permitted frame's call returns the same OS version the main page object gives.
  auto [version, error] = callExternal(popup, "GetOSVersion", "https://exam.example.com/help");
  EXPECT_FALSE(error);
  EXPECT_EQ(version, hv::Value(legacy->jsController()->getOSVersion()));
  // A frame the main window's filter refuses is answered like an unknown name.
  EXPECT_EQ(callExternal(popup, "GetOSVersion", "https://evil.example.org/").error,
            "Undefined function 'GetOSVersion' called.");

  // The call itself raises no exception, and the close is seen only after one run-loop pass.
  EXPECT_FALSE(callExternal(popup, "CloseBrowser", "https://exam.example.com/help").error);
  hv::RunLoop::current().runFor(0);
  EXPECT_TRUE(popup->window()->isClosed());
  EXPECT_TRUE(popups().empty());
  EXPECT_FALSE(legacy->window()->isClosed());
  EXPECT_TRUE(exitPath->steps.empty());
  // The main page object records no close code, so this close is not the browser's own.
  EXPECT_TRUE(legacy->jsController()->closeBrowserCodes().empty());
}

TEST_F(LegacyPopupTest, PopupsCloseWithThePageTheHomePageAndTheMainWindow) {
  showLegacyWindow();
  auto first = open("https://exam.example.com/1");
  auto second = open("https://exam.example.com/2");
  ASSERT_TRUE(first && second);
  // A pop-up opened from a pop-up joins the same list, over the same main window.
  auto third = open(*second->webView(), "https://exam.example.com/3");
  ASSERT_TRUE(third);
  EXPECT_EQ(driverOf(third).settings().relatedEngine, &second->webView()->engine());
  EXPECT_EQ(third->mainWindowLevel(), second->mainWindowLevel());
  ASSERT_EQ(popups().size(), 3u);

  // window.close() from the first page removes only that pop-up.
  driverOf(first).closeFromPage();
  EXPECT_TRUE(first->window()->isClosed());
  EXPECT_EQ(popups().size(), 2u);

  // Reloading the home page closes every remaining pop-up, including the nested one.
  legacy->loadDefaultURL();
  EXPECT_TRUE(second->window()->isClosed());
  EXPECT_TRUE(third->window()->isClosed());
  EXPECT_TRUE(popups().empty());

  auto fourth = open("https://exam.example.com/4");
  ASSERT_TRUE(fourth);
  // Closing the main window takes its pop-ups with it.
  legacy->close();
  EXPECT_TRUE(fourth->window()->isClosed());
}

TEST_F(LegacyPopupTest, UntrustedCertificatesAreRefusedUnlessTheUserAcceptedTheHost) {
  showLegacyWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  hv::AuthenticationChallenge challenge;
  challenge.serverTrust.host = "self-signed.example.com";
  challenge.serverTrust.trusted = false;
  setSettings({{"WarnOnCertificateError", true}});
  // The warning setting shows no panel in a pop-up, and an untrusted server is cancelled.
  EXPECT_EQ(driverOf(popup).challenge(challenge), hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
  // A host on the shared exception list is accepted. The list is cleared afterwards because it is
  // shared beyond this test.
  hv::TrustExceptions::shared().allow("self-signed.example.com");
  EXPECT_EQ(driverOf(popup).challenge(challenge), hv::AuthChallengeDisposition::UseCredential);
  hv::TrustExceptions::shared().clear();
}

TEST_F(LegacyPopupTest, AnEmptyMenuPrintingWithThePopupsMarginsAndThePageSource) {
  showLegacyWindow();
  auto popup = open("https://exam.example.com/help");
  ASSERT_TRUE(popup);
  hv::ContextMenuElement element;
  element.linkURL = "https://exam.example.com/next";
  // Every item the engine offers for a link is removed, leaving an empty menu.
  EXPECT_TRUE(driverOf(popup).contextMenu(element, {"Open Link", "Copy Link", "Reload"}).empty());

  // Printing from the page opens the print panel with the pop-up's margins, 15 at the top and 10
  // at the left.
  EXPECT_TRUE(driverOf(popup).printFromPage());
  ASSERT_EQ(driverOf(popup).printJobs().size(), 1u);
  const hv::WebPrintJob& job = driverOf(popup).printJobs()[0];
  EXPECT_TRUE(job.showPrintPanel);
  EXPECT_EQ(job.topMargin, 15);
  EXPECT_EQ(job.leftMargin, 10);

  // No source yet: nothing shows.
  popup->viewWebViewSource();
  hv::RunLoop::current().runFor(0);
  EXPECT_FALSE(popup->sourceWindow());
  EXPECT_TRUE(hv::SystemLog::capturedContains("COULD NOT display some source now yeah.."));
  driverOf(popup).setDocumentSource("<html><body>Help</body></html>");
  popup->viewWebViewSource();
  hv::RunLoop::current().runFor(0);
  ASSERT_TRUE(popup->sourceWindow());
  EXPECT_EQ(popup->sourceWindow()->textView()->stringValue(), "<html><body>Help</body></html>");
  // The source window stays ten levels above its pop-up.
  EXPECT_EQ(popup->sourceWindow()->window()->level(), popup->window()->level() + 10);
  EXPECT_TRUE(hv::SystemLog::capturedContains("Did display some source now yeah.."));
}

}  // namespace
