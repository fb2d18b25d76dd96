/*
 * Tests HVProcessManager on the fixture. The tests cover how security levels and the check
 * interval are normalised, what start and stop do to the clipboard, and which processes a tick
 * pauses at each level and under which name rules. They also cover what stop and pause resume,
 * what the killbot ends, when a repeatedly seen application is reported, which applications are
 * quit at launch and at exit, display and screen-capture reports, and the end of an assessment
 * session. Ticks are driven directly through periodicProcessKillerTimerFired or by running the
 * main run loop for a set time. Real children come from NamedProcesses and applications from the
 * shared simulated desktop.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/HVSettings.h"
#include "hv/clipboard.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "lockdown/process_manager_fixture.h"

namespace lockdowntest {
namespace {

using ProcessManagerTest = ProcessManagerFixture;

TEST_F(ProcessManagerTest, SecurityLevelsAreNormalised) {
  struct Case {
    int32_t given;
    int32_t level;
  };
  // The default level maps 0 to 1, keeps 1 to 4, and turns anything above 4 or negative into 4.
  // The current level follows the default.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{7, 4}, Case{-1, 4}}) {
    manager->setDefaultSecurityLevel(c.given);
    EXPECT_EQ(manager->defaultSecurityLevel(), c.level) << c.given;
    EXPECT_EQ(manager->currentSecurityLevel(), c.level) << c.given;
  }
  manager->setDefaultSecurityLevel(2);
  // With a default of 2, an out-of-range current level falls back to the default rather than being
  // clamped.
  for (int32_t given : {0, 5, -3}) {
    manager->setCurrentSecurityLevel(given);
    EXPECT_EQ(manager->currentSecurityLevel(), 2);
  }
  // An in-range current level is kept even when it is above the default.
  manager->setCurrentSecurityLevel(4);
  EXPECT_EQ(manager->currentSecurityLevel(), 4);
}

TEST_F(ProcessManagerTest, StartClampsTheIntervalAndRunsOnlyWithABlacklist) {
  struct Case {
    std::optional<double> setting;
    float interval;
  };
  // The interval is clamped to 1..999 seconds and defaults to 5 when the setting is absent. So 0.2
  // becomes 1 and 5000 becomes 999.
  for (const Case& c : {Case{0.2, 1}, Case{5000, 999}, Case{std::nullopt, 5}}) {
    // A fresh manager per case reads the setting as just changed.
    auto m = std::make_shared<HVProcessManager>();
    if (c.setting)
      setting("BlacklistAndNonWhitelistIntervalCheck", hv::Value(*c.setting));
    else
      HVSettings::settings().mutableDictionary().remove("BlacklistAndNonWhitelistIntervalCheck");
    m->startProcessManager();
    EXPECT_EQ(m->interval(), c.interval);
    // Nothing to watch: the hide and killbot timers run, the manager does not count as running.
    EXPECT_FALSE(m->isRunning());
    EXPECT_TRUE(m->hasHideTimer());
    EXPECT_TRUE(m->hasKillbotTimer());
    // Stop removes the hide timer again.
    m->stopProcessManager();
    EXPECT_FALSE(m->hasHideTimer());
  }
  // A non-empty blacklist is what makes the manager count as running.
  setting("ProcessesToQuitOnLaunch", list({"whatever"}));
  manager->startProcessManager();
  EXPECT_TRUE(manager->isRunning());
  EXPECT_FALSE(manager->processManagerHasScanned());
  // The tick runs on the main loop every interval.
  hv::RunLoop::main().runFor(5.1);
  // The interval setting was removed in the last case, so it is 5 seconds. Running the loop for
  // 5.1 seconds covers one tick, which sets the scan flag.
  EXPECT_TRUE(manager->processManagerHasScanned());
}

// Start empties the clipboard; stop empties it again only when it changed since. With
// "DelayedOptions" the start waits for the page's gate.
TEST_F(ProcessManagerTest, ClipboardIsWipedAtStartAndWhenChangedAtStop) {
  // A fresh clipboard is installed so changeCount starts from a known object. It is uninstalled at
  // the end.
  auto clipboard = std::make_shared<hv::Clipboard>();
  hv::Clipboard::install(clipboard);
  auto text = [&] { return clipboard->text(hv::kClipboardTypePlainText).value_or("<none>"); };
  clipboard->setText(hv::kClipboardTypePlainText, "before the test");

  manager->startProcessManager();
  EXPECT_EQ(text(), "");
  // This is the count after the start's wipe. A stop with no change since must leave it as it is.
  const int64_t afterWipe = clipboard->changeCount();
  manager->stopProcessManager();
  EXPECT_EQ(clipboard->changeCount(), afterWipe);  // untouched: no second wipe

  manager->startProcessManager();
  manager->startProcessManager();  // a start while running wipes again, nothing more
  clipboard->setText(hv::kClipboardTypePlainText, "copied during the test");
  manager->stopProcessManager();
  EXPECT_EQ(text(), "");
  manager->stopProcessManager();  // a second stop has nothing to wipe
  // Four changes since afterWipe: the wipes of the second and third starts, the test's setText,
  // and the wipe of the first stop that follows it.
  EXPECT_EQ(clipboard->changeCount(), afterWipe + 4);

  setting("DelayedOptions", hv::Value(true));
  bool pageReady = false;
  // With DelayedOptions set, a start wipes only once this gate returns true.
  manager->setDelayedClipboardWipeGate([&] { return pageReady; });
  clipboard->setText(hv::kClipboardTypePlainText, "before the test");
  manager->startProcessManager();
  // The gate is false, so the text survives the start.
  EXPECT_EQ(text(), "before the test");
  manager->stopProcessManager();
  pageReady = true;
  clipboard->setText(hv::kClipboardTypePlainText, "before the test");
  manager->startProcessManager();
  // The gate is now true, so the start wipes.
  EXPECT_EQ(text(), "");
  // Uninstalls the clipboard so this test's object is not left installed.
  hv::Clipboard::install(nullptr);
}

// What a tick does to a blacklisted process, a non-permitted application and a
// blacklisted process this program did not start, at each level.
TEST_F(ProcessManagerTest, ForbiddenProgramsArePausedAndReportedByLevel) {
  struct Case {
    int32_t level;
    bool blacklistedPaused;
    bool applicationPaused;
    std::vector<std::string> notifications;
  };
  const std::string paused = HVProcessManagerApplicationPausedNotification;
  const std::string blacklist = HVProcessManagerBlacklistProcessRunningNotification;
  // Level 1 touches nothing. Level 2 pauses only the non-permitted application. Level 3 pauses
  // both and posts the paused and blacklist notifications. Level 4 pauses the blacklisted child
  // but not the application.
  for (const Case& c : {Case{1, false, false, {}}, Case{2, false, true, {}}, Case{3, true, true, {paused, blacklist}},
                        Case{4, true, false, {paused, blacklist}}}) {
    SCOPED_TRACE(c.level);
    // Each case starts from an empty simulated desktop and its own case-local NamedProcesses.
    hv::SimDesktop::shared().reset();
    NamedProcesses local;
    const std::string blocked = unique("blk");
    const std::string foreign = unique("frn");
    pid_t b = local.start(blocked);
    // The orphan has a blacklisted name but is not a child of this program.
    pid_t o = local.startOrphan(foreign);
    pid_t a = local.start(unique("app"));
    hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{unique("app"), "com.example.app", a});
    // Both the child's and the orphan's names are blacklisted. The application's name is neither
    // blacklisted nor permitted.
    setting("ProcessesToQuitOnLaunch", list({blocked, foreign}));

    auto m = std::make_shared<HVProcessManager>();
    std::vector<Posted> seen;
    // Records, in order, every notification delivered for m.
    auto id = hv::NotificationCenter::defaultCenter().addObserver("", m.get(), [&](const hv::Notification& n) {
      seen.push_back({n.name, n.userInfo});
    });
    m->setDefaultSecurityLevel(c.level);
    // One tick is run directly, with no start and no timer.
    m->periodicProcessKillerTimerFired();
    hv::NotificationCenter::defaultCenter().removeObserver(id);

    std::vector<std::string> names;
    for (const Posted& p : seen) names.push_back(p.name);
    EXPECT_EQ(names, c.notifications);
    if (c.blacklistedPaused) {
      // The paused notification comes first and names the blocked child, not the orphan.
      EXPECT_EQ(seen[0].userInfo, hv::Value(hv::Dictionary{{"ProcessName", blocked}}));
    }
    std::set<NBProcess> pausedSet = m->pausedProcesses();
    // byPid makes a record equal to any record with that pid, so contains checks by pid alone.
    EXPECT_EQ(pausedSet.contains(byPid(b)), c.blacklistedPaused);
    EXPECT_EQ(pausedSet.contains(byPid(a)), c.applicationPaused);
    if (c.blacklistedPaused) {
      EXPECT_TRUE(local.waitUntilStopped(b));
    }
    if (c.applicationPaused) {
      EXPECT_TRUE(local.waitUntilStopped(a));
    }
    // The process of the host is never signalled, whatever its name.
    EXPECT_FALSE(pausedSet.contains(byPid(o)));
    // The orphan is not in state 'T', so it was never stopped.
    EXPECT_NE(NamedProcesses::state(o), 'T');
    EXPECT_TRUE(m->processManagerHasScanned());
  }
}

TEST_F(ProcessManagerTest, PermittedNamesAndWildcardsDecideWhatIsPaused) {
  const std::string tag = std::to_string(::getpid());
  pid_t chat = children.start("chat" + tag);
  pid_t allowed = children.start("ok" + tag + "chat");
  pid_t shortCore = children.start("ab" + tag);
  // The patterns are a trailing star, a leading star, a star after a single character, and an
  // exact name that is also permitted.
  setting("ProcessesToQuitOnLaunch", list({"chat" + tag + "*", "*" + tag + "chat", "a*", "ok" + tag + "chat"}));
  setting("PermittedApplications", list({"lockdown_tests", "ok" + tag + "chat"}));
  manager->setDefaultSecurityLevel(3);
  manager->periodicProcessKillerTimerFired();
  std::set<NBProcess> paused = manager->pausedProcesses();
  // "chat<pid>" matches "chat<pid>*" with the star matching nothing.
  EXPECT_TRUE(paused.contains(byPid(chat)));
  EXPECT_TRUE(children.waitUntilStopped(chat));
  // A blacklisted name that is also permitted is left alone; a core under 3 characters
  // matches nothing.
  EXPECT_FALSE(paused.contains(byPid(allowed)));
  // "ab<pid>" would fit "a*", but that pattern's core "a" is one character.
  EXPECT_FALSE(paused.contains(byPid(shortCore)));
}

TEST_F(ProcessManagerTest, StopResumesOnlyWhatTheManagerPaused) {
  const std::string blocked = unique("blk");
  const std::string other = unique("oth");
  pid_t b = children.start(blocked);
  pid_t stoppedElsewhere = children.start(other);
  ::kill(stoppedElsewhere, SIGSTOP);
  ASSERT_TRUE(children.waitUntilStopped(stoppedElsewhere));
  setting("ProcessesToQuitOnLaunch", list({blocked, other}));
  manager->setDefaultSecurityLevel(3);
  manager->startProcessManager();
  ASSERT_TRUE(children.waitUntilStopped(b));
  // A process stopped before the start is not recorded as paused, even though its name is
  // blacklisted.
  EXPECT_FALSE(manager->pausedProcesses().contains(byPid(stoppedElsewhere)));

  manager->stopProcessManager();
  EXPECT_TRUE(children.waitUntilContinued(b));
  // The process stopped outside the manager stays in state 'T' after the stop.
  EXPECT_EQ(NamedProcesses::state(stoppedElsewhere), 'T');
  EXPECT_TRUE(manager->pausedProcesses().empty());
  // Stop also removes the killbot timer.
  EXPECT_FALSE(manager->hasKillbotTimer());
}

TEST_F(ProcessManagerTest, PauseSparesKillbotNamesAndStopsTheKillTimer) {
  const std::string blocked = unique("blk");
  const std::string doomed = unique("kbt");
  pid_t b = children.start(blocked);
  pid_t k = children.start(doomed);
  setting("ProcessesToQuitOnLaunch", list({blocked, doomed}));
  // The second child's name is on both the blacklist and the killbot list.
  setting("KilledProcesses", list({doomed}));
  manager->setDefaultSecurityLevel(3);
  manager->startProcessManager();
  ASSERT_TRUE(children.waitUntilStopped(b));
  ASSERT_TRUE(children.waitUntilStopped(k));
  // Pause resumes the blacklisted child but leaves the killbot-listed one stopped. The manager no
  // longer counts as running.
  manager->pauseProcessManager();
  EXPECT_FALSE(manager->isRunning());
  EXPECT_TRUE(children.waitUntilContinued(b));
  EXPECT_EQ(NamedProcesses::state(k), 'T');
  // A resume is a start: it pauses again.
  manager->unpauseProcessManager();
  // The unpause stops the blacklisted child again.
  EXPECT_TRUE(children.waitUntilStopped(b));
}

TEST_F(ProcessManagerTest, TheKillbotEndsOurMatchingProcessesAndNothingElse) {
  const std::string tag = std::to_string(::getpid());
  // The pattern starts with lowercase "zm", so this child is killed only because the match ignores
  // case.
  pid_t zoom = children.start("Zm" + tag + ".us");
  // This name contains the pattern's text but not as a prefix.
  pid_t notPrefix = children.start("myzm" + tag);
  pid_t foreign = children.startOrphan("zm" + tag + "x");
  // Patterns that would be broken regular expressions change nothing.
  setting("KilledProcesses", list({"zm" + tag + "*", "[", "(", "\\", "", "+*?"}));
  manager->killNotAllowedProcesses();
  EXPECT_TRUE(children.waitUntilKilled(zoom));
  // Both the non-prefix child and the orphan are still there after the first pass.
  EXPECT_NE(NamedProcesses::state(notPrefix), '\0');
  EXPECT_NE(NamedProcesses::state(foreign), '\0');

  // Even a pattern that matches every process reaches only ours; this program survives.
  setting("KilledProcesses", list({"*"}));
  manager->killNotAllowedProcesses();
  // The "*" pattern ends the remaining child. The orphan and pid 1 are left because only this
  // program's own processes are signalled.
  EXPECT_TRUE(children.waitUntilKilled(notPrefix));
  EXPECT_NE(NamedProcesses::state(foreign), '\0');
  EXPECT_NE(NamedProcesses::state(1), '\0');
}

TEST_F(ProcessManagerTest, TheKillbotTicksOnlyWhileRunning) {
  pid_t doomed = children.start(unique("kbt"));
  setting("KilledProcesses", list({unique("kbt")}));
  manager->startProcessManager();  // no blacklist: not running
  // For a second of run loop with the manager not running, the killbot-listed child is neither
  // gone nor a zombie.
  hv::RunLoop::main().runFor(1.0);
  EXPECT_NE(NamedProcesses::state(doomed), '\0');
  EXPECT_NE(NamedProcesses::state(doomed), 'Z');

  manager->stopProcessManager();
  // Any blacklist entry, even one that matches no process, makes the next start a running one.
  setting("ProcessesToQuitOnLaunch", list({"nothing-by-this-name"}));
  manager->startProcessManager();
  hv::RunLoop::main().runFor(0.6);
  // Within that run the killbot tick ends the child, and waitUntilKilled confirms it.
  EXPECT_TRUE(children.waitUntilKilled(doomed));
}

TEST_F(ProcessManagerTest, AnApplicationSeenFourTimesIsReportedOnceAndExcluded) {
  // Reports go to the fake service's error endpoint. Without this URL none are sent, as the last
  // loop checks.
  setting("RemoteErrorURL", hv::Value(fake->errorReportUrl()));
  auto appRecord = [](const char* name, int pid) { return NBProcess{name, name, pid, false}; };
  for (int i = 1; i <= 6; ++i) {
    // Each call sights the same name once. Calls 1 to 3 send nothing, call 4 sends one report, and
    // calls 5 and 6 add nothing.
    manager->killNonWhitelistedApps({appRecord("Slack", 1999101)});
    EXPECT_EQ(fake->sentErrorReports().size(), i < 4 ? 0u : 1u) << i;
  }
  const hvtest::ReceivedErrorReport r = fake->sentErrorReports().at(0);
  EXPECT_EQ(r.param("ErrorList"), "3");
  EXPECT_EQ(r.param("ErrorType"), "29");
  EXPECT_EQ(r.param("Exited"), "0");
  EXPECT_EQ(r.field("ProcessName"), "Slack");
  // Once reported, the name is put on the shared dynamic exclude list.
  EXPECT_TRUE(NBProcessInfo::sharedProcessInfo().isInDynamicExcludeList("Slack"));

  // Another application's fourth sighting reports that one; none without an error URL.
  for (int i = 0; i < 4; ++i) manager->killNonWhitelistedApps({appRecord("Zoom", 1999102)});
  // Sightings are counted per name, so the second name's fourth call sends a second report.
  ASSERT_EQ(fake->sentErrorReports().size(), 2u);
  EXPECT_EQ(fake->sentErrorReports()[1].field("ProcessName"), "Zoom");
  // With RemoteErrorURL removed, the third name's fourth sighting sends nothing.
  HVSettings::settings().mutableDictionary().remove("RemoteErrorURL");
  for (int i = 0; i < 4; ++i) manager->killNonWhitelistedApps({appRecord("Teams", 1999103)});
  EXPECT_EQ(fake->sentErrorReports().size(), 2u);
}

TEST_F(ProcessManagerTest, ApplicationsToQuitAtLaunch) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  desktop.addRunningApplication(hv::SimApplication{"Finder", "com.apple.finder", 1999201});
  desktop.addRunningApplication(hv::SimApplication{"Messages", "com.apple.MobileSMS", 1999202});
  hv::SimApplication stopped{"Music", "com.apple.Music", 1999203};
  // The stopped entry is left out of the lists below.
  stopped.stopped = true;
  desktop.addRunningApplication(stopped);

  // With neither quit setting on, there is no list at all (nullopt) rather than an empty one.
  EXPECT_EQ(manager->appsToQuitAtStartup(), std::nullopt);
  setting("QuitAllAppsOnLaunch", hv::Value(true));
  setting("QuitFinderOnLaunch", hv::Value(true));
  auto names = [&] {
    std::vector<std::string> out;
    std::vector<NBProcess> apps = manager->appsToQuitAtStartup().value();
    for (const NBProcess& p : apps) out.push_back(p.appName);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Finder", "Messages"}));
  setting("QuitFinderOnLaunch", hv::Value(false));
  // The Finder entry is listed only while QuitFinderOnLaunch is true.
  EXPECT_EQ(names(), (std::vector<std::string>{"Messages"}));

  // Quitting goes through the workspace: the simulated application ends.
  manager->quitNonPermittedAppsStillRunning(manager->appsToQuitAtStartup().value());
  // Both applications have ended. value() still succeeds, so the list is present but empty.
  EXPECT_TRUE(names().empty());
}

TEST_F(ProcessManagerTest, KillOnExitQuitsTheListedApplicationsThatRun) {
  pid_t real = startApplication(unique("exit"));
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Notes", "com.apple.Notes", 1999301});
  // The list names a real child, a simulated application and a name that nothing runs. The last
  // name is skipped.
  setting("KillOnExitList", list({unique("exit"), "Notes", "NotRunning"}));
  manager->processKillLOnExlitList();
  EXPECT_TRUE(children.waitUntilKilled(real));
  // The simulated Notes application is no longer among the running ones.
  for (const hv::SimApplication& app : hv::SimDesktop::shared().runningApplications()) EXPECT_NE(app.name, "Notes");
}

TEST_F(ProcessManagerTest, DisplaysAndScreenRecordersAreReported) {
  setting("RemoteErrorURL", hv::Value(fake->errorReportUrl()));
  struct Case {
    int config;
    bool secondScreen;
    bool mirrored;
    std::optional<std::string> event;
  };
  // Config 3 reports a second screen as "Multiple". Config 2 reports only mirroring, as
  // "Duplicate". Config 0 reports nothing even with both, and config 3 with one unmirrored screen
  // reports nothing.
  for (const Case& c :
       {Case{3, true, false, "Multiple"}, Case{2, true, false, std::nullopt}, Case{2, false, true, "Duplicate"},
        Case{0, true, true, std::nullopt}, Case{3, false, false, std::nullopt}}) {
    posted.clear();
    setting("DisplayConfig", hv::Value(c.config));
    // The third field marks the main screen as mirrored.
    std::vector<hv::SimScreen> screens{hv::SimScreen{{0, 0, 1512, 982}, {}, c.mirrored}};
    if (c.secondScreen) screens.push_back(hv::SimScreen{{1512, 0, 1920, 1080}, {}, false});
    hv::SimDesktop::shared().setScreens(screens);
    size_t reportsBefore = fake->sentErrorReports().size();
    manager->displayMonitor();
    if (!c.event) {
      EXPECT_TRUE(posted.empty()) << c.config;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, HVProcessManagerDisplayConfigNotification);
    EXPECT_EQ(posted[0].userInfo, hv::Value(hv::Dictionary{{"displayEvent", *c.event}}));
    // Each event also sends exactly one error report with these two parameters.
    ASSERT_EQ(fake->sentErrorReports().size(), reportsBefore + 1);
    EXPECT_EQ(fake->sentErrorReports().back().param("ErrorType"), "17");
    EXPECT_EQ(fake->sentErrorReports().back().param("Exited"), "1");
  }

  posted.clear();
  hv::SimDesktop::shared().setScreens({hv::SimScreen{{0, 0, 1512, 982}, {}, false}});
  hv::SimDesktop::shared().setScreenWatcherPresent(true);
  setting("ExitOnScreenCapturesAndRecordings", hv::Value(true));
  manager->setDefaultSecurityLevel(1);
  manager->periodicProcessKillerTimerFired();
  // With a screen watcher present and the exit setting on, even a level-1 tick posts the
  // screen-capture notification and nothing else.
  EXPECT_EQ(postedNames(), (std::vector<std::string>{HVProcessManagerScreenCaptureApplicationRunningNotification}));
}

TEST_F(ProcessManagerTest, AnInterruptedAssessmentSessionEnds) {
  // The simulated desktop reports OS version 14.2.0 for this test.
  hv::SimDesktop::shared().setOSVersion({14, 2, 0});
  setting("EnableAutomaticAssessmentConfiguration", hv::Value(true));
  manager->enableSecurityWithAAC();
  ASSERT_TRUE(manager->assessmentSessionActive());
  // An error passed to the interruption callback ends the session.
  manager->assessmentSessionWasInterrupted(hv::Error{"AssessmentErrorDomain", 1, "interrupted"});
  EXPECT_FALSE(manager->assessmentSessionActive());
}

}  // namespace
}  // namespace lockdowntest
