// The legacy engine's main window on the simulated engine: its start, its window objects,
// what it refuses (navigations, new windows, sub-resources), the standard error page with
// its answers, and the older "Halvane" object.

#include "browser/HVBrowserWindowController.h"
#include "browser/HVMainWindowControllerBase.h"
#include "browser/legacy_window_fixture.h"
#include "core/HVDisplayableTextMessages.h"
#include "hv/legacy_web_view.h"
#include "hv/user_defaults.h"
#include "scripting/HVJavaScriptAccessibleDeprecated.h"
#include "services/HVApplicationWindowLayout.h"
#include "services/HVPageServices.h"
#include "services/HVPageSession.h"
#include "support/application_family_under_test.h"
#include "support/loopback_http_server.h"

namespace {

using browsertest::PageAnswer;

// Fixture helpers for the legacy window. Each one builds its driver from `legacy`, so
// showLegacyWindow must have run first or the driver call dereferences a null controller.
class LegacyWindowTest : public browsertest::LegacyWindowFixture {
 protected:
  // Collects only the URLs of the driver's loaded requests, in the driver's order. HTML loaded as
  // a string, such as the loading page, is not a request, so this list stays empty while the
  // loading page shows.
  std::vector<std::string> legacyLoadedURLs() {
    std::vector<std::string> urls;
    for (const auto& r : legacyDriver().loadedRequests()) urls.push_back(r.url);
    return urls;
  }
  // The home page after the loading page's second.
  void loadHomePage() {
    // Advancing the simulated clock by the loading-page delay and then running the loop with no
    // time lets the due timer fire and request the home page. The navigate call then commits that
    // page, so later prompts come from a loaded document. A failed ASSERT here returns only from
    // this helper, not from the test.
    clock->advance(HVBrowserWindowController::kLoadingPageDelay);
    hv::RunLoop::current().runFor(0);
    ASSERT_TRUE(legacyDriver().navigate({legacy->homePageURLString()}));
  }
  // A new document at `url` asks for its objects, as the page side does at document start.
  std::vector<std::string> documentStarts(const std::string& url) {
    // Sends the prompt the page side sends when a document's window object is cleared, from a main
    // frame at `url`.
    auto answer =
        legacyDriver().prompt(hv::LegacyWebView::windowObjectClearedPrompt(), "", hv::FrameInfo{true, url, ""});
    std::vector<std::string> names;
    // A missing or empty answer gives an empty list rather than an error.
    if (!answer || !*answer) return names;
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(**answer);
    // Only the keys of the answer's "objects" dictionary are kept, in the dictionary's iteration
    // order; each object's method list is ignored.
    if (const hv::Dictionary* objects = (*parsed)["objects"].asDictionary())
      for (const auto& [name, methods] : *objects) names.push_back(name);
    return names;
  }
  // The default frame URL is the test site's start page, so a call that names only an object and a
  // method comes from a frame the filter accepts. Passing another URL checks the filter.
  PageAnswer call(const std::string& object, const std::string& method, hv::Array arguments = {},
                  const std::string& frameURL = "https://exam.example.com/start") {
    return callWindowObject(legacyDriver(), object, method, arguments, frameURL);
  }
};

// ---- start

TEST_F(LegacyWindowTest, AHomePageThatIsNotHttpEndsTheRunWithCodeOne) {
  // Both a non-http scheme and an address with no scheme end the run. The steps are cleared on
  // each pass so that each address's exit path is checked on its own.
  for (const char* home : {"ftp://exam.example.com/start", "exam.example.com/start"}) {
    exitPath->steps.clear();
    setSettings({{"HomePage", home}});
    // Creating the controller is enough to run the exit path; the window is never shown.
    legacy = HVBrowserWindowController::create();
    EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 1", "alert Critical Error", "wait 3", "terminate"}))
        << home;
    EXPECT_TRUE(legacy->appShutdownRequested()) << home;
    EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().back().informativeText, "Invalid URL, unable to continue");
  }
}

TEST_F(LegacyWindowTest, TheLoadingPageComesFirstThenTheHomePage) {
  ASSERT_TRUE(hv::UserDefaults::standard().setString("LocalServerAddress", "127.0.0.1:8080/lab"));
  setSettings({{"HomePage", "https://exam.example.com/start?x=1"}});
  showLegacyWindow();
  // The loading page is a single HTML string that carries the startup message set in the fixture's
  // SetUp.
  ASSERT_EQ(legacyDriver().loadedHTML().size(), 1u);
  EXPECT_NE(legacyDriver().loadedHTML()[0].first.find("Starting the test"), std::string::npos);
  EXPECT_TRUE(legacy->isDisplayingLoadingPage());
  EXPECT_TRUE(legacyLoadedURLs().empty());
  // One second of simulated time lets the loading page give way to the home page.
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  EXPECT_EQ(legacyLoadedURLs(),
            (std::vector<std::string>{"https://exam.example.com/start?x=1&LocalServerAddress=127.0.0.1:8080/lab"}));
  EXPECT_EQ(legacy->window()->level(), HVBrowserWindowController::kLockedLevel);
  // The full user agent is streamed on failure, so a mismatch shows what the view actually
  // reported.
  EXPECT_NE(legacy->webView()->userAgent().find("/3.1.0/WebView"), std::string::npos) << legacy->webView()->userAgent();
  (void)hv::UserDefaults::standard().removeObject("LocalServerAddress");

  // "-url" is taken as it is, without the WK window's check.
  arguments = {"Halvane", "-url", "https://anywhere.example.org/x\n"};
  EXPECT_EQ(legacy->homePageURLString(), "https://anywhere.example.org/x");
}

TEST_F(LegacyWindowTest, TheFactoryGivesTheLegacyEngineThisWindow) {
  // The factory returns the base type. The dynamic cast checks that the legacy engine gets this
  // concrete controller.
  auto controller = HVMainBrowserWindowController::create(HVBrowserEngine::LegacyWebView);
  EXPECT_EQ(controller->engine(), HVBrowserEngine::LegacyWebView);
  EXPECT_NE(std::dynamic_pointer_cast<HVBrowserWindowController>(controller), nullptr);
}

TEST_F(LegacyWindowTest, TabCallsReachATabControllerOfItsOwn) {
  showLegacyWindow();
  // There is no tab controller until startTabUI is called.
  EXPECT_EQ(legacy->tabViewController(), nullptr);
  legacy->startTabUI({});
  auto first = legacy->tabViewController();
  ASSERT_NE(first, nullptr);
  // Each start makes a new controller.
  legacy->startTabUI({});
  EXPECT_NE(legacy->tabViewController(), first);
}

// ---- window objects

TEST_F(LegacyWindowTest, ThePageCallsItsWindowObjectsSynchronously) {
  showLegacyWindow();
  loadHomePage();
  auto names = documentStarts("https://exam.example.com/start");
  // The page-side list of objects comes from documentStarts. The expected order is the
  // dictionary's order, with the capitalised names before "external".
  EXPECT_EQ(names, (std::vector<std::string>{"Halvane", "TextToSpeech", "external"}));

  EXPECT_EQ(call("Halvane", "IsSecure").value, hv::Value(true));
  // Two objects expose the same value under different names, and both answers must agree.
  EXPECT_EQ(call("Halvane", "SystemMemory").value, call("external", "GetSystemMemory").value);
  // A name the object does not have throws in the page.
  try {
    (void)legacy->deprecatedObject()->invokeMethod("Nonsense", {},
                                                   hv::FrameInfo{true, "https://exam.example.com/", ""});
    // This is reached only if invokeMethod returns normally instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message must match exactly, because the page receives this text as its exception.
    EXPECT_STREQ(e.what(), "Undefined function 'Nonsense' called.");
  }
  EXPECT_EQ(call("TextToSpeech", "IsSupported").value, hv::Value(true));
  // A frame the filter refuses is answered like an unknown name.
  EXPECT_EQ(call("Halvane", "IsSecure", {}, "https://evil.example.org/").error,
            "Undefined function 'IsSecure' called.");
}

// An exit code set before CloseWindow is kept, not replaced by the close. The exit log file
// receives that code, and the exit path still ends in terminate.
TEST_F(LegacyWindowTest, CloseWindowKeepsAnEarlierCodeAndStillTerminates) {
  const std::string exitLog = (dir / "exit.log").string();
  setSettings({{"ExitLog", exitLog}});
  showLegacyWindow();
  // This simulates the document start that comes before the page's calls, as the other tests do.
  documentStarts("https://exam.example.com/start");
  ExitCode::init().setExitCode(7);
  EXPECT_FALSE(call("Halvane", "CloseWindow").error);
  EXPECT_EQ(exitPath->steps.back(), "terminate");
  EXPECT_EQ(*hv::files::readText(exitLog), "7");
}

TEST_F(LegacyWindowTest, ExitHalvaneEndsTheRunWithItsCodeThoughNoPageObjectIsShared) {
  // The installed services are copied, so the process watcher can be swapped for this test and the
  // original put back at the end.
  const HVPageServices installed = HVPageServices::installed();
  HVPageServices services = installed;
  services.applications = std::make_shared<HVProcessWatchUnderTest>();
  HVPageServices::install(services);
  const std::string exitLog = (dir / "exit.log").string();
  setSettings({{"ExitLog", exitLog}});
  showLegacyWindow();
  documentStarts("https://exam.example.com/start");
  // With no shared page object, ExitHalvane must still reach the window's own JavaScript
  // controller. That controller records code 3, writes it to the exit log, and terminates.
  ASSERT_FALSE(HVJavaScriptAccessible::js());
  EXPECT_FALSE(call("external", "ExitHalvane", {hv::Value(3)}).error);
  EXPECT_EQ(legacy->jsController()->closeBrowserCodes(), (std::vector<int32_t>{3}));
  ASSERT_FALSE(exitPath->steps.empty());
  EXPECT_EQ(exitPath->steps.back(), "terminate");
  EXPECT_EQ(*hv::files::readText(exitLog), "3");
  HVPageServices::install(installed);
}

TEST_F(LegacyWindowTest, CancelOnTheQuitMessageKeepsAHiddenWindowHidden) {
  setSettings({{"DisplayMessageWhenAdminQuitKeyPressed", true}, {"AdminQuitKeyMessageAlertTitle", "Quit?"}});
  showLegacyWindow();
  // The session's layout is shared, so it is reset before and after the test so that no hidden or
  // shown state leaks between tests.
  HVApplicationWindowLayout& layout = HVPageSession::current().layout;
  layout.reset();
  layout.setBrowserWindow(legacy->window());
  // Hidden by the page, then brought forward (the flag stays set).
  layout.hide();
  layout.show();
  ASSERT_TRUE(legacy->window()->isVisible());
  // The queued Cancel answers the quit alert that the admin-quit notification raises. Running the
  // loop for a tenth of a second lets the notification and the alert be handled.
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Cancel"));
  hv::NotificationCenter::defaultCenter().post("HVApplicationAdminQuitKeysPressedNotification");
  hv::RunLoop::current().runFor(0.1);
  // Cancel returns the window to its hidden state and never starts the exit path.
  EXPECT_FALSE(legacy->window()->isVisible());
  EXPECT_TRUE(exitPath->steps.empty());
  layout.reset();
}

// ---- refusals

TEST_F(LegacyWindowTest, AFilterRefusalIsIgnoredSilentlyEvenWhileLockedDown) {
  showLegacyWindow();
  // lockDown starts the process manager and hands it to the window. Even then, a filter refusal
  // neither alerts nor exits.
  lockDown();
  hv::NavigationAction action;
  action.request = hv::URLRequest("https://other.org/");
  action.targetFrame = hv::FrameInfo{};
  EXPECT_EQ(legacyDriver().askPolicy(action), hv::NavigationActionPolicy::Cancel);
  action.request = hv::URLRequest("https://exam.example.com/next");
  EXPECT_EQ(legacyDriver().askPolicy(action), hv::NavigationActionPolicy::Allow);
  EXPECT_TRUE(exitPath->steps.empty());
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
}

TEST_F(LegacyWindowTest, APinFailureWhileLockedDownEndsTheRunWithTheLegacyAlert) {
  const hvtest::TestCertificates& certs = hvtest::TestCertificates::shared();
  hvtest::LoopbackHttpServer server(
      [](const hvtest::RecordedRequest&) { return hvtest::LoopbackResponse::text(200, "ok"); }, certs);
  startService();
  setSettings({{"DomainsToWhitelist", hv::Value(hv::Array{hv::Value("127.0.0.1")})},
               {"DomainCertificateCheckEnabled", true},
               {"ExitOnDomainCertificateCheck", true},
               {"RemoteErrorURL", errorURL()},
               {"MultiplePublicKeys", hv::Dictionary{{"127.0.0.1", hv::Value(hv::Array{hv::Value("00AA")})}}}});
  showLegacyWindow();
  lockDown();
  hv::NavigationAction action;
  action.request = hv::URLRequest(server.url("/exam"));
  action.targetFrame = hv::FrameInfo{};
  EXPECT_EQ(legacyDriver().askPolicy(action), hv::NavigationActionPolicy::Cancel);
  // The exit path runs in this order: the code, the alert, a wait of three, then terminate.
  EXPECT_EQ(exitPath->steps,
            (std::vector<std::string>{"code 16", "alert Halvane Request Denied", "wait 3", "terminate"}));
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().back().buttons, (std::vector<std::string>{"OK"}));
  // One error report goes to the remote error URL, carrying its ErrorList code.
  ASSERT_EQ(fake->sentErrorReports().size(), 1u);
  EXPECT_EQ(fake->sentErrorReports()[0].param("ErrorList"), "6");
}

TEST_F(LegacyWindowTest, NewWindowsAndSubResourcesOfRefusedAddressesAreReportedAndRefused) {
  startService();
  setSettings({{"RemoteErrorURL", errorURL()}, {"DomainsToBlacklist", hv::Value(hv::Array{hv::Value("*/ads/*")})}});
  showLegacyWindow();

  // A link click to a refused host: refused, reported by URL, with the alert.
  hv::NavigationAction click;
  click.request = hv::URLRequest("https://other.org/popup");
  click.navigationType = hv::NavigationType::LinkActivated;
  // A link click to a refused address is cancelled, and its alert is shown at once.
  EXPECT_EQ(legacyDriver().askPolicy(click), hv::NavigationActionPolicy::Cancel);
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().back().messageText, "Halvane Request Denied");
  // Not a click: it goes on, to the pop-up hook (which applies the filter itself).
  hv::NavigationAction scripted = click;
  scripted.navigationType = hv::NavigationType::Other;
  // The same request, when it is not a click, is allowed here; the pop-up hook applies the filter
  // later.
  EXPECT_EQ(legacyDriver().askPolicy(scripted), hv::NavigationActionPolicy::Allow);

  EXPECT_FALSE(legacyDriver().resourceLoad(1, hv::URLRequest("https://Tracker.ORG/pixel.gif")));
  EXPECT_FALSE(legacyDriver().resourceLoad(2, hv::URLRequest("https://exam.example.com/ads/a.js")));
  EXPECT_TRUE(legacyDriver().resourceLoad(3, hv::URLRequest("https://exam.example.com/app.js")));
  // Three alerts are shown: the click and the two refused resources. None of them ends the run.
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().size(), 3u);
  EXPECT_TRUE(exitPath->steps.empty());

  auto reports = fake->sentErrorReports();
  ASSERT_EQ(reports.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"5", "https://other.org/popup"}, {"5", "tracker.org"}, {"4", "https://exam.example.com/ads/a.js"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].param("ErrorList"), expected[i].first) << i;
    EXPECT_EQ(reports[i].field("ProcessName"), expected[i].second) << i;
    EXPECT_EQ(reports[i].param("Exited"), "0") << i;
  }
}

// ---- load errors and the error page

TEST_F(LegacyWindowTest, TheHomeHostsFailureShowsTheErrorPageWhoseButtonsAnswer) {
  showLegacyWindow();
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  legacyDriver().startProvisional("https://exam.example.com/start");
  legacyDriver().fail(
      hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::CannotConnectToHost, "refused <img src=x onerror=alert(1)>"},
      true);
  ASSERT_TRUE(legacy->isDisplayingAlert());
  const std::string errorPage = legacyLoadedURLs().back();
  EXPECT_NE(errorPage.find("StandardErrorPage.html"), std::string::npos);

  legacyDriver().setElement("app_icon", {{"id", "app_icon"}});
  legacyDriver().setElement("error_title", {{"id", "error_title"}});
  legacyDriver().setElement("error_message", {{"id", "error_message"}});
  // On the error page the only object offered is Callback.
  EXPECT_EQ(documentStarts(errorPage), (std::vector<std::string>{"Callback"}));
  ASSERT_TRUE(legacyDriver().navigate({errorPage}));
  // The error's text goes into the page's HTML escaped.
  EXPECT_EQ(legacyDriver().element("error_title")->at("innerHTML"), "Halvane problem");
  EXPECT_EQ(legacyDriver().element("error_message")->at("innerHTML"),
            "An unknown error occurred: 'refused &lt;img src=x onerror=alert(1)&gt;'");

  // Only the bundle's page answers through Callback.
  EXPECT_TRUE(call("Callback", "defaultButtonClicked", {}, "https://exam.example.com/").error);
  EXPECT_FALSE(call("Callback", "defaultButtonClicked", {}, errorPage).error);
  hv::RunLoop::current().runFor(0);
  // The default button dismisses the error, shows the loading page again, and reloads the home
  // page after a second.
  EXPECT_FALSE(legacy->isDisplayingAlert());
  EXPECT_TRUE(legacy->isDisplayingLoadingPage());
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  EXPECT_EQ(legacyLoadedURLs().back(), "https://exam.example.com/start");

  EXPECT_FALSE(call("Callback", "otherButtonClicked", {}, errorPage).error);
  hv::RunLoop::current().runFor(0);
  // The other button ends the run with code 0 and no alert.
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 0", "terminate"}));
}

TEST_F(LegacyWindowTest, FailuresThatShowNoErrorPage) {
  showLegacyWindow();
  // None of the three failures may add a load. The count before them is the baseline.
  const size_t before = legacyLoadedURLs().size();
  legacyDriver().startProvisional("https://cdn.other.org/x");
  legacyDriver().fail(hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::TimedOut, "timed out"}, true);
  // A cancelled load also shows nothing.
  legacyDriver().fail(hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::Cancelled, "cancelled"}, false);
  // A load of the test site that a refusal interrupted leaves the page as it was.
  legacyDriver().startProvisional("https://exam.example.com/next");
  legacyDriver().fail(
      hv::Error{hv::kWebKitErrorDomain, hv::WebKitErrorCode::FrameLoadInterruptedByPolicyChange, "interrupted"}, true);
  EXPECT_FALSE(legacy->isDisplayingAlert());
  EXPECT_EQ(legacyLoadedURLs().size(), before);
}

// An error that names no address while the window loads its page is that load's (the error
// page, its "try again" on the page); once the page has loaded, it is not.
TEST_F(LegacyWindowTest, AnErrorWithoutAnAddressDuringTheWindowsLoadIsThatLoads) {
  showLegacyWindow();
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  ASSERT_EQ(legacyLoadedURLs().back(), "https://exam.example.com/start");
  const hv::Error timedOut{hv::kURLErrorDomain, hv::URLErrorCode::TimedOut, "timed out"};
  // An empty address while the window's own load is pending is treated as that load's failure.
  legacyDriver().startProvisional("");
  legacyDriver().fail(timedOut, true);
  ASSERT_TRUE(legacy->isDisplayingAlert());
  EXPECT_NE(legacyLoadedURLs().back().find("StandardErrorPage.html"), std::string::npos);
  // Try Again goes back through the loading page, so the home page returns only after the delay.
  legacy->alertPanelWantsToTryAgain();
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  EXPECT_EQ(legacyLoadedURLs().back(), "https://exam.example.com/start");

  // Once the page has committed, the same address-less error is not the page's, so nothing
  // changes.
  ASSERT_TRUE(legacyDriver().navigate({"https://exam.example.com/start"}));
  const size_t loads = legacyLoadedURLs().size();
  legacyDriver().startProvisional("");
  legacyDriver().fail(timedOut, true);
  EXPECT_FALSE(legacy->isDisplayingAlert());
  EXPECT_EQ(legacyLoadedURLs().size(), loads);
}

// The page's web process ends: the page loads again a few times within a short span, then
// the error page shows, whose "try again" loads the page that was shown.
TEST_F(LegacyWindowTest, AnEndedWebProcessLoadsThePageAgainThenShowsTheErrorPage) {
  showLegacyWindow();
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  ASSERT_TRUE(legacyDriver().navigate({"https://exam.example.com/start?part=2"}));
  // With reloads equal to, say, 3, the first three ends give reload counts of 1, 2 and 3. The
  // fourth leaves the count at 3 and shows the error page instead.
  const int reloads = static_cast<int>(HVMainWindowControllerBase::kProcessEndReloads);
  for (int i = 1; i <= reloads + 1; ++i) {
    legacyDriver().terminateProcess();
    hv::RunLoop::current().runFor(0);
    EXPECT_EQ(legacyDriver().reloadCount(), std::min(i, reloads));
  }
  ASSERT_TRUE(legacy->isDisplayingAlert());
  const std::string errorPage = legacyLoadedURLs().back();
  EXPECT_NE(errorPage.find("StandardErrorPage.html"), std::string::npos);
  EXPECT_EQ(documentStarts(errorPage), (std::vector<std::string>{"Callback"}));
  ASSERT_TRUE(legacyDriver().navigate({errorPage}));
  EXPECT_FALSE(call("Callback", "defaultButtonClicked", {}, errorPage).error);
  hv::RunLoop::current().runFor(0);
  clock->advance(1.0);
  hv::RunLoop::current().runFor(0);
  // Try Again reloads the page that was showing, with its "?part=2" query, not the home page.
  EXPECT_EQ(legacyLoadedURLs().back(), "https://exam.example.com/start?part=2");
}

}  // namespace
