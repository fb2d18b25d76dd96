// The main browser window on the simulated desktop: home page, window, loading and offline
// pages, levels, and the end of a run without settings.
#include "app/HVServiceWiring.h"
#include "browser/browser_window_fixture.h"
#include "core/MLog.h"
#include "hv/clipboard.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/user_defaults.h"
#include "lockdown/DockManager.h"
#include "lockdown/LidCloseDetection.h"
#include "services/HVPageServices.h"
#include "support/later_answer.h"
#include "support/lockdown_stand_ins.h"
#include "support/page_service_stand_ins.h"

namespace {

using browsertest::BrowserWindowFixture;

// The settings, window, exit path, online flag and run loop all come from BrowserWindowFixture.
class MainWindowTest : public BrowserWindowFixture {};

TEST_F(MainWindowTest, HomePageChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> address;
    std::string homePage;
    bool hostReachable;
    std::string expected;
  };
  const std::string home = "https://exam.example.com/start";
  // Trace of the "&" case: the home page "…/start?x=1" already has a query, so
  // "&LocalServerAddress=" is appended, with "a b" encoded as "a%20b". A blank address adds
  // nothing. An -url with no value, an empty value or an unreachable host falls back to HomePage.
  const Case cases[] = {
      {"settings' home page", {}, std::nullopt, home, true, home},
      {"-url wins when valid and reachable",
       {"-url", "https://other.example.org/x"},
       "10.0.0.5",
       home,
       true,
       "https://other.example.org/x"},
      {"-url with an unreachable host", {"-url", "https://other.example.org/x"}, std::nullopt, home, false, home},
      {"-url without a value", {"-url"}, std::nullopt, home, true, home},
      {"-url with an empty value", {"-url", ""}, std::nullopt, home, true, home},
      {"address after ?", {}, "127.0.0.1:8080", home, true, home + "?LocalServerAddress=127.0.0.1:8080"},
      {"address after & when there is a query", {}, "a b", home + "?x=1", true, home + "?x=1&LocalServerAddress=a%20b"},
      {"blank address", {}, "  ", home, true, home},
  };
  for (const Case& c : cases) {
    // The arguments are rebuilt for each case, so the -url of one case never reaches the next.
    arguments = {"/Applications/Halvane.app/Contents/MacOS/Halvane"};
    arguments.insert(arguments.end(), c.args.begin(), c.args.end());
    if (c.address) {
      ASSERT_TRUE(hv::UserDefaults::standard().setObject("LocalServerAddress", hv::Value(*c.address)));
    } else {
      // The default persists between cases, so a case without an address must remove it.
      hv::UserDefaults::standard().removeObject("LocalServerAddress");
    }
    setSettings({{"HomePage", c.homePage}});
    // Each case computes its home page afresh from its own arguments and settings.
    HVBrowserWKWindowController::resetProcessState();
    int checks = 0;
    // Here the check answers at once with the case's reachability, and 0 is passed as the second
    // argument. The next test passes kHangGuardSeconds instead.
    HVBrowserWKWindowController::setLaunchURLCheck(
        [&](const std::string&, const std::function<void(bool)>& answer) {
          ++checks;
          answer(c.hostReachable);
        },
        0);
    controller = HVBrowserWKWindowController::create();
    EXPECT_EQ(controller->homePageURLString(), c.expected) << c.name;
    // The second lookup must give the same result as the first, and the count below must stay at
    // most one. The first answer is therefore reused rather than asked for again.
    EXPECT_EQ(controller->homePageURLString(), c.expected) << c.name;
    EXPECT_LE(checks, 1) << c.name << ": the reachability check runs once per run";
  }
  // A custom default URL is taken before anything else.
  controller->setCustomDefaultURL(hv::Url::parse("https://custom.example.net/go"));
  EXPECT_EQ(controller->homePageURLString(), "https://custom.example.net/go");
  // The check is put back to null and the stored address removed, so later tests start without
  // them.
  HVBrowserWKWindowController::setLaunchURLCheck(nullptr, 0);
  hv::UserDefaults::standard().removeObject("LocalServerAddress");
}

// The "-url" check answered later (its host asked off the main loop): a home page looked up
// in a handler of the loop runs the loop until the answer came, a lookup made meanwhile waits
// for that same answer, and the host is asked once.
TEST_F(MainWindowTest, LaunchURLCheckAnsweredLaterLeavesTheLoopRunning) {
  const std::string launchURL = "https://other.example.org/x";
  arguments = {"/Applications/Halvane.app/Contents/MacOS/Halvane", "-url", launchURL};
  setSettings({{"HomePage", "https://exam.example.com/start"}});
  HVBrowserWKWindowController::resetProcessState();
  int checks = 0;
  // The check stores its answer callback instead of calling it. The lookup therefore has to wait
  // until a timer calls it.
  std::function<void(bool)> pending;
  HVBrowserWKWindowController::setLaunchURLCheck(
      [&](const std::string&, std::function<void(bool)> answer) {
        ++checks;
        pending = std::move(answer);
      },
      hvtest::kHangGuardSeconds);
  controller = HVBrowserWKWindowController::create();
  std::string outer, nested;
  hvtest::runOnTheMainLoop([&] {
    // Both timers are due at once and fire while the outer lookup below runs the loop. The nested
    // lookup must wait for the same pending answer rather than start a second check, and then the
    // answer timer calls pending(true).
    auto lookup =
        hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { nested = controller->homePageURLString(); });
    auto answer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) {
      // If the check was never called, pending is empty, and the test stops here instead of
      // calling it.
      ASSERT_TRUE(pending) << "the host was not asked";
      pending(true);
    });
    outer = controller->homePageURLString();
  });
  // A single check served both the outer lookup and the nested one.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(outer, launchURL);
  EXPECT_EQ(nested, launchURL);
  // Once answered, a later lookup returns the same URL without waiting.
  EXPECT_EQ(controller->homePageURLString(), launchURL);
  HVBrowserWKWindowController::setLaunchURLCheck(nullptr, 0);
}

TEST_F(MainWindowTest, LoadingPageThenTheHomePageInALockedWindowOverItsCover) {
  online = false;  // offline the start-up message is the fixed "Loading..."
  setSettings({});
  showWindow();
  auto window = controller->window();
  ASSERT_TRUE(window && controller->coverWindow());
  // The locked window covers the whole screen frame, and its level is above its cover window's (91
  // against 81).
  EXPECT_EQ(window->frame(), screen().frame);
  EXPECT_EQ(window->level(), 91);
  EXPECT_EQ(controller->coverWindow()->level(), 81);
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(window->title(), "Halvane");

  // Each entry pairs the loaded HTML with a location. The location must point at the bundled
  // loading.html, and the "&Loading;" placeholder must have been replaced.
  auto html = driver().loadedHTML();
  ASSERT_EQ(html.size(), 1u);
  EXPECT_NE(html[0].first.find("Loading..."), std::string::npos);
  EXPECT_EQ(html[0].first.find("&Loading;"), std::string::npos);
  EXPECT_NE(html[0].second.find("Contents/Resources/html/loading.html"), std::string::npos);
  EXPECT_TRUE(controller->isDisplayingLoadingPage());
  // No URL has been requested while the loading page is shown.
  EXPECT_TRUE(loadedURLs().empty());

  // Running the loop a little over one second lets the delayed load of the home page start. The
  // main page is still not counted as loaded, because no navigation has finished.
  hv::RunLoop::current().runFor(1.1);
  EXPECT_EQ(loadedURLs(), (std::vector<std::string>{"https://exam.example.com/start"}));
  EXPECT_FALSE(controller->isDisplayingLoadingPage());
  EXPECT_FALSE(controller->hasLoadedMainPage());
}

TEST_F(MainWindowTest, StoredOfflinePageIsShownAtOnce) {
  online = false;
  setSettings({});
  // A stored offline page is loaded straight away and counts as the main page. No URL is requested
  // even after two seconds.
  showWindow(std::string("<p>stored</p>"));
  auto html = driver().loadedHTML();
  ASSERT_EQ(html.size(), 1u);
  EXPECT_EQ(html[0].first, "<p>stored</p>");
  EXPECT_TRUE(controller->hasLoadedMainPage());
  hv::RunLoop::current().runFor(2.0);
  EXPECT_TRUE(loadedURLs().empty());
}

TEST_F(MainWindowTest, WindowLevelRule) {
  struct Case {
    bool allowSwitching;
    hv::Value accessibilityProcesses;
    int level;
    int coverLevel;
  };
  // When switching is allowed, the window is at level 0 and its cover at -10. When it is not, they
  // are at 91 and 81. A listed accessibility process that is running gives 0 and -10 whatever the
  // switching setting is.
  const Case cases[] = {
      {true, hv::Value(), 0, -10},
      {false, hv::Value(), 91, 81},
      {false, hv::Value(hv::Array{hv::Value("VoiceOver")}), 0, -10},
      {true, hv::Value(hv::Array{hv::Value("VoiceOver")}), 0, -10},
  };
  // Every case sees VoiceOver running, so only the AccessibilityProcesses setting decides whether
  // it counts.
  HVSettings::host().runningProcesses = [] { return std::vector<HVRunningProcess>{HVRunningProcess{1, "VoiceOver"}}; };
  for (const Case& c : cases) {
    setSettings({{"AllowUsersToSwitchBetweenWhitelistApps", c.allowSwitching},
                 {"AccessibilityProcesses", c.accessibilityProcesses}});
    showWindow();
    EXPECT_EQ(controller->window()->level(), c.level) << c.allowSwitching;
    EXPECT_EQ(controller->coverWindow()->level(), c.coverLevel) << c.allowSwitching;
    // A settings reload applies the same rule.
    controller->reconfigureWKWebView();
    EXPECT_EQ(controller->window()->level(), c.level);
    // The controller is released so that the next case's showWindow builds a new one.
    controller.reset();
  }
}

TEST_F(MainWindowTest, OnlineWithoutSettingsEndsTheRunWithCodeOne) {
  // An explicit null HomePage while online counts as having no settings. Creating the controller
  // alone ends the run with code 1, a wait of 3, then terminate.
  setSettings({{"HomePage", hv::Value()}});
  controller = HVBrowserWKWindowController::create();
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 1", "wait 3", "terminate"}));
  EXPECT_TRUE(controller->appShutdownRequested());
}

TEST_F(MainWindowTest, UserAgentAndUserScripts) {
  setSettings({{"UserAgentAppName", "Halvane/%VERSION%"}, {"InternalClipboard", true}});
  HVSettings::settings().setSafariVersion("17.1");
  HVSettings::settings().setWebKitVersion("605.1.15");
  showWindow();
  const std::string& agent = controller->webView()->configuration().applicationNameForUserAgent;
  // rfind from position 0 tests a prefix. The agent must start with the Safari and WebKit
  // versions, followed by the app name with %VERSION% replaced.
  EXPECT_EQ(agent.rfind("Version/17.1 Safari/605.1.15 Halvane/3.1.0/WKWebView", 0), 0u) << agent;
  std::vector<std::string> sources;
  for (const auto& s : controller->webView()->configuration().userContentController->userScripts())
    sources.push_back(s.source);
  // There are five scripts in a fixed order. The second defines initializeClipboard, the third
  // sets the flags, the fourth calls it with an empty string, and the last blocks the context
  // menu.
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_NE(sources[1].find("initializeClipboard"), std::string::npos);
  EXPECT_EQ(sources[2], "window.__hvClipboardEnabled = true; window.__hvDelayedSecurityMode = false;");
  EXPECT_EQ(sources[3], "initializeClipboard('');");
  EXPECT_EQ(sources.back(), "document.addEventListener('contextmenu', event => event.preventDefault());");
  EXPECT_FALSE(controller->webView()->allowsContextMenu());
}

TEST_F(MainWindowTest, TabEntryPointsLogTheirLines) {
  showWindow();
  const std::string log = hv::Paths::join(hv::Paths::home(), "tabs.log");
  // The log starts empty, so the text read back holds only the lines logged by this test.
  ASSERT_TRUE(hv::files::writeFile(log, "", {.mode = 0644, .atomic = false, .createParents = true}).ok());
  MLog::setLogFilePath(log);
  controller->startTabUI(hv::Dictionary{});
  (void)controller->addTab(hv::Dictionary{}, nullptr);
  controller->closeTab("1");
  (void)controller->getTabs();
  controller->endTabUI();
  // Logging to the file is switched off before the file is read.
  MLog::setLogFilePath(std::nullopt);
  hv::Result<std::string> read = hv::files::readText(log);
  // An unreadable log is treated as empty, so every check below fails and prints the text.
  const std::string text = read.ok() ? *read : std::string();
  for (const char* line :
       {"start Tab UI in tab HV Browser Window WK Controller called", "Add Tab in HV Browser Window Controller called",
        "Close Tab in HV Browser Window WK Controller called", "GetTabs in HV Browser Window Controller WK called",
        "End Tab UI in tab HV Browser Window WK Controller called"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(MainWindowTest, DelayedSecurityStartsThePageWithTheDesktopsClipboard) {
  setSettings({{"InternalClipboard", true}, {"DelayedOptions", true}});
  // The second pass, with an empty clipboard, checks that nothing is passed to the page.
  for (const char* held : {"copied before the test", ""}) {
    SCOPED_TRACE(held);
    // The recorder is shared across the process, so it is cleared on each pass to count only this
    // window's calls.
    HVPageServiceRecorder::shared().clear();
    hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, held);
    showWindow();
    auto calls = HVPageServiceRecorder::shared().callsOf("setClipboard");
    if (*held) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], hv::Array{hv::Value(held)});
    } else {
      EXPECT_TRUE(calls.empty());
    }
    controller.reset();
  }
  // The desktop clipboard is emptied for later tests.
  hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, "");
}

TEST_F(MainWindowTest, HiddenPageOncePerProcess) {
  showWindow();
  controller->startHiddenURL("https://exam.example.com/hidden");
  auto hidden = controller->hiddenWebView();
  ASSERT_TRUE(hidden);
  // Starting a hidden page again with another URL is ignored. The same view is kept, and only the
  // first URL was requested.
  controller->startHiddenURL("https://exam.example.com/other");
  EXPECT_EQ(controller->hiddenWebView(), hidden);
  // A driver over the hidden view's engine shows its requests and lets the test drive its
  // navigations.
  hv::sim::WebEngineDriver d(hidden->engine());
  ASSERT_EQ(d.loadedRequests().size(), 1u);
  EXPECT_EQ(d.loadedRequests()[0].url, "https://exam.example.com/hidden");
  // Its navigations pass the same policy.
  EXPECT_FALSE(d.navigate({"https://elsewhere.org/"}));
}

TEST_F(MainWindowTest, MainPageIsRecognisedWithATrailingSlash) {
  setSettings({{"AlternateHomePage", "https://alt.example.com/a"}});
  showWindow();
  driver().navigate({"https://exam.example.com/other"});
  EXPECT_FALSE(controller->hasLoadedMainPage());
  // The home page with a trailing slash is recognised as the main page. Another path on the same
  // host was not.
  driver().navigate({"https://exam.example.com/start/"});
  EXPECT_TRUE(controller->hasLoadedMainPage());
}

TEST_F(MainWindowTest, TheLidWatcherBlanksTheMainWindowsPage) {
  // Installing the watchers registers a blanker that the test can call directly.
  HVInstallLockdownWatchers();
  LidCloseDetection::MainPageBlanker blank = LidCloseDetection::mainPageBlanker();
  ASSERT_TRUE(blank);
  // With no browser window, the blanker does nothing and returns false.
  EXPECT_FALSE(blank());  // no browser window yet
  showWindow();
  // With a window, the blanker loads about:blank in the main view and returns true.
  EXPECT_TRUE(blank());
  EXPECT_EQ(loadedURLs().back(), "about:blank");
  // The blanker is cleared, and the lockdown watchers and page event sources used by the other
  // tests are installed again.
  LidCloseDetection::setMainPageBlanker(nullptr);
  HVInstallLockdownStandIns();
  HVPageEventSources::setShared(std::make_shared<HVStandInEventSources>());
}

}  // namespace
