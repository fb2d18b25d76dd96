// What the browser windows do about the process manager's findings: the page's
// ProcessAlert answers, violation pages, the ignore list, reports and exits.
#include "browser/HVViolationHandler.h"
#include "browser/HVWKViolationPage.h"
#include "browser/browser_window_fixture.h"

namespace {

using browsertest::BrowserWindowFixture;

// A process manager whose findings the test sets.
class FindingsManager : public HVStandInProcessManager {
 public:
  // Returned as the running blacklisted processes whenever the handler asks.
  std::vector<NBProcess> blacklisted;
  std::vector<NBProcess> nonPermitted;
  bool scanned = true;
  std::vector<NBProcess> activeBlacklistProcessesRunning() override { return blacklisted; }
  std::vector<NBProcess> nonPermittedAppsStillRunning() override { return nonPermitted; }
  // When false, pause notifications are not reported.
  bool processManagerHasScanned() const override { return scanned; }
};

// The page: whether it has ProcessAlert and what it answers, with the calls it got.
struct ScriptedPage : HVViolationPage {
  std::optional<bool> exists = true;
  // Answers per process name. A name absent here yields nullopt, as from a page that gives no
  // usable answer.
  std::map<std::string, std::optional<int>> answers;
  std::vector<std::string> calls;
  int securityDisabled = 0;
  std::optional<bool> processAlertCallExists() override { return exists; }
  std::optional<int> callProcessAlert(int32_t pid, const std::string& name, int32_t type) override {
    // Each call is recorded as "name/pid/type". In these tests type is 1 for blacklisted processes
    // and 2 for non-permitted applications.
    calls.push_back(name + "/" + std::to_string(pid) + "/" + std::to_string(type));
    return answers.count(name) ? answers[name] : std::nullopt;
  }
  // Counts the pages that had security turned off; each loaded violation page adds one.
  void disableSecurity() override { ++securityDisabled; }
};

struct RecordingWindow : HVViolationWindow {
  bool mainPageLoaded = true;
  bool wait = true;
  std::vector<std::string> loaded;
  std::string errorMessage;
  bool shutdown = false;
  bool hasLoadedMainPage() const override { return mainPageLoaded; }
  // Records violation pages as absolute URL strings, in load order.
  void loadViolationPage(const hv::Url& url) override { loaded.push_back(url.absoluteString()); }
  void setErrorMessage(std::string text) override { errorMessage = std::move(text); }
  void setAppShutdownRequested(bool requested) override { shutdown = requested; }
  bool waitsBeforeTerminating() const override { return wait; }
};

class ViolationTest : public BrowserWindowFixture {
 protected:
  std::shared_ptr<FindingsManager> manager = std::make_shared<FindingsManager>();
  std::shared_ptr<ScriptedPage> page = std::make_shared<ScriptedPage>();
  RecordingWindow window;
  std::unique_ptr<HVViolationHandler> handler;

  void SetUp() override {
    BrowserWindowFixture::SetUp();
    startService();
    // Reports go to the fake service's error URL, where reportLists() reads them back.
    setSettings({{"RemoteErrorURL", errorURL()}});
    handler = std::make_unique<HVViolationHandler>(window, page);
    // Tests that rebuild the handler observe with false instead.
    handler->observe(manager, true);
  }
  void TearDown() override {
    handler.reset();
    BrowserWindowFixture::TearDown();
  }
  void post(const char* name, hv::Value info = hv::Value()) {
    // Notifications are posted with the manager as sender, the object the handler observes.
    hv::NotificationCenter::defaultCenter().post(name, manager.get(), std::move(info));
  }
  static NBProcess process(std::string name, int pid, bool background = false) {
    // The name fills both name fields; background marks a background-only process.
    return NBProcess{name, name, pid, background};
  }
  std::vector<std::string> reportLists() {
    std::vector<std::string> lists;
    for (const auto& r : fake->sentErrorReports())
      lists.push_back(r.field("ProcessName").value_or("") + ":" + r.param("ErrorList").value_or("") + "/" +
                      r.param("ErrorType").value_or("") + "/" + r.param("Exited").value_or(""));
    return lists;
  }
};

TEST_F(ViolationTest, PageAnswersForABlacklistedProcess) {
  struct Case {
    std::optional<int> answer;
    bool ignored;
    std::vector<std::string> steps;
  };
  // Answers 0 and 3 ignore the name for now. -1, 7 and no answer neither ignore nor exit. 2 exits
  // with code 5 after waiting 3, and 1 shows an alert before doing the same.
  const Case cases[] = {
      {0, true, {}},
      {3, true, {}},
      {-1, false, {}},
      {7, false, {}},
      {std::nullopt, false, {}},  // garbage or no answer
      {2, false, {"code 5", "wait 3", "terminate"}},
      {1, false, {"alert Blacklisted process running", "code 5", "wait 3", "terminate"}},
  };
  for (const Case& c : cases) {
    // A fresh handler per case starts with an empty ignore set, so an earlier case's ignore does
    // not skip this one.
    handler = std::make_unique<HVViolationHandler>(window, page);
    handler->observe(manager, false);
    exitPath->steps.clear();
    manager->blacklisted = {process("vnc", 42)};
    page->answers["vnc"] = c.answer;
    post(HVProcessManagerBlacklistProcessRunningNotification);
    EXPECT_EQ(handler->temporaryIgnoreSet().count("vnc") > 0, c.ignored) << c.answer.value_or(-99);
    EXPECT_EQ(exitPath->steps, c.steps) << c.answer.value_or(-99);
    // In every case the page is asked once, with pid 42 and type 1.
    EXPECT_EQ(page->calls.back(), "vnc/42/1");
  }
  // An ignored name is skipped the next time.
  handler->addToTemporaryIgnoreSet("vnc");
  page->calls.clear();
  post(HVProcessManagerBlacklistProcessRunningNotification);
  // Once ignored, the name is not put to the page again.
  EXPECT_TRUE(page->calls.empty());
}

TEST_F(ViolationTest, NothingBeforeTheMainPageAndPagesWithoutProcessAlertIgnore) {
  window.mainPageLoaded = false;
  manager->blacklisted = {process("vnc", 42)};
  post(HVProcessManagerBlacklistProcessRunningNotification);
  // Until the main page has loaded, a finding sends no report.
  EXPECT_TRUE(fake->sentErrorReports().empty());

  window.mainPageLoaded = true;
  page->exists = false;
  post(HVProcessManagerBlacklistProcessRunningNotification);
  EXPECT_TRUE(handler->temporaryIgnoreSet().count("vnc"));
  // A page without ProcessAlert leads to the name being ignored and one report, with no exit.
  EXPECT_EQ(reportLists(), (std::vector<std::string>{"vnc:2/1/1"}));
  EXPECT_TRUE(exitPath->steps.empty());
}

TEST_F(ViolationTest, BackgroundOnlyBlacklistedProcessEndsTheLoopWithFive) {
  // With this setting, the background-only process ends the run with code 5 without asking the
  // page. Only that process is reported, and shutdown is requested.
  manager->setConfigureExitIfBlacklistNotPaused(true);
  manager->blacklisted = {process("daemon", 7, true), process("second", 8)};
  post(HVProcessManagerBlacklistProcessRunningNotification);
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 5", "wait 3", "terminate"}));
  EXPECT_TRUE(window.shutdown);
  EXPECT_EQ(reportLists(), (std::vector<std::string>{"daemon:2/1/1"}));
  EXPECT_TRUE(page->calls.empty());
}

TEST_F(ViolationTest, ViolationPagesGetTheirPlaceholders) {
  // %errortype% becomes 2 for a blacklisted process and 1 for a non-permitted app. %process% is
  // percent-encoded, so "Chess & Co" becomes Chess%20%26%20Co.
  manager->setProcessNotBlockedURLString("https://exam.example.com/v?e=%errortype%&p=%process%");
  manager->blacklisted = {process("vnc", 42)};
  page->answers["vnc"] = -1;
  post(HVProcessManagerBlacklistProcessRunningNotification);
  manager->setAppNotBlockedURLString("https://exam.example.com/a?e=%errortype%&p=%process%");
  manager->nonPermitted = {process("Chess & Co", 0)};
  post(HVProcessManagerNonWhitelistApplicationRunningNotification);
  EXPECT_EQ(window.loaded, (std::vector<std::string>{"https://exam.example.com/v?e=2&p=vnc",
                                                     "https://exam.example.com/a?e=1&p=Chess%20%26%20Co"}));
  // Security was turned off once for each of the two pages.
  EXPECT_EQ(page->securityDisabled, 2);
  // A text that makes no URL is handled as if none were configured.
  manager->setAppNotBlockedURLString("not a url %process%");
  page->exists = false;
  post(HVProcessManagerNonWhitelistApplicationRunningNotification);
  // No page loads; with ProcessAlert also absent, the name is only ignored.
  EXPECT_TRUE(handler->temporaryIgnoreSet().count("Chess & Co"));
}

TEST_F(ViolationTest, NonPermittedApplications) {
  // The exit setting wins over a violation page.
  manager->setConfigureExitIfApplicationNotPaused(true);
  manager->setAppNotBlockedURLString("https://exam.example.com/a?p=%process%");
  manager->nonPermitted = {process("Chess", 0)};
  post(HVProcessManagerNonWhitelistApplicationRunningNotification);
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 4", "wait 3", "terminate"}));
  EXPECT_TRUE(window.loaded.empty());
  EXPECT_TRUE(window.shutdown);
  // The exit path waits 3 seconds, and the message names the application.
  EXPECT_EQ(window.errorMessage, "The test will close because Chess is not permitted during the test.");

  // The page's answer 2 exits with 4, without waiting.
  handler = std::make_unique<HVViolationHandler>(window, page);
  handler->observe(manager, false);
  exitPath->steps.clear();
  manager->setConfigureExitIfApplicationNotPaused(false);
  manager->setAppNotBlockedURLString(std::nullopt);
  page->answers["Chess"] = 2;
  post(HVProcessManagerNonWhitelistApplicationRunningNotification);
  // For an application, answer 2 exits with code 4 and no wait; the page was asked with type 2.
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 4", "terminate"}));
  EXPECT_EQ(page->calls.back(), "Chess/0/2");
}

TEST_F(ViolationTest, PausedApplicationsAreReportedOnceScanned) {
  manager->scanned = false;
  post(HVProcessManagerApplicationPausedNotification, hv::Value(hv::Dictionary{{"ProcessName", "Mail"}}));
  EXPECT_TRUE(fake->sentErrorReports().empty());
  manager->scanned = true;
  post(HVProcessManagerApplicationPausedNotification, hv::Value(hv::Dictionary{{"ProcessName", "Mail"}}));
  // A non-string ProcessName sends no report, so only Mail's report arrives.
  post(HVProcessManagerApplicationPausedNotification, hv::Value(hv::Dictionary{{"ProcessName", 5}}));
  EXPECT_EQ(reportLists(), (std::vector<std::string>{"Mail:3/5/0"}));
  EXPECT_TRUE(exitPath->steps.empty());
}

TEST_F(ViolationTest, DisplaySetUpOnTheLegacyEngine) {
  for (auto [event, word] :
       {std::pair<const char*, const char*>{"Multiple", "multipled"}, {"DUPLICATE", "duplicated"}}) {
    exitPath->steps.clear();
    post(HVProcessManagerDisplayConfigNotification, hv::Value(hv::Dictionary{{"displayEvent", event}}));
    // Both event texts, in either case, give a message containing the matching word and exit with
    // code 15 without waiting.
    EXPECT_NE(window.errorMessage.find(word), std::string::npos) << event;
    EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 15", "terminate"}));
  }
}

TEST_F(ViolationTest, TheWKPageIsAskedByScriptWithBoundedWaits) {
  showWindow();
  hv::sim::WebEngineDriver d = driver();
  std::vector<std::string> scripts;
  // The fake engine answers the existence check with true and any script starting "ProcessAlert("
  // with the string "3"; other scripts get no answer.
  d.addResponder([&](const std::string& script) -> std::optional<hv::Result<hv::Value>> {
    scripts.push_back(script);
    if (script.find("checkIfProcessAlertExists") != std::string::npos) return hv::Result<hv::Value>(hv::Value(true));
    if (script.rfind("ProcessAlert(", 0) == 0) return hv::Result<hv::Value>(hv::Value("3"));
    return std::nullopt;
  });
  HVWKViolationPage wkPage(controller->webView(), [] { return nullptr; });
  EXPECT_EQ(wkPage.processAlertCallExists(), true);
  // The string answer "3" is read as the integer 3.
  EXPECT_EQ(wkPage.callProcessAlert(42, "it's \"x\"", 1), 3);
  // The name is quoted as a string literal: double quotes are escaped and the apostrophe is kept.
  EXPECT_EQ(scripts.back(), "ProcessAlert(42, \"it's \\\"x\\\"\", 1)");
  // Only integral answers count; "2x", 2.5 and an array give nothing, while -1 comes through.
  EXPECT_EQ(HVWKViolationPage::integerAnswer(hv::Value("2x")), std::nullopt);
  EXPECT_EQ(HVWKViolationPage::integerAnswer(hv::Value(2.5)), std::nullopt);
  EXPECT_EQ(HVWKViolationPage::integerAnswer(hv::Value(hv::Array{})), std::nullopt);
  EXPECT_EQ(HVWKViolationPage::integerAnswer(hv::Value(-1)), -1);
}

}  // namespace
