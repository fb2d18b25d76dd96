// The tab layout on the simulated engine: the main page starts it and adds tabs through its
// prompt commands; the tests drive the tab pages' navigations, the keys and the tab bar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/HVTabViewController.h"
#include "browser/browser_window_fixture.h"
#include "hv/notification_center.h"
#include "hv/user_defaults.h"

namespace {

using browsertest::BrowserWindowFixture;

// The frame every main-page prompt claims to come from: a main frame on the start page. command()
// passes it with each prompt.
const hv::FrameInfo kMainFrame{true, "https://exam.example.com/start", ""};

// Each test starts with a shown window from SetUp. The events and payloads vectors grow in step,
// one entry per tab event the main page receives, until clearEvents() empties both.
class TabControllerTest : public BrowserWindowFixture {
 protected:
  // Each event as "Name ident-or-destination".
  std::vector<std::string> events;
  // Parsed payloads at the same index as events, so tests can read fields such as "action" that
  // the event text leaves out.
  std::vector<hv::Dictionary> payloads;

  void SetUp() override {
    BrowserWindowFixture::SetUp();
    // The window gets only the tab whitelist. A test that needs other settings calls openWindow
    // itself with them.
    openWindow({});
  }

  // The main window with the test's settings (tabs on "*.allowed.test"), its page listening.
  void openWindow(hv::Dictionary settings) {
    // The whitelist is set after the caller's dictionary is taken, so it overrides any value the
    // caller gave for that key. Hosts outside *.allowed.test, such as docs.elsewhere.test, then
    // fail the window's own filter.
    settings.set("DomainsToWhitelist", hv::Value(hv::Array{hv::Value("*.allowed.test")}));
    setSettings(settings);
    showWindow();
    // Listeners go on the page object the controller holds once the home page has finished.
    finishHomePage();
    auto page = controller->jsController();
    // Registers one listener for each kind from 0 up to, but not including, Count, so every
    // HVTabEvent kind is recorded.
    for (int e = 0; e < static_cast<int>(HVTabEvent::Count); ++e) {
      const auto kind = static_cast<HVTabEvent>(e);
      page->tabs().addTabEventListener(HVTabEventName(kind), [this, kind](const hv::Value& json) {
        // The callback gets its payload as JSON text (tab_interface_test checks this), so it is
        // parsed back into a dictionary first.
        hv::Dictionary payload = *hv::Value::fromJSON(*json.asString())->asDictionary();
        events.push_back(std::string(HVTabEventName(kind)) + " " +
                         (payload.contains("ident") ? payload.get("ident").description()
                                                    : payload.get("destinationUrl").description()));
        payloads.push_back(payload);
      });
    }
  }

  // A prompt command of the main page; its answer text.
  std::string command(const std::string& name, const std::string& argument = "") {
    // The "external:" prefix marks a main-page command. The answer is an optional holding an
    // optional text.
    auto answer = driver().prompt("external:" + name, argument, kMainFrame);
    // A missing answer fails the test for that command, but an empty string is still returned so
    // the test can go on.
    EXPECT_TRUE(answer && *answer) << name;
    return answer && *answer ? **answer : std::string();
  }
  // extra is spliced in before the closing brace, so it must begin with a comma, e.g. R"(,
  // "tabLimit": 3)". The fixed sizes give the 40 % pane the tests measure.
  void start(const std::string& extra = "") {
    // ASSERT inside a void helper returns only from this helper on failure; the calling test keeps
    // running.
    ASSERT_EQ(command("startTabUI", R"({"sizePercentage": 40, "minDriverSizePercentage": 20)" + extra + "}"),
              "Success$$Tab UI started successfully");
  }
  // Unchecked dereference; the tab view controller is expected to exist once the window is shown.
  HVTabViewController& tabs() { return *controller->tabViewController(); }

  // Adds a tab whose first navigation the engine runs at once; answers the page's text.
  std::string add(const std::string& request, const std::string& title = "Doc") {
    // The task is posted because the tab's engine exists only after addTab creates it. The task
    // takes the newest engine and, if it has recorded a request, finishes the last one as an Other
    // navigation with the given title.
    hv::RunLoop::main().post([title] {
      hv::sim::WebEngineDriver tab(*hv::sim::WebEngineDriver::newestEngine());
      // A refused add records no request, so nothing is navigated.
      if (!tab.loadedRequests().empty())
        tab.navigate({tab.loadedRequests().back().url, hv::NavigationType::Other, {}, true, title});
    });
    return command("addTab", request);
  }
  // A resolved answer is "PromiseResolve$$" followed by JSON. rfind(prefix, 0) == 0 is a
  // starts-with test.
  static hv::Dictionary record(const std::string& answer) {
    const std::string prefix = "PromiseResolve$$";
    EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer;
    return *hv::Value::fromJSON(answer.substr(prefix.size()))->asDictionary();
  }
  // Wraps the engine of the tab at index, in tab order.
  hv::sim::WebEngineDriver tabDriver(size_t index) {
    return hv::sim::WebEngineDriver(tabs().webViewAt(index)->engine());
  }
  void clearEvents() {
    events.clear();
    payloads.clear();
  }
};

TEST_F(TabControllerTest, APageStartsTheLayoutAddsATabAndListsIt) {
  // With a limit of 3 there is room for the tab added below. With no tabs yet, the pane starts
  // collapsed.
  start(R"(, "tabLimit": 3)");
  const auto mainView = controller->webView();
  // Once started, the main web view sits inside the split's driver view.
  EXPECT_EQ(mainView->superview(), tabs().driverView().get());
  EXPECT_TRUE(tabs().split().tabPaneCollapsed());

  const hv::Dictionary tab =
      record(add(R"({"startUrl": "https://docs.allowed.test/a b", "displayedNavigation": ["BACK"]})", "Reading"));
  const std::string ident = *tab.get("ident").asString();
  // 36 characters is the length of a UUID's text form.
  EXPECT_EQ(ident.size(), 36u);
  // The space in "a b" is gone from the recorded URL.
  EXPECT_EQ(tab.get("startUrl"), hv::Value("https://docs.allowed.test/ab"));
  // The order in which an add reports itself: created, focused, navigating, then loaded.
  EXPECT_EQ(events, (std::vector<std::string>{"TabCreated " + ident, "TabFocus " + ident, "TabNavigation " + ident,
                                              "TabUrlLoaded " + ident}));
  // The document's title stands in for the page's missing one; the record has the loaded URL.
  const hv::Value listed = hv::Value::fromJSON(command("getTabs").substr(16)).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], hv::Value("Reading"));
  EXPECT_EQ(listed[0]["currentUrl"], hv::Value("https://docs.allowed.test/ab"));

  // The pane takes 40 % on the right; only the back button shows.
  const hv::Rect pane = tabs().tabPane()->frame();
  // The window is 1440 wide. With the pane on the right at 40 %, its width is 576 minus the
  // divider thickness, and it begins at 864 plus that thickness.
  EXPECT_DOUBLE_EQ(pane.width, 1440 * 0.4 - HVTabSplit::kDividerThickness);
  EXPECT_DOUBLE_EQ(pane.x, 1440 * 0.6 + HVTabSplit::kDividerThickness);
  EXPECT_FALSE(tabs().navigationButton(0, "back")->isHidden());
  EXPECT_TRUE(tabs().navigationButton(0, "refresh")->isHidden());
  // Navigation buttons are identified as "btnb_" followed by the tab's ident.
  EXPECT_EQ(tabs().navigationButton(0, "back")->identifier(), "btnb_" + ident);

  // The resize report follows the layout after a tenth of a second.
  clearEvents();
  // Advancing the fake clock alone delivers nothing; runFor(0) then runs the report that has come
  // due.
  clock->advance(HVTabViewController::kResizeReportDelay);
  hv::RunLoop::main().runFor(0);
  EXPECT_EQ(events, std::vector<std::string>{"TabResized " + ident});

  EXPECT_EQ(command("endTabUI"), "PromiseResolve$$Tab Ended");
  // Ending the layout puts the main web view back into the window's content view.
  EXPECT_EQ(mainView->superview(), controller->window()->contentView().get());
  EXPECT_FALSE(tabs().isStarted());
}

TEST_F(TabControllerTest, TheTabLimitRefusesOrReplacesButANamedTabIsReused) {
  struct Case {
    const char* options;
    const char* secondAnswer;
    const char* action;
  };
  // A missing, zero or null tabLimit all refuse the second tab here, acting as a limit of one.
  // "replace" also keeps the count at one but reuses the open tab.
  for (const Case& c : {Case{"", "PromiseReject$$Max Tab Limit Reached", "error"},
                        Case{R"(, "tabLimit": 0)", "PromiseReject$$Max Tab Limit Reached", "error"},
                        Case{R"(, "tabLimit": null)", "PromiseReject$$Max Tab Limit Reached", "error"},
                        Case{R"(, "tabLimitBehavior": "replace")", nullptr, "replace"}}) {
    SCOPED_TRACE(c.options);
    // Every iteration ends with endTabUI, so the next start is not refused as already called.
    start(c.options);
    const hv::Dictionary first = record(add(R"({"startUrl": "https://a.allowed.test/1", "name": "docs"})"));
    clearEvents();
    // Calls addTab directly rather than add(), so no navigation is replayed for the second URL.
    const std::string second = command("addTab", R"({"startUrl": "https://a.allowed.test/2", "title": "Two"})");
    ASSERT_FALSE(events.empty());
    // Whichever behaviour applies, the limit event comes first, keyed by the refused destination,
    // with the chosen action in its payload.
    EXPECT_EQ(events[0], "TabMaxLimitReached https://a.allowed.test/2");
    EXPECT_EQ(payloads[0].get("action"), hv::Value(c.action));
    EXPECT_EQ(tabs().tabCount(), 1u);
    if (c.secondAnswer) {
      EXPECT_EQ(second, c.secondAnswer);
      // The refused URL was never loaded; only the first request exists.
      EXPECT_EQ(tabDriver(0).loadedRequests().size(), 1u);
    } else {
      // Replacing keeps the existing tab's ident and loads the new URL and title into it.
      const hv::Dictionary replaced = record(second);
      EXPECT_EQ(replaced.get("ident"), first.get("ident"));
      EXPECT_EQ(replaced.get("title"), hv::Value("Two"));
      EXPECT_EQ(tabDriver(0).loadedRequests().back().url, "https://a.allowed.test/2");
    }
    // The named tab reloads even at the limit.
    clearEvents();
    // The name "docs" matches the first tab, so that tab is reused instead of counting against the
    // limit.
    const hv::Dictionary reused =
        record(command("addTab", R"({"startUrl": "https://a.allowed.test/3", "name": "docs"})"));
    EXPECT_EQ(reused.get("ident"), first.get("ident"));
    EXPECT_EQ(tabDriver(0).loadedRequests().back().url, "https://a.allowed.test/3");
    // Other events may follow a reuse, but none of them may be a limit event first.
    EXPECT_TRUE(events.empty() || events[0].rfind("TabMaxLimitReached", 0) != 0);
    (void)command("endTabUI");
  }
}

TEST_F(TabControllerTest, TheTabListsAndTheWindowFilterDecideAddsAndNavigations) {
  start(R"(, "tabLimit": 5, "allowedUrls": ["https://docs.allowed.test/*", "help.allowed.test/*"],
           "disAllowedUrls": ["docs.allowed.test/secret*", "*page=answers"])");
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"https://docs.allowed.test/read", true}, Case{"http://help.allowed.test/x", true},
                        Case{"https://other.allowed.test/x", false},              // not on the allowed list
                        Case{"https://docs.allowed.test/secret/1", false},        // on the disallowed list
                        Case{"https://docs.allowed.test/q?page=answers", false},  // query joins the path
                        Case{"https://docs.elsewhere.test/read", false},          // the window's filter
                        Case{"not a url", false}, Case{"://", false}}) {
    // The URL is spliced into the JSON as is; none of the cases holds a quote.
    const std::string answer = add(std::string(R"({"startUrl": ")") + c.url + "\"}");
    // Every refusal, whether from the tab lists, the window's filter or an unparsable URL, gives
    // the same answer text.
    EXPECT_EQ(answer == "PromiseReject$$Disallowed URL Triggered", !c.allowed) << c.url << " " << answer;
  }
  // Only the two allowed URLs became tabs, in order: docs first, help second.
  ASSERT_EQ(tabs().tabCount(), 2u);

  // A tab's own navigation passes the same filter; a refused one is reported to the page.
  clearEvents();
  hv::sim::WebEngineDriver tab = tabDriver(0);
  // navigate() returns false when the tab refuses it; the block is reported with the docs tab's
  // ident.
  EXPECT_FALSE(tab.navigate({"https://docs.allowed.test/secret/2"}));
  EXPECT_EQ(events, std::vector<std::string>{"TabNavigationBlocked " + tabs().identAt(0)});
  // window.open loads in the same tab and opens nothing.
  hv::NavigationAction open;
  open.request = hv::URLRequest("https://docs.allowed.test/opened");
  // No new window comes back; the request loads in the tab that asked.
  EXPECT_EQ(tab.openWindow(open), nullptr);
  EXPECT_EQ(tab.loadedRequests().back().url, "https://docs.allowed.test/opened");
}

TEST_F(TabControllerTest, AListWhoseFirstEntryIsEmptyIsOff) {
  // Options and filter are used directly, without a window.
  HVTabOptions options;
  options.apply(
      *hv::Value::fromJSON(R"({"allowedUrls": ["", "nothing"], "disAllowedUrls": ["https://x.allowed.test"]})")
           ->asDictionary());
  // The disallowed entry is stored without its scheme. The allowed list, whose first entry is
  // empty, turns the allowed check off, so y.allowed.test passes although it is not on that list.
  EXPECT_EQ(options.disallowedUrls, std::vector<std::string>{"x.allowed.test"});
  HVDomainManager all;
  // "*" lets every host past the window's filter, so only the tab lists decide.
  all.setDomainsToWhitelist({"*"});
  EXPECT_EQ(HVTabFilter(all, options, hv::URLRequest("https://y.allowed.test/")), HVTabFilterVerdict::Allowed);
  EXPECT_EQ(HVTabFilter(all, options, hv::URLRequest("https://x.allowed.test")), HVTabFilterVerdict::OnDisallowedList);
}

TEST_F(TabControllerTest, KeysSelectAndCloseTabs) {
  start(R"(, "tabLimit": 8)");
  // Each add focuses the new tab, so after four adds focus is on index 3.
  for (int i = 0; i < 4; ++i) add(R"({"startUrl": "https://a.allowed.test/)" + std::to_string(i) + "\"}");
  ASSERT_EQ(tabs().focusedIndex(), 3u);
  auto post = [](const char* name) { hv::NotificationCenter::defaultCenter().post(name); };

  clearEvents();
  // "Next" from the last tab wraps around to index 0, blurring the old tab before focusing the new
  // one.
  post("HVNextTabNotification");  // from the last to the first
  EXPECT_EQ(tabs().focusedIndex(), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"TabBlur " + tabs().identAt(3), "TabFocus " + tabs().identAt(0)}));
  // "Previous" from index 0 wraps around to the last tab.
  post("HVPreviousTabNotification");
  EXPECT_EQ(tabs().focusedIndex(), 3u);
  post("HVFocusFifthTabNotification");  // four tabs: nothing
  EXPECT_EQ(tabs().focusedIndex(), 3u);
  // "Second" maps to index 1, because indexes count from zero.
  post("HVFocusSecondTabNotification");
  EXPECT_EQ(tabs().focusedIndex(), 1u);

  // Web view keys act on the focused tab when it holds the key window's focus.
  post("HVRefreshWebViewNotification");
  // Only the focused tab, index 1, reloads.
  EXPECT_EQ(tabDriver(1).reloadCount(), 1);
  post("HVZoomIn");
  // One zoom-in step leaves a magnification of 1.25.
  EXPECT_DOUBLE_EQ(tabs().webViewAt(1)->magnification(), 1.25);

  const std::string closed = tabs().identAt(1);
  clearEvents();
  post("HVCloseTabNotification");
  EXPECT_EQ(tabs().tabCount(), 3u);
  EXPECT_EQ(events.at(0), "TabClosed " + closed);
  // After the focused tab closes, focus stays at index 1, which now holds the tab that was third.
  EXPECT_EQ(tabs().focusedIndex(), 1u);

  // After the end the keys do nothing.
  (void)command("endTabUI");
  post("HVFocusFirstTabNotification");
  // endTabUI removed every tab, and the key afterwards adds or focuses nothing.
  EXPECT_EQ(tabs().tabCount(), 0u);
}

TEST_F(TabControllerTest, ClosingTwiceClosesOnceAndTheLastTabCollapsesThePane) {
  // With the pane on the left, its width is the full 40 % share (576); the divider thickness is
  // not taken off it, unlike on the right.
  start(R"(, "tabLimit": 2, "hideTabBarForSingleTab": true, "tabPanePosition": "left")");
  const std::string first =
      *record(add(R"({"startUrl": "https://a.allowed.test/1", "showCloseButton": true})")).get("ident").asString();
  EXPECT_TRUE(tabs().tabBarHidden());
  EXPECT_DOUBLE_EQ(tabs().tabPane()->frame().width, 1440 * 0.4);
  add(R"({"startUrl": "https://a.allowed.test/2"})");
  EXPECT_FALSE(tabs().tabBarHidden());
  // showCloseButton applies per tab: the first tab has a close button and the second has none.
  ASSERT_NE(tabs().closeButtonAt(0), nullptr);
  EXPECT_EQ(tabs().closeButtonAt(1), nullptr);

  clearEvents();
  EXPECT_EQ(command("closeTab", first), "PromiseResolve$$Tab Closed");
  EXPECT_EQ(command("closeTab", first), "PromiseResolve$$Tab Closed");
  // Both close calls resolve, but only one TabClosed event is sent.
  EXPECT_EQ(std::count(events.begin(), events.end(), "TabClosed " + first), 1);
  // Back to a single tab, so the bar hides again.
  EXPECT_TRUE(tabs().tabBarHidden());

  // The tab bar's close button closes the last one; the pane collapses to the left edge.
  tabs().tabButtonAt(0)->performClick();
  add(R"({"startUrl": "https://a.allowed.test/3", "showCloseButton": true})");
  // Holding the shared_ptr keeps the button alive after its tab is removed, so the second click
  // lands on a detached button.
  const std::shared_ptr<hv::Button> close = tabs().closeButtonAt(1);
  close->performClick();
  close->performClick();  // a button already gone closes nothing more
  EXPECT_EQ(tabs().tabCount(), 1u);
  tabs().closeTabFromBar(0);
  EXPECT_EQ(tabs().tabCount(), 0u);
  EXPECT_TRUE(tabs().split().tabPaneCollapsed());
  // For a left pane the collapsed divider sits at 0, matching HVCollapsedTabDivider(Left, ...).
  EXPECT_EQ(tabs().split().divider, 0);
  // With no tabs left, the list is empty.
  EXPECT_EQ(command("getTabs"), "PromiseResolve$$[]");
}

TEST_F(TabControllerTest, TabsRefuseUntrustedCertificatesAndDoNotTakeTheMainViewsDelegate) {
  start();
  add(R"({"startUrl": "https://a.allowed.test/1"})");
  hv::sim::WebEngineDriver tab = tabDriver(0);
  hv::AuthenticationChallenge challenge;
  challenge.serverTrust.host = "a.allowed.test";
  // A server trust that is not marked trusted is cancelled; once marked trusted, the credential is
  // used.
  EXPECT_EQ(tab.challenge(challenge), hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  challenge.serverTrust.trusted = true;
  EXPECT_EQ(tab.challenge(challenge), hv::AuthChallengeDisposition::UseCredential);
  // A tab page's alert stands above the full-screen window.
  EXPECT_TRUE(tab.alert("Read carefully"));
  ASSERT_FALSE(hv::SimDesktop::shared().shownAlerts().empty());
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().back().informativeText, "Read carefully");
  // The alert's window level is the full-screen level raised by the controller's fixed offset.
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().back().windowLevel,
            controller->fullScreenWindowLevel() + HVTabViewController::kAlertLevelAboveWindow);
  // The main page's navigations still go to the main window's decision.
  EXPECT_FALSE(driver().navigate({"https://docs.elsewhere.test/"}));
  EXPECT_TRUE(driver().navigate({"https://exam.example.com/next"}));
  EXPECT_FALSE(std::dynamic_pointer_cast<HVTabViewController>(controller->webView()->navigationDelegate()));
}

TEST_F(TabControllerTest, TabNavigationsCheckTheConfiguredKeys) {
  // Opens the window again, this time with certificate checking on and one pinned key for
  // pinned.allowed.test.
  openWindow(
      {{"DomainCertificateCheckEnabled", true},
       {"MultiplePublicKeys", hv::Dictionary{{"pinned.allowed.test", hv::Value(hv::Array{hv::Value("00AA")})}}}});
  // The server shows no readable key: it cannot match the pin.
  HVCertificatePinning::setProbe([](const std::string& host, int, double) {
    hv::ServerTrust trust;
    trust.host = host;
    return hv::Result<hv::ServerTrust>(trust);
  });
  start(R"(, "tabLimit": 2)");
  clearEvents();
  const std::string ident = *record(add(R"({"startUrl": "https://pinned.allowed.test/doc"})")).get("ident").asString();
  // The pinned host blocks the first navigation: there is no TabNavigation or TabUrlLoaded, only a
  // block. The tab itself is still created and stays open.
  EXPECT_EQ(events,
            (std::vector<std::string>{"TabCreated " + ident, "TabFocus " + ident, "TabNavigationBlocked " + ident}));
  // A host without a pin navigates freely in the same tab.
  EXPECT_TRUE(tabDriver(0).navigate({"https://free.allowed.test/doc"}));

  // Tab pages reach the main page object through the tab window's prompt commands.
  auto answer = tabDriver(0).prompt("external:getTabs", "", {true, "https://free.allowed.test/doc", ""});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->rfind("PromiseResolve$$[", 0), 0u);
  EXPECT_EQ(hv::UserDefaults::standard().stringForKey("Style"), "Card");
}

TEST(TabLayoutTest, DividersForTheFirstTabAndTheDragLimits) {
  const hv::Rect frame{0, 0, 1000, 800};
  struct Case {
    HVTabPanePosition position;
    int percent;
    double divider;
    double collapsed;
  };
  // On a 1000×800 frame, Left 30 % puts the divider at 300 and Right 30 % at 1000−300=700. Top 25
  // % of 800 gives 200, and Bottom gives 800−200=600. Collapsed dividers sit at 0 for Left and Top
  // and at the far edge for Right and Bottom. Right at 0 % equals collapsed.
  for (const Case& c : {Case{HVTabPanePosition::Left, 30, 300, 0}, Case{HVTabPanePosition::Right, 30, 700, 1000},
                        Case{HVTabPanePosition::Top, 25, 200, 0}, Case{HVTabPanePosition::Bottom, 25, 600, 800},
                        Case{HVTabPanePosition::Right, 0, 1000, 1000}}) {
    EXPECT_DOUBLE_EQ(HVFirstTabDivider(c.position, c.percent, frame), c.divider);
    EXPECT_DOUBLE_EQ(HVCollapsedTabDivider(c.position, frame), c.collapsed);
  }
  // Stacked with the pane on top: the pane's frame is the top share of the split.
  HVTabSplit split{HVTabPanePosition::Top, frame};
  split.setDivider(200);
  // y grows upward, so the top pane of height 200 starts at 600. The driver takes the remaining
  // 600 less one.
  EXPECT_EQ(split.tabPaneFrame(), (hv::Rect{0, 600, 1000, 200}));
  EXPECT_EQ(split.driverFrame(), (hv::Rect{0, 0, 1000, 599}));
  split.setDivider(5000);  // kept inside
  // A divider past the frame is clamped to its 800 height.
  EXPECT_DOUBLE_EQ(split.divider, 800);

  const HVTabDividerLimits right{HVTabPanePosition::Right, 30, frame};
  // With a 30 % minimum driver on a right pane, 100 is raised to 300 while 900 stays as it is.
  EXPECT_DOUBLE_EQ(right.constrain(100, true), 300);
  EXPECT_DOUBLE_EQ(right.constrain(900, true), 900);
  const HVTabDividerLimits top{HVTabPanePosition::Top, 30, frame};
  // For a top pane on the 800 height, 30 % is 240, so 700 is lowered to 800−240=560.
  EXPECT_DOUBLE_EQ(top.constrain(700, false), 560);
  // Default limits leave 0 at 0.
  EXPECT_DOUBLE_EQ(HVTabDividerLimits{}.constrain(0, true), 0);
}

TEST(TabOptionsTest, ColoursAndSchemes) {
  // A leading '#' or "0x" is optional. The blue byte 0x80 is 128, giving 128/255.
  EXPECT_EQ(HVTabOptions::colorFromText("#CDCDCD"), HVTabOptions::colorFromText("CDCDCD"));
  EXPECT_DOUBLE_EQ(HVTabOptions::colorFromText("0xff0080")->blue, 128 / 255.0);
  // Three-digit and non-hex texts give no colour.
  EXPECT_FALSE(HVTabOptions::colorFromText("#FFF"));
  EXPECT_FALSE(HVTabOptions::colorFromText("zzzzzz"));
  HVTabOptions options;
  const hv::Color grey = options.backgroundColor;
  options.apply({{"colorScheme", hv::Dictionary{{"backgroundColor", ""}, {"tabTextColor", "#FF0000"}}}});
  // An empty colour text keeps the default; "#FF0000" gives pure red.
  EXPECT_EQ(options.backgroundColor, grey);
  EXPECT_EQ(options.tabTextColor, hv::Color::rgba(1, 0, 0));
  EXPECT_EQ(HVTabOptions::withoutScheme("https://docs.test/*"), "docs.test/*");
  // The scheme is removed when present, and a text without one is returned unchanged.
  EXPECT_EQ(HVTabOptions::withoutScheme("docs.test/*"), "docs.test/*");
}

}  // namespace
