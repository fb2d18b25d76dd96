// The page's lockdown and logging controls, with a stand-in process manager on the
// simulated desktop, and the process list the page reads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/HVExitPath.h"
#include "core/HVLoggingManager.h"
#include "core/MLog.h"
#include "core/settings_fixture.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/strings.h"
#include "hv/utf8.h"
#include "lockdown/NBProcessInfo.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVLockdownControls.h"
#include "services/HVPageWindow.h"
#include "support/lockdown_doubles.h"
#include "support/wait_bounds.h"

namespace {

// Records each exit step in order instead of acting, and answers every alert with its first
// button.
struct RecordingExitPath : HVExitPath {
  std::vector<std::string> steps;
  void setExitCodeAndNotify(int32_t code) override { steps.push_back("code " + std::to_string(code)); }
  long runAlert(hv::Alert&) override { return hv::kAlertFirstButtonReturn; }
  void wait(double seconds) override { steps.push_back("wait " + std::to_string(static_cast<int>(seconds))); }
  void terminate() override { steps.push_back("terminate"); }
};

// Records the whitelists and hidden addresses it is given and counts closes; the other window
// calls do nothing.
struct RecordingWindow : HVPageWindow {
  std::vector<std::vector<std::string>> whitelists;
  int closes = 0;
  std::vector<std::string> hiddenURLs;
  void loadDefaultURL() override {}
  void startHiddenURL(const std::string& address) override { hiddenURLs.push_back(address); }
  void loadAlternateURL() override {}
  void hideBrowserWindow() override {}
  void showBrowserWindow() override {}
  void closeAllSecondaryBrowserWindows() override { ++closes; }
  void setDomainsToWhitelist(const std::vector<std::string>& names) override { whitelists.push_back(names); }
};

// A process list the test writes.
struct FixedProcessInfo : NBProcessInfo {
  std::vector<NBProcess> processes;
  std::atomic<int> reads{0};  // the accessibility handling reads the list on a worker thread
  // Each read is counted, so a test can tell whether the process list was looked at.
  std::vector<NBProcess> allProcesses() override {
    ++reads;
    return processes;
  }
};

class LockdownControlsTest : public settingstest::SettingsFixture {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  std::shared_ptr<HVStandInProcessManager> manager = std::make_shared<HVStandInProcessManager>();
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  std::shared_ptr<RecordingExitPath> exitPath = std::make_shared<RecordingExitPath>();
  std::shared_ptr<FixedProcessInfo> processInfo = std::make_shared<FixedProcessInfo>();
  int taskSwitcherRefills = 0;
  int presentationReapplied = 0;
  std::shared_ptr<HVLockdownControls> controls;

  void SetUp() override {
    SettingsFixture::SetUp();
    hv::SimDesktop::shared().reset();
    useRemoteSettings({});
    HVJavaScriptAccessible::setJSAccessible(page);
    HVJavaScriptAccessible::setBrowserWindowController(window);
    HVJavaScriptAccessible::setAccessibilityLockdownOn(false);
    HVJavaScriptAccessible::clearTemporaryIgnoreSet();
    page->setProcessManager(manager);
    // The provider hands out this test's recording exit path, so exits are recorded rather than
    // taken.
    HVExitPath::setProvider([this] { return exitPath; });
    NBProcessInfo::setShared(processInfo);
    // The controls are made last, after every global above is in place.
    makeControls();
  }
  void TearDown() override {
    NBProcessInfo::setShared(nullptr);
    HVExitPath::setProvider(nullptr);
    HVJavaScriptAccessible::setBrowserWindowController(nullptr);
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    HVJavaScriptAccessible::setAccessibilityLockdownOn(false);
    HVJavaScriptAccessible::clearTemporaryIgnoreSet();
    SettingsFixture::TearDown();
  }
  void makeControls() {
    HVLockdownControls::Hooks hooks;
    // The hooks only count their calls, so tests can check how often the controls asked for them.
    hooks.refillTaskSwitcher = [this] { ++taskSwitcherRefills; };
    hooks.reapplyLockdownPresentation = [this] { ++presentationReapplied; };
    controls = std::make_shared<HVLockdownControls>(hooks);
  }
  // Each change of remote settings is followed by new controls, so the controls are built after
  // the change.
  void settings(hv::Dictionary config) {
    useRemoteSettings(std::move(config));
    makeControls();
  }
  static bool ignoreSetEmpty() { return HVJavaScriptAccessible::temporaryIgnoreSet().empty(); }
};

TEST_F(LockdownControlsTest, PipeListsKeepEmptyPieces) {
  // Pieces are split on '|' and trimmed of spaces, tabs, CR and LF; the empty piece between "||"
  // is kept.
  EXPECT_EQ(HVLockdownControls::pipeList(" Chess | Mail\n||\tNotes \r"),
            (std::vector<std::string>{"Chess", "Mail", "", "Notes"}));
  // An empty string gives one empty piece, not none.
  EXPECT_EQ(HVLockdownControls::pipeList(""), (std::vector<std::string>{""}));
}

TEST_F(LockdownControlsTest, ListAndOptionChangesAndTheIgnoreSet) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool emptiesIgnoreSet;
  };
  // Exit flags empty the set only when their value changes. Of the violation page calls, 2 changes
  // only the application page and keeps the set, 3 changes both pages and empties it, and 4 sets
  // neither.
  const Case cases[] = {
      {"block list", [&] { controls->configureBlacklist("vnc | *share*"); }, true},
      {"allow list", [&] { controls->configureWhitelist("Calculator|Notes"); }, true},
      {"exit if an application is not paused", [&] { controls->configureExitIfApplicationNotPaused(true); }, true},
      {"exit if a blocked process is not paused, changed", [&] { controls->configureExitIfBlacklistNotPaused(true); },
       true},
      {"the same value again", [&] { controls->configureExitIfBlacklistNotPaused(true); }, false},
      {"application violation page only", [&] { controls->configureViolationURL("https://v.test/app", 2); }, false},
      {"both violation pages", [&] { controls->configureViolationURL("https://v.test/both", 3); }, true},
      {"no page bit", [&] { controls->configureViolationURL("https://v.test/none", 4); }, false},
      {"ignored options",
       [&] {
         controls->configureExitIfCtrlAltDel(true);
         controls->configureAllowTaskSwitching(true);
         controls->configureAllowVirtualMachine(true);
         controls->configureLogPath("/tmp/x");
       },
       false},
  };
  for (const Case& c : cases) {
    // Each change runs with "vnc" in the temporary ignore set, and the set is cleared after each
    // case, so every case starts from the same state.
    HVJavaScriptAccessible::addToTemporaryIgnoreSet("vnc");
    c.change();
    EXPECT_EQ(ignoreSetEmpty(), c.emptiesIgnoreSet) << c.name;
    HVJavaScriptAccessible::clearTemporaryIgnoreSet();
  }
  HVSettings& s = HVSettings::settings();
  EXPECT_EQ(s.processesToQuitOnLaunch(), (std::vector<std::string>{"vnc", "*share*"}));
  // The lists hold the last values given, and the allow list gets Halvane appended.
  EXPECT_EQ(s.permittedApplications(), (std::vector<std::string>{"Calculator", "Notes", "Halvane"}));
  EXPECT_TRUE(manager->configureExitIfApplicationNotPaused());
  EXPECT_TRUE(manager->configureExitIfBlacklistNotPaused());
  // Both violation pages keep the value from the call with both bits; the later call with 4 set
  // neither.
  EXPECT_EQ(manager->appNotBlockedURLString(), "https://v.test/both");
  EXPECT_EQ(manager->processNotBlockedURLString(), "https://v.test/both");

  // "ConfigureSecurity" is the allow list, the block list and the two ignored options.
  controls->configureSecurityWhitelist("Maps", "ssh", 1, 1);
  EXPECT_EQ(s.permittedApplications(), (std::vector<std::string>{"Maps", "Halvane"}));
  EXPECT_EQ(s.processesToQuitOnLaunch(), (std::vector<std::string>{"ssh"}));

  controls->configureAlternateURL("https://exam.test/alt");
  EXPECT_EQ(s.alternateHomePage(), "https://exam.test/alt");
}

TEST_F(LockdownControlsTest, WindowControlsReachTheBrowserWindow) {
  // Domains are split on commas and trimmed; the trailing comma leaves an empty last name.
  controls->configureDomainWhitelist(" a.test ,*.b.test,");
  ASSERT_EQ(window->whitelists.size(), 1u);
  EXPECT_EQ(window->whitelists[0], (std::vector<std::string>{"a.test", "*.b.test", ""}));
  controls->closeSecondaryWindows();
  EXPECT_EQ(window->closes, 1);
  // Without a window nothing happens.
  HVJavaScriptAccessible::setBrowserWindowController(nullptr);
  controls->closeSecondaryWindows();
  EXPECT_EQ(window->closes, 1);
}

TEST_F(LockdownControlsTest, SecurityOffAndOnAtALevel) {
  // The real manager: it runs while its kill timer does, and pausing stops that.
  settings({{"ProcessesToQuitOnLaunch", hv::Value(hv::Array{hv::Value("nothing-like-this")})}});
  auto real = std::make_shared<HVProcessManager>();
  page->setProcessManager(real);
  real->startProcessManager();
  const auto& manager = real;
  page->setSecurityEnabled(true);
  // Disabling security stops the manager and clears the page's security flag.
  controls->disableSecurity();
  EXPECT_FALSE(manager->isRunning());
  EXPECT_FALSE(page->isSecurityEnabled());

  // Enabling at level 3 starts the manager again, at that level.
  controls->enableSecurity(3);
  EXPECT_TRUE(manager->isRunning());
  EXPECT_TRUE(page->isSecurityEnabled());
  EXPECT_EQ(manager->currentSecurityLevel(), 3);

  // Assessment mode on a system before 10.15: paused first, then resumed without it.
  hv::SimDesktop::shared().setOSVersion({10, 14, 6});
  // Assessment mode is turned on, so the pre-10.15 path can be seen turning it off.
  HVSettings::settings().setIsAssementEnabled(true);
  controls->enableSecurity(2);
  EXPECT_FALSE(HVSettings::settings().getIsAssementEnabled());
  EXPECT_TRUE(manager->isRunning());
  EXPECT_EQ(manager->currentSecurityLevel(), 2);
}

TEST_F(LockdownControlsTest, AccessibilityLockdownIsAskedOnlyWhenItApplies) {
  // Allowed by the settings, or nothing running: no dialog.
  running = {{7, "VoiceOver"}};
  settings({{"AccessibilityProcesses", hv::Value(hv::Array{hv::Value("VoiceOver")})},
            {"AllowAccessibilityProcesses", true}});
  // The settings allow accessibility processes, so there is no dialog even with VoiceOver running.
  controls->disableAccessibility();
  // Accessibility processes are not allowed here, but nothing matching runs, so again there is no
  // dialog.
  running = {};
  settings({{"AccessibilityProcesses", hv::Value(hv::Array{hv::Value("VoiceOver")})}});
  controls->disableAccessibility();
  // runFor(0) lets work already queued on the main loop run, so a dialog queued by either call
  // would have shown by now.
  hv::RunLoop::main().runFor(0);
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
  EXPECT_FALSE(HVJavaScriptAccessible::accessibilityLockdownOn());
}

TEST_F(LockdownControlsTest, AcceptedWhileSecurityIsOffItWaitsForSecurity) {
  running = {{7, "VoiceOver"}};
  settings({{"AccessibilityProcesses", hv::Value(hv::Array{hv::Value("VoiceOver")})}, {"ShowSystemPanel", true}});
  // The answer is queued before the dialog, which then takes it.
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("OK"));
  controls->disableAccessibility();
  // Answering OK turns the accessibility lockdown on at once; the hooks then refill the task
  // switcher and reapply the presentation one time each.
  EXPECT_TRUE(HVJavaScriptAccessible::accessibilityLockdownOn());
  hv::RunLoop::main().runFor(0);
  auto shown = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_NE(shown[0].informativeText.find("accessibility application"), std::string::npos);
  EXPECT_TRUE(controls->accessibilityDisabled());
  EXPECT_EQ(taskSwitcherRefills, 1);
  EXPECT_EQ(presentationReapplied, 1);
  // Security is off, so the process list has not been read yet.
  EXPECT_EQ(processInfo->reads, 0);

  // Enabling security applies it: the manager looks for the applications to hide.
  controls->enableSecurity(1);
  // Once security is enabled, accessibilityDisabled reads false again.
  EXPECT_FALSE(controls->accessibilityDisabled());
  // Waits on the main loop until the manager's accessibility handling ends, bounded by the hang
  // guard.
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return !manager->handlingAccessibilityProcesses(); },
                                           hvtest::kHangGuardSeconds));
  EXPECT_GT(processInfo->reads, 0);
  // No exit step was taken.
  EXPECT_TRUE(exitPath->steps.empty());
}

TEST_F(LockdownControlsTest, DeclinedAccessibilityLockdownEndsTheRunWith81) {
  running = {{7, "VoiceOver"}};
  settings({{"AccessibilityProcesses", hv::Value(hv::Array{hv::Value("VoiceOver")})}});
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Cancel"));
  controls->disableAccessibility();
  hv::RunLoop::main().runFor(0);
  // Cancel ends the run in this order: exit code 81 is set, then a 3-second wait, then
  // termination. The presentation is never reapplied.
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 81", "wait 3", "terminate"}));
  EXPECT_EQ(presentationReapplied, 0);
}

TEST_F(LockdownControlsTest, LogMessagesAndTheLogFile) {
  const std::string log = HVLoggingManager::logManager().logFilePath();
  // An empty log file is made first, along with its parent folders, so its contents can be read
  // back.
  ASSERT_TRUE(hv::files::writeFile(log, "", {.mode = 0644, .atomic = false, .createParents = true}).ok());
  // Logging points at that file until just after the read, and is reset before any check can stop
  // the test.
  MLog::setLogFilePath(log);
  controls->logMessage("first\r\nsecond");
  controls->logMessage("plain line");
  std::optional<std::string> contents = controls->logFileContents();
  MLog::setLogFilePath(std::nullopt);
  ASSERT_TRUE(contents);
  // The carriage return becomes a line feed and the doubled line feed one; the log line
  // shows the line feed escaped.
  EXPECT_NE(contents->find("first\\nsecond"), std::string::npos) << *contents;
  EXPECT_EQ(contents->find("\\r"), std::string::npos) << *contents;
  // Every line reaches the page ended by CR LF.
  EXPECT_NE(contents->find("plain line\r\n"), std::string::npos);
  // With every CR LF removed, no lone LF remains, so each line break reaches the page as CR LF.
  EXPECT_EQ(hv::replacingOccurrences(*contents, "\r\n", "").find('\n'), std::string::npos);

  controls->clearLog();
  // After clearLog, the file is either gone or empty.
  EXPECT_FALSE(hv::files::exists(log) && !hv::files::readText(log)->empty());
}

TEST_F(LockdownControlsTest, QuestionsAboutTheMachine) {
  settings({{"RemoteDesktopProcesses", hv::Value(hv::Array{hv::Value("vncserver"), hv::Value("TeamTalk")})}});
  processInfo->processes = {NBProcess("bash", "bash", 10), NBProcess("VNCServer", "VNCServer", 11)};
  // Names match exactly.
  EXPECT_FALSE(controls->isRemoteDesktopEnabled());
  processInfo->processes.push_back(NBProcess("vncserver", "vncserver", 12));
  EXPECT_TRUE(controls->isRemoteDesktopEnabled());
  // For this process list and these settings, there is no virtual machine and no application or
  // block-listed process running.
  EXPECT_FALSE(controls->isVirtualMachine());
  EXPECT_FALSE(controls->isApplicationRunning());
  EXPECT_FALSE(controls->isBlacklistProcessRunning());
  // Refresh can be turned off and on again.
  controls->disableRefresh();
  EXPECT_FALSE(controls->refreshEnabled());
  controls->enableRefresh();
  EXPECT_TRUE(controls->refreshEnabled());
}

TEST_F(LockdownControlsTest, ProcessListXMLEscapesWhatComesFromOutside) {
  // "*share*" blocks by wildcard, and "ScreenShare Helper" is allowed by its display name.
  settings({{"ProcessesToQuitOnLaunch", hv::Value(hv::Array{hv::Value("*share*"), hv::Value("vnc")})},
            {"PermittedApplications", hv::Value(hv::Array{hv::Value("ScreenShare Helper")})}});
  NBProcess helper("screenshared", "ScreenShare Helper", 21);  // background-only, blocked and allowed
  helper.uid = 0;
  helper.user = "root";
  helper.processState = NBProcessStateRunning;
  // This name holds all five XML special characters, and the user below holds two.
  NBProcess odd("a&b<\"'>", "Odd", 22, false);
  odd.uid = 501;
  odd.user = "J\"o&e";
  odd.processState = NBProcessStateSleeping;
  NBProcess blocked("VNC", "VNC", 23, false);
  blocked.uid = 0;
  blocked.user = "root";
  blocked.processState = NBProcessStateRunning;
  processInfo->processes = {helper, odd, blocked};
  const std::string xml = page->getProcessesAsXML();
  // Running processes show active 1 and sleeping ones 0. The three-argument helper is application
  // 0, and the two built with false are application 1. The helper matches *share* but, being
  // allowed, shows blacklist 0. "VNC" matches "vnc" despite the case, so it shows blacklist 1.
  // Each element and the closing tag end with CR LF.
  EXPECT_EQ(xml,
            "<Processes>\r\n"
            "<Process id=\"21\" name=\"screenshared\" active=\"1\" application=\"0\" blacklist=\"0\" whitelist=\"1\" "
            "user=\"root\" />\r\n"
            "<Process id=\"22\" name=\"a&amp;b&lt;&quot;&apos;&gt;\" active=\"0\" application=\"1\" blacklist=\"0\" "
            "whitelist=\"0\" user=\"J&quot;o&amp;e\" />\r\n"
            "<Process id=\"23\" name=\"VNC\" active=\"1\" application=\"1\" blacklist=\"1\" whitelist=\"0\" "
            "user=\"root\" />\r\n"
            "</Processes>\r\n");
}

// Any local user can start a process whose name holds control bytes or bad UTF-8: the
// list stays XML (tab, LF, CR as references, other controls dropped, bad bytes U+FFFD).
TEST_F(LockdownControlsTest, ProcessListStaysXMLForControlBytesAndBadUTF8) {
  // Each case pairs raw bytes with the text the list must show for them.
  struct Case {
    std::string raw, escaped;
  } cases[] = {{"a\x01"
                "b\x1f\x7f",
                "ab\x7f"},
               {"tab\tline\nret\r", "tab&#x9;line&#xA;ret&#xD;"},
               {"bad\xff\xc3(\xed\xa0\x80", "bad\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"ok\xc3\xa9\xef\xbf\xbe", "ok\xc3\xa9"},
               {std::string("nul\0end", 7), "nulend"}};
  int pid = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The raw text is used as the process name, the display name and the user, so the name and
    // user attributes are both checked.
    NBProcess process(c.raw, c.raw, pid++, false);
    process.uid = 501;
    process.user = c.raw;
    processInfo->processes = {process};
    const std::string xml = page->getProcessesAsXML();
    EXPECT_NE(xml.find("name=\"" + c.escaped + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("user=\"" + c.escaped + "\""), std::string::npos) << xml;
    EXPECT_TRUE(hv::isValidUtf8(xml));
    // The cast to unsigned char keeps bytes of 0x80 and above from reading as negative. Every byte
    // must be at least 0x20, or else CR or LF, so a tab cannot appear raw.
    for (char ch : xml) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\r' || ch == '\n') << int(ch);
  }
}

TEST_F(LockdownControlsTest, TheTickTimerIsMadeOnce) {
  EXPECT_FALSE(page->hasTickCountTimer());
  page->startSetTickCountTimer();
  EXPECT_TRUE(page->hasTickCountTimer());
  // A second start keeps the single timer.
  page->startSetTickCountTimer();
  EXPECT_TRUE(page->hasTickCountTimer());
}

TEST_F(LockdownControlsTest, HiddenPageGoesToTheWindowAndZoomWatchingIsLogged) {
  const std::string log = HVLoggingManager::logManager().logFilePath();
  ASSERT_TRUE(hv::files::writeFile(log, "", {.mode = 0644, .atomic = false, .createParents = true}).ok());
  MLog::setLogFilePath(log);
  // The hidden address goes to the window, and a line naming it goes to the log.
  controls->startHiddenURL("https://exam.example.com/hidden");
  int zoomAnswers = 0;
  // Registering the zoom callback is logged but does not call the callback.
  controls->addZoomCallBack([&](const hv::Value&) { ++zoomAnswers; });
  std::optional<std::string> contents = controls->logFileContents();
  MLog::setLogFilePath(std::nullopt);
  EXPECT_EQ(window->hiddenURLs, (std::vector<std::string>{"https://exam.example.com/hidden"}));
  EXPECT_EQ(zoomAnswers, 0) << "the callback answers zoom changes only";
  ASSERT_TRUE(contents);
  EXPECT_NE(contents->find("StartHiddenURL started - https://exam.example.com/hidden"), std::string::npos) << *contents;
  EXPECT_NE(contents->find("addZoomCallBack called"), std::string::npos) << *contents;

  // Without a browser window only the log line remains.
  HVJavaScriptAccessible::setBrowserWindowController(nullptr);
  // Without the window, the call still logs, but the window's list keeps its one address.
  controls->startHiddenURL("https://exam.example.com/again");
  EXPECT_EQ(window->hiddenURLs.size(), 1u);
}

// The process watches' worker threads may be the first to ask for the name table: one
// filling, one table, whoever comes first (run under ThreadSanitizer by `make tsan`).
using ProcessNameTableTest = settingstest::SettingsFixture;

TEST_F(ProcessNameTableTest, FilledOnceForConcurrentFirstCallers) {
  // The mapping file is written before any HVSettings exists, so the table is filled from it.
  writeFile(resources + "/ProcessToAppNameMappings.plist",
            hv::Value(hv::Dictionary{{"zoom.us", "Zoom"}, {"Teams", "Microsoft Teams"}}).toXMLPropertyList());
  auto settings = std::make_unique<HVSettings>();
  constexpr int kCallers = 6;
  std::atomic<int> ready{0};
  std::vector<const hv::Dictionary*> seen(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      // Each thread counts itself ready and spins until all six are, so the first calls for the
      // table come as close together as possible.
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      seen[i] = &settings->processToAppNameMappings();
    });
  for (std::thread& caller : callers) caller.join();
  // Every caller got the same table object holding both entries, so the table was filled once.
  for (const hv::Dictionary* table : seen) {
    ASSERT_EQ(table, seen[0]);
    EXPECT_EQ(table->get("zoom.us").stringValue(), "Zoom");
    EXPECT_EQ(table->size(), 2u);
  }
}

}  // namespace
