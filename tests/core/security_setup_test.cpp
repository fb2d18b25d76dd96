// The security set-up of the real delegate: the monitor's launch agent written from the
// bundle's template and loaded (its program really started), the identity file, the
// pre-flight script, and the hard-reboot rule for the restore file.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>

#include "app/HVSecuritySetup.h"
#include "core/CompanionBrowserProcess.h"
#include "core/delegate_fixture.h"
#include "hv/command_runner.h"
#include "hv/run_loop.h"
#include "hv/sim/launch_agents.h"
#include "support/build_paths.h"
#include "support/lockdown_stand_ins.h"
#include "support/monitor_stand_in.h"
#include "support/wait_bounds.h"

namespace delegatetest {
namespace {

class SecuritySetupTest : public DelegateFixture {
 protected:
  std::vector<std::string> scriptRuns;
  std::string scriptResult;

  void SetUp() override {
    DelegateFixture::SetUp();
    hv::sim::registerLaunchctl(hv::CommandRunner::shared());
    hv::CommandRunner::shared().registerSimulated("osascript", [this](const hv::SimulatedInvocation& call) {
      scriptRuns.push_back(call.arguments.empty() ? "" : call.arguments.back());
      hv::CommandResult r;
      r.standardOutput = scriptResult;
      return r;
    });
    hv::CommandRunner::shared().clearHistory();
    // The monitor stand-in records that it was started, with its arguments.
    write(bundle + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor",
          hvtest::monitorStandInScript("echo \"started $# $0\" > \"$HOME/monitor-started\"\n"));
    ASSERT_TRUE(
        hv::files::setMode(bundle + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor", 0755).ok());
  }

  void TearDown() override {
    hv::CommandRunner::shared().unregisterSimulated("osascript");
    hv::CommandRunner::shared().unregisterSimulated("launchctl");
    DelegateFixture::TearDown();
  }

  static std::string ornFile(const char* name) {
    return hv::Paths::expandTilde(std::string("~/Library/Application Support/ORN/") + name);
  }

  // The launch-agent tool's line for the monitor's label: pid ("-" once ended) and status.
  static std::optional<std::pair<std::string, std::string>> agentLine() {
    auto list = hv::CommandRunner::shared().run(hv::Command("launchctl", {"list"}));
    if (!list.ok()) return std::nullopt;
    std::istringstream lines(list->standardOutput);
    std::string pid, status, label;
    while (std::getline(lines, pid, '\t') && std::getline(lines, status, '\t') && std::getline(lines, label)) {
      if (label == HVSecuritySetup::kAgentLabel) return std::make_pair(pid, status);
    }
    return std::nullopt;
  }

  // Waits for the agent's program to end; answers its exit status.
  static std::optional<int> agentExitStatus() {
    auto line = agentLine();
    if (!line) return std::nullopt;
    if (line->first != "-")
      return hv::CommandRunner::shared().waitForExit(std::stoi(line->first), hvtest::kHangGuardSeconds);
    return std::stoi(line->second);
  }

  // The calls of the agent tool, without the lists that follow the load while the start
  // waits for the monitor to say that it watches.
  std::vector<std::vector<std::string>> launchctlCalls() const {
    std::vector<std::vector<std::string>> out;
    bool loaded = false;
    for (const auto& r : hv::CommandRunner::shared().history()) {
      if (r.program != "/bin/launchctl" || (loaded && r.arguments == std::vector<std::string>{"list"})) continue;
      out.push_back(r.arguments);
      loaded = loaded || (!r.arguments.empty() && r.arguments[0] == "load");
    }
    return out;
  }
};

TEST_F(SecuritySetupTest, TheMonitorAgentIsWrittenFromTheTemplateLoadedAndStarted) {
  onlineSettings(hv::Dictionary{{"Properties", hv::Dictionary{{"LogEndpoint", "https://logs.exam.test/upload"},
                                                              {"LogFileUpload_MaxSizeInBytes", 2048}}}});
  ASSERT_FALSE(launch());

  const std::string monitorExecutable = hv::Paths::expandTilde(
      "~/Library/Application Support/ORN Monitor/Halvane Monitor.app/Contents/MacOS/Halvane Monitor");
  const std::string agentPath = ornFile("com.quorvel.HVMonitor.plist");
  auto agent = hv::Value::fromPropertyList(*hv::files::readFile(agentPath));
  ASSERT_TRUE(agent.ok());
  const hv::Dictionary& dict = *agent->asDictionary();
  EXPECT_EQ(dict.get("Label"), hv::Value("com.quorvel.HVMonitor"));
  // The monitor is handed this process (its id and start time) to watch, never a name.
  const CompanionBrowserProcess::Identity self = *CompanionBrowserProcess::currentProcess();
  EXPECT_EQ(
      dict.get("ProgramArguments"),
      hv::Value(hv::Array{hv::Value(monitorExecutable), hv::Value("-browserPid"), hv::Value(std::to_string(self.pid)),
                          hv::Value("-browserStart"), hv::Value(std::to_string(self.startTime))}));
  EXPECT_EQ(dict.get("RunAtLoad"), hv::Value(true));  // the template's own keys are kept
  EXPECT_EQ(hv::files::attributes(agentPath)->mode, 0644u);

  EXPECT_EQ(launchctlCalls(), (std::vector<std::vector<std::string>>{{"list"}, {"load", agentPath}}));

  // The agent's program runs as a real process, with the hand-over as its arguments.
  EXPECT_EQ(agentExitStatus(), std::optional<int>(0));
  EXPECT_EQ(*hv::files::readText(hv::Paths::join(hv::Paths::home(), "monitor-started")),
            "started 4 " + monitorExecutable + "\n");

  // The identity file for the monitor's log upload, private.
  auto identity = hv::Value::fromPropertyList(*hv::files::readFile(ornFile("halvane.plist")));
  ASSERT_TRUE(identity.ok());
  const hv::Dictionary& id = *identity->asDictionary();
  EXPECT_EQ(id.get("programId"), hv::Value("PRG"));
  EXPECT_EQ(id.get("environment"), hv::Value("ENV"));
  EXPECT_EQ(id.get("institutionId"), hv::Value("INST"));
  EXPECT_EQ(id.get("candidateId"), hv::Value("CAND"));
  EXPECT_EQ(id.get("halvaneType"), hv::Value("MACOSXDHV"));
  EXPECT_EQ(id.get("zipFileSize"), hv::Value("2048"));
  EXPECT_EQ(id.get("endPointURL"), hv::Value("https://logs.exam.test/upload"));
  EXPECT_FALSE(id.get("appName").isNull());
  EXPECT_EQ(hv::files::attributes(ornFile("halvane.plist"))->mode, 0600u);

  // The process manager got the settings' violation rules; cookies are accepted.
  auto* manager = dynamic_cast<HVStandInProcessManager*>(delegate->processManager().get());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->defaultSecurityLevel(), 3);
  EXPECT_EQ(HVSystemServices::shared().cookieAcceptPolicy(), HVCookieAcceptPolicy::Always);

  // Installing again finds the agent loaded: it is unloaded, then loaded from the new file.
  hv::CommandRunner::shared().clearHistory();
  delegate->security().callCrashRecoveryMonitorApp();
  EXPECT_EQ(launchctlCalls(),
            (std::vector<std::vector<std::string>>{{"list"}, {"unload", agentPath}, {"load", agentPath}}));
  EXPECT_EQ(agentExitStatus(), std::optional<int>(0));
}

// The monitor reads the identity file once, as it starts (its agent starts it at the load):
// the file, with the log endpoint, is in place before.
TEST_F(SecuritySetupTest, TheIdentityFileIsInPlaceBeforeTheMonitorStarts) {
  std::optional<hv::Result<hv::Value>> identityAtLoad;
  hv::CommandRunner::shared().registerSimulated("launchctl", [&](const hv::SimulatedInvocation& call) {
    if (!call.arguments.empty() && call.arguments[0] == "load") {
      hv::Result<hv::Data> bytes = hv::files::readFile(ornFile("halvane.plist"));
      identityAtLoad = bytes.ok() ? hv::Value::fromPropertyList(*bytes) : hv::Result<hv::Value>(bytes.error());
    }
    return hv::sim::simulatedLaunchctl(call);
  });
  onlineSettings(hv::Dictionary{{"Properties", hv::Dictionary{{"LogEndpoint", "https://logs.exam.test/upload"}}}});
  ASSERT_FALSE(launch());
  ASSERT_TRUE(identityAtLoad);
  ASSERT_TRUE(identityAtLoad->ok()) << identityAtLoad->error().description;
  const hv::Value& identity = **identityAtLoad;
  EXPECT_EQ(identity["endPointURL"], hv::Value("https://logs.exam.test/upload"));
  EXPECT_EQ(identity["candidateId"], hv::Value("CAND"));
}

// While the start waits for its monitor's word, its loop runs: a request to end the run
// (a signal's, say) is served at once, and the run ends through its normal termination,
// without the alert of a monitor that is not in place.
TEST_F(SecuritySetupTest, TheLoopRunsWhileTheStartWaitsForItsMonitor) {
  // A monitor that starts and never says that it watches.
  const std::string started = hv::Paths::join(hv::Paths::home(), "monitor-started");
  const std::string monitor = bundle + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor";
  write(monitor, "#!/bin/sh\necho started > \"$HOME/monitor-started\"\nexec sleep 600\n");
  ASSERT_TRUE(hv::files::setMode(monitor, 0755).ok());
  onlineSettings();
  std::shared_ptr<hv::Timer> endOnceWaiting = hv::RunLoop::main().scheduleTimer(0.01, true, [&](hv::Timer& timer) {
    if (!hv::files::existsNoFollow(started)) return;
    timer.invalidate();
    app->terminate();
  });
  ASSERT_TRUE(launch());
  if (auto line = agentLine(); line && line->first != "-") ::kill(std::stoi(line->first), SIGKILL);

  EXPECT_TRUE(hv::files::existsNoFollow(started));
  EXPECT_TRUE(alerts().empty());
  EXPECT_FALSE(recorded(kLockdownStarted));
  EXPECT_EQ(controller(), nullptr);
  EXPECT_TRUE(terminated);
}

TEST_F(SecuritySetupTest, TheIdentityFileLeavesOutAnEndpointThatIsNotConfigured) {
  onlineSettings();
  ASSERT_FALSE(launch());
  auto identity = hv::Value::fromPropertyList(*hv::files::readFile(ornFile("halvane.plist")));
  ASSERT_TRUE(identity.ok());
  EXPECT_FALSE(identity->asDictionary()->contains("endPointURL"));
  EXPECT_EQ(identity->asDictionary()->get("zipFileSize"), hv::Value("0"));
}

// No lockdown begins without its monitor: the start ends before it, and before the page.
TEST_F(SecuritySetupTest, NoMonitorCopyMeansNoAgentAndNoTest) {
  ASSERT_TRUE(hv::files::remove(bundle + "/Contents/MacOS/Halvane Monitor.app").ok());
  onlineSettings();
  ASSERT_TRUE(launch());
  EXPECT_FALSE(hv::files::exists(ornFile("com.quorvel.HVMonitor.plist")));
  EXPECT_TRUE(launchctlCalls().empty());
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_NE(alerts().front().informativeText.find("puts your computer's settings back"), std::string::npos);
  EXPECT_EQ(exitCode(), std::optional<std::string>("1"));
  EXPECT_FALSE(recorded(kLockdownStarted));
  EXPECT_EQ(controller(), nullptr);
}

// A monitor that ends without saying it watches this run (another was still at work, say),
// or says it watches another browser: no monitor watches the test, so it does not start.
TEST_F(SecuritySetupTest, AMonitorThatDoesNotWatchThisRunMeansNoTest) {
  const char* scripts[] = {
      "#!/bin/sh\nexit 0\n",
      "#!/bin/sh\nexec \"$0.real\" -browserPid 1234 -browserStart 5\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    freshCase();
    const std::string monitor = bundle + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor";
    write(monitor, script);
    write(monitor + ".real", hvtest::monitorStandInScript());
    ASSERT_TRUE(hv::files::setMode(monitor, 0755).ok());
    ASSERT_TRUE(hv::files::setMode(monitor + ".real", 0755).ok());
    onlineSettings();
    ASSERT_TRUE(launch());
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_NE(alerts().front().informativeText.find("puts your computer's settings back"), std::string::npos);
    EXPECT_EQ(exitCode(), std::optional<std::string>("1"));
    EXPECT_FALSE(recorded(kLockdownStarted));
    EXPECT_EQ(controller(), nullptr);
  }
}

// With the automatic assessment mode no lockdown runs, so none waits for the monitor.
TEST_F(SecuritySetupTest, WithoutALockdownAMissingMonitorLetsTheStartGoOn) {
  ASSERT_TRUE(hv::files::remove(bundle + "/Contents/MacOS/Halvane Monitor.app").ok());
  onlineSettings(hv::Dictionary{{"EnableAutomaticAssessmentConfiguration", true}});
  ASSERT_FALSE(launch());
  EXPECT_TRUE(alerts().empty());
  EXPECT_NE(controller(), nullptr);
}

TEST_F(SecuritySetupTest, APreflightScriptThatAnswersATextEndsTheRunWithIt) {
  write(bundle + "/Contents/Resources/Check.scpt", "compiled");
  scriptResult = "Close the other exam first\n";
  onlineSettings(hv::Dictionary{{"PreflightAppleScript", "Check.scpt"}});
  ASSERT_TRUE(launch());

  ASSERT_EQ(scriptRuns, (std::vector<std::string>{bundle + "/Contents/Resources/Check.scpt"}));
  ASSERT_FALSE(alerts().empty());
  const std::string appName = HVSettings::settings().realAppName();
  EXPECT_EQ(alerts().front().messageText, "Terminating " + appName);
  EXPECT_EQ(alerts().front().informativeText,
            appName + " is terminating for the following reason: Close the other exam first");
  EXPECT_EQ(exitCode(), std::optional<std::string>("0"));
  // The run ended before the monitor was installed.
  EXPECT_FALSE(hv::files::exists(ornFile("com.quorvel.HVMonitor.plist")));
}

TEST_F(SecuritySetupTest, PreflightScriptsThatAnswerNothingOrCannotBeFoundLetTheStartGoOn) {
  write(bundle + "/Contents/Resources/Check.scpt", "compiled");
  struct Case {
    const char* name;
    bool runs;
  } cases[] = {
      {"Check.scpt", true}, {"Missing.scpt", false}, {"../Resources/Check.scpt", false}, {"sub/Check.scpt", false}};
  for (const Case& c : cases) {
    freshCase();
    write(bundle + "/Contents/Resources/Check.scpt", "compiled");
    scriptRuns.clear();
    scriptResult = "";
    onlineSettings(hv::Dictionary{{"PreflightAppleScript", c.name}});
    ASSERT_FALSE(launch()) << c.name;
    EXPECT_EQ(scriptRuns.size(), c.runs ? 1u : 0u) << c.name;
    EXPECT_TRUE(alerts().empty()) << c.name;
    EXPECT_NE(controller(), nullptr) << c.name;
  }
}

TEST_F(SecuritySetupTest, TheShutDownScriptsRunAtQuitInOrder) {
  write(bundle + "/Contents/Resources/After.scpt", "compiled");
  write(bundle + "/Contents/Resources/ForceLogout.scpt", "compiled");
  onlineSettings(hv::Dictionary{{"PostflightAppleScript", "After.scpt"},
                                {"QuitFinderOnLaunch", true},
                                {"AutomaticallyLogoutOnQuit", true},
                                {"ForceLogoutOnQuit", true}});
  ASSERT_FALSE(launch());
  scriptRuns.clear();
  scriptResult = "1\n";  // a non-zero post-flight answer ends the run with 0
  quit();
  EXPECT_TRUE(terminated);
  EXPECT_EQ(scriptRuns, (std::vector<std::string>{bundle + "/Contents/Resources/After.scpt",
                                                  "tell application \"Finder\" to launch",
                                                  bundle + "/Contents/Resources/ForceLogout.scpt"}));
  EXPECT_EQ(exitCode(), std::optional<std::string>("0"));
}

TEST_F(SecuritySetupTest, ARestoreFileWrittenBeforeTheLastBootCountsAsAHardReboot) {
  offlineSettings();
  ASSERT_FALSE(launch());
  HVSecuritySetup& security = delegate->security();
  const std::string restore = ornFile("restoreFile.plist");
  const double boot = 1'700'000'000;
  security.setBootTimeProvider([boot] { return std::optional<double>(boot); });

  EXPECT_TRUE(security.checkHardRebootStatusWithRestoreFile());  // no file: treated as left behind
  write(restore, "<plist/>");
  ASSERT_TRUE(hv::files::setModificationDate(restore, boot - 60).ok());
  EXPECT_TRUE(security.checkRestoreFileExists());
  EXPECT_TRUE(security.checkHardRebootStatusWithRestoreFile());
  ASSERT_TRUE(hv::files::setModificationDate(restore, boot + 60).ok());
  EXPECT_FALSE(security.checkHardRebootStatusWithRestoreFile());
  security.setBootTimeProvider([] { return std::optional<double>(); });
  EXPECT_TRUE(security.checkHardRebootStatusWithRestoreFile());
}

}  // namespace
}  // namespace delegatetest
