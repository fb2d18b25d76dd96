/*
 * Tests HVExternalApplication, through HVLaunchUnderTest, and HVApplicationChannels on top of
 * ExtAppFixture. Each test writes an Application.plist entry into the mac folder of the downloaded
 * prerequisites. Its pre- and post-launch scripts append their names to $HOME/scripts, and a copy
 * of the fixture ExtApp.app sits in the desktop's Applications folder. The termination callback
 * records each end code in endedWith, so failing launches are checked through that vector. Other
 * tests cover the Acrobat last-folder handling, the pure naming and version rules, the environment
 * check and readiness launch from Application Support, and that the family's scripts leave the
 * main loop serving.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extapp/extapp_fixture.h"
#include "hv/application.h"
#include "hv/desktop_services.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/user_defaults.h"
#include "restore/HVRestoreFile.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/DataFileSyncState.h"
#include "services/HVAcrobatDocuments.h"
#include "services/HVApplicationChannels.h"
#include "services/HVCommandChannel.h"
#include "services/HVExternalApplication.h"
#include "services/HVPageSession.h"
#include "services/HVSharedValuesService.h"
#include "support/application_family_under_test.h"
#include "support/build_paths.h"
#include "support/child_held_until_the_loop_serves.h"
#include "support/wait_bounds.h"

namespace extapptest {
namespace {

namespace fs = std::filesystem;

class ExternalApplicationTest : public ExtAppFixture {
 protected:
  // Each end of the test appends its code here, so an empty vector means the test was not ended.
  std::vector<int32_t> endedWith;
  // Built against the current page session; tests that need a fresh launch state replace it.
  std::unique_ptr<HVExternalApplication> app = std::make_unique<HVLaunchUnderTest>(
      HVPageSession::current(), [this](int32_t code) { endedWith.push_back(code); });
  fs::path source;  // the downloaded "Exam Prerequisites"
  std::string appPath;

  void SetUp() override {
    ExtAppFixture::SetUp();
    source = dir / "data/Exam Prerequisites";
    // The trailing slash is kept, and TearDown clears the path so no later test inherits it.
    HVPageSession::current().dataFiles.destinationPath = (source / "mac").string() + "/";
    // Installs the test application into the desktop's Applications folder.
    appPath = hv::Paths::applications() + "/ExtApp.app";
    fs::create_directories(hv::Paths::applications());
    fs::copy(std::string(HV_SOURCE_DIR) + "/tests/fixtures/ext_app/ExtApp.app", appPath, fs::copy_options::recursive);
    // Both scripts append to the same file, so its contents show which scripts ran and in what
    // order.
    writeScript(source / "mac/pre.sh", "echo pre >> \"$HOME/scripts\"");
    writeScript(source / "mac/post.sh", "echo post >> \"$HOME/scripts\"");
  }
  void TearDown() override {
    HVPageSession::current().dataFiles.destinationPath.clear();
    ExtAppFixture::TearDown();
  }

  // The default "10.2" is the minimum version. It sits below the fixture's installed "10.10" only
  // because the versions compare numerically (2 < 10), while "11.0" is above it and counts as too
  // old.
  hv::Dictionary entry(const std::string& version = "10.2") {
    return hv::Dictionary{{"Application Path", appPath},
                          {"Application Name", "ExtApp"},
                          {"Application Version", "2024"},
                          {"PreLaunch Script Path", "pre.sh"},
                          {"PostLaunch Script Path", "post.sh"},
                          {"VersionScript", "get version"},
                          {"Version", version},
                          {"Launch File Path", "/tmp/$USER.doc"}};
  }
  // The entry is keyed by name, and each test launches by that same name.
  void writeApplicationPlist(const hv::Dictionary& e, const std::string& name = "ExtApp") {
    servicetest::writeText((source / "mac/Application.plist").string(),
                           hv::Value(hv::Dictionary{{name, hv::Value(e)}}).toXMLPropertyList());
  }
  // The "<missing>" text lets a comparison fail readably instead of throwing on an absent file.
  std::string read(const fs::path& path) {
    hv::Result<std::string> text = hv::files::readText(path.string());
    return text.ok() ? *text : std::string("<missing>");
  }
};

TEST_F(ExternalApplicationTest, LaunchRunsThePreLaunchScriptStartsTheApplicationAndEndsWhenItEnds) {
  writeApplicationPlist(entry());
  // The pre-launch script and the start of the application happen inside this call, and the test
  // is not ended yet.
  app->launchApplication("ExtApp");
  ASSERT_TRUE(endedWith.empty());
  EXPECT_EQ(read(home / "scripts"), "pre\n");
  ASSERT_NE(app->launchedPid(), 0);
  // Opened with its document, it is the frontmost application.
  std::optional<hv::RunningApplication> front = hv::Workspace::shared().frontmostApplication();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->pid, app->launchedPid());
  EXPECT_EQ(front->name, "ExtApp");
  // The fixture application writes the launch document path it got into ext_app_launched.txt, so
  // the test waits for it to exit before reading that file.
  ASSERT_TRUE(runner->waitForExit(app->launchedPid(), hvtest::kHangGuardSeconds).has_value());
  std::string user = ::getpwuid(::getuid())->pw_name;  // the login name, not the home folder's
  EXPECT_EQ(read(home / "ext_app_launched.txt"), "/tmp/" + user + ".doc\n");

  // The restore file keeps the post-launch script as a full path under the prerequisites folder,
  // which is what lets it run later.
  HVRestoreFile::Contents restore = HVRestoreFile::read();
  const hv::Value& aca = restore.entries.get("ACA_Preference");
  EXPECT_EQ(aca["postLaunchScript"], hv::Value(HVExternalApplication::getPrerequisitesLocalPath() + "/mac/post.sh"));
  EXPECT_EQ(aca["ApplicationName"], hv::Value("ExtApp"));  // no "Process Name"
  EXPECT_EQ(aca["ApplicationVersion"], hv::Value("2024"));

  HVPageApplicationServices::LaunchState state = app->launchState();
  EXPECT_TRUE(state.preLaunchScriptSucceeded);
  EXPECT_EQ(state.processName, "ExtApp");

  // Once the application has exited, checking for its end ends the test with code 0.
  app->checkTermination();
  EXPECT_EQ(endedWith, std::vector<int32_t>{0});
  const std::vector<std::string> permitted = HVSettings::settings().permittedApplications();
  EXPECT_NE(std::find(permitted.begin(), permitted.end(), "ExtApp"), permitted.end());
}

TEST_F(ExternalApplicationTest, FailuresEndTheTestWithTheirCodesAndLaunchNothing) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    int32_t code;
  } cases[] = {
      {"no prerequisites", [&] { fs::remove_all(source); }, 52},
      {"too old", [&] { writeApplicationPlist(entry("11.0")); }, 62},
      {"not installed",
       [&] {
         hv::Dictionary e = entry();
         e.set("Application Path", "/nonexistent/ExtApp.app");
         writeApplicationPlist(e);
       },
       62},
      {"wrong-typed path",
       [&] {
         hv::Dictionary e = entry();
         e.set("Application Path", 42);
         writeApplicationPlist(e);
       },
       62},
      {"pre-launch fails",
       [&] {
         writeApplicationPlist(entry());
         writeScript(source / "mac/pre.sh", "exit 1");
       },
       53},
  };
  // Each case starts from a passing pre.sh, no launch file and a fresh launcher, so only its
  // prepare step differs from the others.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    endedWith.clear();
    fs::remove(home / "ext_app_launched.txt");
    fs::create_directories(source / "mac");
    writeScript(source / "mac/pre.sh", "true");
    c.prepare();
    app = std::make_unique<HVLaunchUnderTest>(HVPageSession::current(),
                                              [this](int32_t code) { endedWith.push_back(code); });
    app->launchApplication("ExtApp");
    EXPECT_EQ(endedWith, std::vector<int32_t>{c.code});
    // A pid of 0 means nothing was started.
    EXPECT_EQ(app->launchedPid(), 0);
  }
}

TEST_F(ExternalApplicationTest, RunningCopyAsksAndCancelEndsTheTest) {
  writeApplicationPlist(entry());
  // A copy of ExtApp already runs. "Retry" asks again while it still runs, and "Cancel" ends the
  // test with 61 before any script has run.
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"ExtApp", "x", 4242});
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Retry"));
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Cancel"));
  app->launchApplication("ExtApp");
  EXPECT_EQ(endedWith, std::vector<int32_t>{61});
  EXPECT_EQ(hv::SimDesktop::shared().shownAlerts().size(), 2u);
  EXPECT_FALSE(fs::exists(home / "scripts"));
}

// The document application (its page name holds "Acrobat") opens its dialogs in the form's
// working folder from a launch whose pre-launch script went well until the test ends.
class DocumentApplicationLaunchTest : public ExternalApplicationTest {
 protected:
  const char* key = HVAcrobatDocuments::kLastFolderKey;
  std::shared_ptr<HVJavaScriptAccessible> page;

  void SetUp() override {
    ExternalApplicationTest::SetUp();
    page = std::make_shared<HVJavaScriptAccessible>();
    HVJavaScriptAccessible::setJSAccessible(page);
    // The formurid value F-7 names the form's working folder that formFolder expects.
    HVPageSession::current().channel.setParameters(R"([{"name":"formurid","value":"F-7"}])");
  }
  void TearDown() override {
    HVPageSession::current().documents.reset();
    HVPageSession::current().channel.reset();
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    page.reset();
    ExternalApplicationTest::TearDown();
  }
  std::optional<std::string> lastFolder() const {
    return hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).stringForKey(key);
  }
  void setLastFolder(const std::string& folder) const {
    ASSERT_TRUE(hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).setString(key, folder));
  }
  std::string formFolder() const { return (home / "Applications/ORN/Exam Files/F-7").string(); }
};

TEST_F(DocumentApplicationLaunchTest, OnlyAnAcrobatLaunchWithAGoodPreLaunchScriptMovesTheLastFolder) {
  struct Case {
    const char* name;
    const char* preLaunch;
    bool moved;
  } cases[] = {{"ExtApp", "true", false}, {"Acrobat Pro", "exit 1", false}, {"Acrobat Pro", "true", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.preLaunch);
    setLastFolder("/Users/me/Documents");
    writeApplicationPlist(entry(), c.name);
    writeScript(source / "mac/pre.sh", c.preLaunch);
    app = std::make_unique<HVLaunchUnderTest>(HVPageSession::current(),
                                              [this](int32_t code) { endedWith.push_back(code); });
    app->launchApplication(c.name);
    EXPECT_EQ(lastFolder(), c.moved ? formFolder() : "/Users/me/Documents");
    EXPECT_EQ(HVPageSession::current().documents.restoreValue(), c.moved);
  }
}

TEST_F(DocumentApplicationLaunchTest, TheFolderIsHeldDuringTheTestAndPutBackAtTheExit) {
  setLastFolder("/Users/me/Documents");
  writeApplicationPlist(entry(), "Acrobat Pro");
  auto launched = std::make_shared<HVLaunchUnderTest>(HVPageSession::current(),
                                                      [this](int32_t code) { endedWith.push_back(code); });
  // Makes the launcher the page's applications service, so closing the browser reaches it.
  HVPageServices services = page->services();
  services.applications = launched;
  page->setServices(services);
  launched->launchApplication("Acrobat Pro");
  ASSERT_EQ(lastFolder(), formFolder());

  // The application moves its last folder away: the watch on its preferences points it back.
  setLastFolder("/elsewhere");
  // The preferences watch is served by the main loop, so the loop is run until the folder points
  // back.
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return lastFolder() == formFolder(); }, hvtest::kHangGuardSeconds));

  // Closing the browser throws ApplicationTerminated here, and the test ignores it.
  try {
    page->closeBrowserWithExitCode(0);
  } catch (const hv::ApplicationTerminated&) {
  }
  // The value read when it was pointed back is the one put back.
  EXPECT_EQ(lastFolder(), "/elsewhere");
}

TEST(ExternalApplicationRules, VersionsCompareNumericallyAndLongNamesArePermittedTwice) {
  // Versions compare part by part as numbers: 2 < 10, "02" equals "2", 11 > 10.99, and the extra
  // "b" makes "1.0b" greater than "1.0".
  EXPECT_LT(HVExternalApplication::compareNumerically("10.2", "10.10"), 0);
  EXPECT_EQ(HVExternalApplication::compareNumerically("10.02", "10.2"), 0);
  EXPECT_GT(HVExternalApplication::compareNumerically("11", "10.99"), 0);
  EXPECT_GT(HVExternalApplication::compareNumerically("1.0b", "1.0"), 0);
  // A 16-character name is permitted as it is. A 17-character name adds its 16-character prefix in
  // front of the full name.
  EXPECT_EQ(HVExternalApplication::permittedNames("0123456789abcdef"), std::vector<std::string>{"0123456789abcdef"});
  EXPECT_EQ(HVExternalApplication::permittedNames("0123456789abcdefg"),
            (std::vector<std::string>{"0123456789abcdef", "0123456789abcdefg"}));
}

TEST(ExternalApplicationRules, EntryKeysWithFallbacks) {
  HVExternalApplication::Configuration c = HVExternalApplication::configurationFromEntry(
      hv::Value(hv::Dictionary{{"Application Name", "Tool"}, {"restoreOnError", true}, {"Name To Check", ""}}), "Page");
  EXPECT_EQ(c.processName, "Tool");
  EXPECT_EQ(c.nameToCheck, "Page");
  EXPECT_TRUE(c.restoreOnError);
  c = HVExternalApplication::configurationFromEntry(
      hv::Value(hv::Dictionary{{"Application Name", "Tool"}, {"Process Name", "ToolProc"}, {"restoreOnError", "yes"}}),
      "Page");
  EXPECT_EQ(c.processName, "ToolProc");
  EXPECT_FALSE(c.restoreOnError);  // wrong type reads as absent
}

}  // namespace
}  // namespace extapptest

namespace extapptest {
namespace {

class EnvironmentCheckTest : public ExternalApplicationTest {
 protected:
  // The check folder lies under Application Support in ORN/Prerequisites/Env/mac, and the entry
  // plist is written there.
  fs::path checkFolder() { return fs::path(hv::Paths::applicationSupport()) / "ORN/Prerequisites/Env/mac"; }
  void SetUp() override {
    ExternalApplicationTest::SetUp();
    fs::create_directories(checkFolder());
    servicetest::writeText((checkFolder() / "Application.plist").string(),
                           hv::Value(hv::Dictionary{{"ExtApp", hv::Value(entry())}}).toXMLPropertyList());
  }
};

TEST_F(EnvironmentCheckTest, ResultsForScriptRunningApplicationAndBadPaths) {
  struct Case {
    const char* what;
    std::string script;  // body; empty: no script file
    std::string path;
    bool running;
    int32_t result;
  } cases[] = {
      {"succeeds", "exit 0", "Env/mac/check.sh", false, 0},
      {"backslashes", "exit 0", "Env\\mac\\check.sh", false, 0},
      {"fails", "exit 4", "Env/mac/check.sh", false, 1},
      {"missing", "", "Env/mac/check.sh", false, 1},
      {"climbs out", "exit 0", "../Prerequisites/Env/mac/check.sh", false, 1},
      {"running wins", "touch \"$HOME/ran\"; exit 4", "Env/mac/check.sh", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(checkFolder() / "check.sh");
    if (!c.script.empty()) writeScript(checkFolder() / "check.sh", c.script);
    // The desktop is reset each time, so only the last case has a running ExtApp.
    hv::SimDesktop::shared().reset();
    if (c.running) hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"ExtApp", "x", 4343});
    EXPECT_EQ(app->environmentCheck(c.path, "ExtApp"), c.result);
  }
  // The "running wins" script never ran, and no case ended the test.
  EXPECT_FALSE(fs::exists(home / "ran"));
  EXPECT_TRUE(endedWith.empty());
  // The environment was copied from the data folder's part before "mac" (when the
  // temporary folder's own name has none).
  if (source.string().find("mac") == std::string::npos) {
    EXPECT_TRUE(fs::exists(HVExternalApplication::getEnvironmentCheckPath() + "mac/pre.sh"));
  }
}

// The readiness script is told the version the page stored as "appVersion".
TEST_F(EnvironmentCheckTest, TheScriptGetsThePagesApplicationVersion) {
  HVSharedValuesService::setKeyValue("appVersion", "7.5");
  // The script writes its second argument to $HOME/version.
  writeScript(checkFolder() / "check.sh", "printf '%s' \"$2\" > \"$HOME/version\"");
  EXPECT_EQ(app->environmentCheck("Env/mac/check.sh", "ExtApp"), 0);
  EXPECT_EQ(read(home / "version"), "7.5");
}

// The page's calls of the application family answer with what their scripts and the desktop's
// script tool did; while those run, the program's loop serves (its windows, timers and peers).
TEST_F(EnvironmentCheckTest, TheFamilysScriptsLeaveTheLoopServingDuringThePagesCall) {
  writeScript(checkFolder() / "check.sh", "echo check >> \"$HOME/scripts\"");
  writeApplicationPlist(entry());
  servicetest::writeText(bundle + "/Contents/Resources/ActivateApp.applescripttxt", "activate \"AppPlaceHolder\"");
  // Answers bash by really running the command with the same environment and working folder, and
  // gives 127 when it cannot be run.
  hvtest::ChildHeldUntilTheLoopServes scripts(*runner, "/bin/bash", [](const hv::SimulatedInvocation& call) {
    hv::Command command(call.program, call.arguments);
    command.environment = call.environment;
    command.workingDirectory = call.workingDirectory;
    hv::Result<hv::CommandResult> ran = hv::CommandRunner().run(command);
    if (ran.ok()) return *ran;
    hv::CommandResult failed;
    failed.exitStatus = 127;
    return failed;
  });
  hvtest::ChildHeldUntilTheLoopServes tool(*runner, "osascript", [this](const hv::SimulatedInvocation&) {
    hv::CommandResult version;
    version.standardOutput = installedVersion + "\n";
    return version;
  });
  auto channels = std::make_unique<HVApplicationChannels>(HVPageSession::current(),
                                                          [this](int32_t code) { endedWith.push_back(code); });
  // Each case counts how many bash scripts and script-tool calls it expects to have been served
  // while it ran.
  const struct Case {
    const char* call;
    std::function<std::string()> answer;
    std::string expected;
    int scriptRuns;
    int toolRuns;
  } cases[] = {
      {"EnvironmentCheck", [&] { return std::to_string(channels->environmentCheck("Env/mac/check.sh", "ExtApp")); },
       "0", 1, 0},
      {"LaunchApplication",
       [&] {
         channels->launchApplication("ExtApp");
         return std::string(channels->launchedPid() != 0 ? "launched" : "not launched");
       },
       "launched", 1, 1},  // the pre-launch script, the version script
      {"RestoreApplicationPreferences",
       [&] { return std::string(channels->restoreApplicationPreferences() ? "YES" : "NO"); }, "YES", 1, 0},
      {"Activate",
       [&] {
         channels->activateApplication("ExtApp");
         return std::to_string(hv::SimDesktop::shared().shownAlerts().size()) + " alerts";
       },
       "0 alerts", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const int scriptsBefore = scripts.servedDuring(), toolBefore = tool.servedDuring();
    // The call is made from inside a handler of the main loop, as the page would make it.
    EXPECT_EQ(hvtest::inAHandlerOfTheMainLoop(c.answer), c.expected);
    EXPECT_EQ(scripts.servedDuring() - scriptsBefore, c.scriptRuns);
    EXPECT_EQ(tool.servedDuring() - toolBefore, c.toolRuns);
  }
  // Neither simulated child ever held the loop.
  EXPECT_EQ(scripts.heldTheLoop() + tool.heldTheLoop(), 0);
  // The check, pre-launch and post-launch scripts ran in that order, the last one from restoring
  // the preferences.
  EXPECT_EQ(read(home / "scripts"), "check\npre\npost\n");
  // Waits for the launched application, so it does not outlive the test.
  if (channels->launchedPid() != 0) {
    EXPECT_TRUE(runner->waitForExit(channels->launchedPid(), hvtest::kHangGuardSeconds).has_value());
  }
}

TEST_F(EnvironmentCheckTest, ReadinessLaunchStartsTheApplicationOnlyWithAPath) {
  // A backslash path to the plist works too. With an application path in the entry the application
  // starts, with no launch document, so it writes an empty line.
  app->readinessLaunch("Env\\mac\\Application.plist", "ExtApp");
  std::vector<hv::RunningApplication> running = hv::Workspace::shared().runningApplications();
  auto launched = std::find_if(running.begin(), running.end(), [](auto& a) { return a.name == "ExtApp"; });
  ASSERT_NE(launched, running.end());
  ASSERT_TRUE(runner->waitForExit(launched->pid, hvtest::kHangGuardSeconds).has_value());
  EXPECT_EQ(read(home / "ext_app_launched.txt"), "\n");  // no launch document

  fs::remove(home / "ext_app_launched.txt");
  // Neither an entry without "Application Path" nor a name missing from the plist starts anything.
  hv::Dictionary e = entry();
  e.remove("Application Path");
  servicetest::writeText((checkFolder() / "Application.plist").string(),
                         hv::Value(hv::Dictionary{{"Other", hv::Value(e)}}).toXMLPropertyList());
  app->readinessLaunch("Env/mac/Application.plist", "Other");
  app->readinessLaunch("Env/mac/Application.plist", "Missing");
  EXPECT_FALSE(fs::exists(home / "ext_app_launched.txt"));
}

}  // namespace
}  // namespace extapptest
