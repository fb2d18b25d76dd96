// The page's automation script: written privately into the shared ORN folder (a temporary
// system root here), the bundle's automation program started with its path; names with
// path parts, planted links, a missing program; and the two launch helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "services/HVAutomationScripts.h"
#include "services/HVProcessWatchServices.h"
#include "support/application_family_under_test.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

namespace fs = std::filesystem;
using namespace HVAutomationScripts;

// A file's text, "" when it cannot be read.
std::string textOf(const std::string& path) {
  hv::Result<std::string> text = hv::files::readText(path);
  return text.ok() ? *text : std::string();
}

// Redirects the system root into a temporary folder, so the shared ORN folder resolves inside it.
class AutomationScriptsTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::TempDir dir;
  const std::string bundle = (dir / "Halvane.app").string();
  const std::string log = (dir / "Halvane.log").string();
  int32_t previousLevel = 0;

  void SetUp() override {
    // The root and bundle are set first, because scriptPath and bundledAutomationAppPath are
    // derived from them.
    hv::Paths::setSystemRoot((dir / "root").string());
    hv::Bundle::setMainBundlePath(bundle);
    fs::create_directories(dir / "Halvane.app/Contents/MacOS");
    // Creates an empty log, so a test that finds nothing logged reads "" rather than failing to
    // read.
    ASSERT_TRUE(hv::files::writeFile(log, "", {.mode = 0644, .atomic = false}).ok());
    MLog::setLogFilePath(log);
    // Saved so TearDown can restore it.
    previousLevel = MLog::logMinLevel();
    MLog::setLogMinLevel(7);  // info lines too
    // Cleared so each test sees only the commands it started itself.
    hv::CommandRunner::shared().clearHistory();
  }
  void TearDown() override {
    MLog::setLogFilePath(std::nullopt);
    MLog::setLogMinLevel(previousLevel);
    hv::Bundle::setMainBundlePath("");
    hv::Paths::setSystemRoot("");
    hv::CommandRunner::shared().clearHistory();
  }

  // An executable shell script with the given body, mode 0700 unless asked otherwise.
  static void writeProgram(const std::string& path, const std::string& body, mode_t mode = 0700) {
    ASSERT_TRUE(hv::files::writeFile(path, "#!/bin/sh\n" + body, {.mode = mode, .createParents = true}).ok());
  }
  // The fake automation program: it writes the arguments it got beside itself.
  void installAutomationApp() {
    // printf follows each argument with "|", so one argument /a/b.sh writes "/a/b.sh|".
    writeProgram(bundledAutomationAppPath(), "printf '%s|' \"$@\" > \"$(dirname \"$0\")/arguments\"\n");
  }
  // The log so far (info lines are buffered until the file is let go).
  std::string logText() const {
    MLog::setLogFilePath(std::nullopt);
    // Reopening the same path keeps later lines going to this log.
    MLog::setLogFilePath(log);
    return textOf(log);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    // lstat reports a symlink itself rather than its target. A missing path gives 0, which fails
    // S_ISREG.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
  }
};

TEST_F(AutomationScriptsTest, APlainNameWritesAPrivateScriptAndStartsTheProgramWithItsPath) {
  installAutomationApp();
  const std::string path = scriptPath("grade-1");
  EXPECT_EQ(path, hv::Paths::system("/Users/Shared/ORN/grade-1.sh"));
  // The existing file is longer, with mode 0644, so the checks below show the write truncates it
  // and resets the mode.
  ASSERT_TRUE(hv::files::writeFile(path, "old script that is longer", {.mode = 0644, .createParents = true}).ok());

  HVProcessWatchUnderTest services;
  // nullopt means no error was reported.
  EXPECT_EQ(services.invokeAutomationScript("echo 'héllo'\n", "grade-1"), std::nullopt);

  EXPECT_EQ(textOf(path), "echo 'héllo'\n");
  EXPECT_TRUE(S_ISREG(modeOf(path)));
  // Only the owner can read or write the script.
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  std::vector<hv::CommandRecord> ran = hv::CommandRunner::shared().history();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].program, bundledAutomationAppPath());
  EXPECT_EQ(ran[0].arguments, std::vector<std::string>{path});
  EXPECT_TRUE(ran[0].detached);

  // The program really ran, with the path as its one argument (it runs in real time).
  const std::string text = logText();
  const size_t at = text.find("automationApp started (pid ");
  ASSERT_NE(at, std::string::npos) << text;
  // stoi stops at the first non-digit, so the ")" after the pid is ignored.
  const pid_t pid = std::stoi(text.substr(at + std::string("automationApp started (pid ").size()));
  // Waiting for exit 0 guarantees the arguments file is complete before it is read.
  ASSERT_EQ(hv::CommandRunner::shared().waitForExit(pid, hvtest::kHangGuardSeconds), 0);
  EXPECT_EQ(textOf(bundle + "/Contents/MacOS/arguments"), path + "|");
}

TEST_F(AutomationScriptsTest, NamesWithPathPartsWriteAndStartNothing) {
  installAutomationApp();
  // Each name is refused: empty, dot names, any slash, an absolute path, and "x..y" because it
  // contains "..".
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/tmp/abs", "x..y", "sub/"}) {
    SCOPED_TRACE(name);
    invokeAutomationScript("touch /tmp/never", name);
  }
  EXPECT_TRUE(hv::CommandRunner::shared().history().empty());
  // Nothing at all was written under the system root.
  std::error_code ec;
  // The error_code form keeps a missing root from throwing. Directories are allowed, only regular
  // files count.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "root", ec))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  EXPECT_NE(logText().find("script name refused: \"../escape\""), std::string::npos) << logText();
}

TEST_F(AutomationScriptsTest, APlantedLinkIsReplacedNotFollowed) {
  installAutomationApp();
  // Lies outside the ORN folder, so writing through the link would change it.
  const std::string victim = (dir / "victim").string();
  ASSERT_TRUE(hv::files::writeFile(victim, "keep", {.mode = 0644}).ok());
  const std::string path = scriptPath("planted");
  ASSERT_TRUE(hv::files::createDirectory(hv::files::parentOf(path)).ok());
  // The script path is a link to the victim before anything is written.
  ASSERT_TRUE(hv::files::createSymlink(victim, path).ok());

  invokeAutomationScript("new", "planted");

  // The victim is untouched, and the link has been replaced by a private regular file.
  EXPECT_EQ(textOf(victim), "keep");
  EXPECT_FALSE(hv::files::isSymlink(path));
  EXPECT_EQ(textOf(path), "new");
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
}

TEST_F(AutomationScriptsTest, AMissingProgramIsLoggedAndNothingStarts) {
  // No program is installed, yet the script itself is still written.
  invokeAutomationScript("echo hi", "lonely");
  EXPECT_EQ(textOf(scriptPath("lonely")), "echo hi");
  EXPECT_TRUE(hv::CommandRunner::shared().history().empty());
  EXPECT_NE(logText().find("no automationApp at " + bundledAutomationAppPath()), std::string::npos) << logText();

  launchAutomationApp();  // none in the shared folder either
  EXPECT_TRUE(hv::CommandRunner::shared().history().empty());
}

TEST_F(AutomationScriptsTest, LaunchHelpersRunOnlyScriptsOwnedAsTheyMustBe) {
  const std::string folder = hv::Paths::system("/Users/Shared/ORN");
  // answer is what launchAutomationScript should return, and runs says whether it should start a
  // command.
  struct Case {
    std::string name, body;
    mode_t mode;
    std::string answer;
    bool runs;
  } cases[] = {
      {"it's fine.sh", "echo \"$0\"\necho done\n", 0700, "", true},
      {"fails.sh", "echo partial\nexit 3\n", 0700, "", true},
      {"shared.sh", "echo never\n", 0772, "", false},
  };
  // Set after the list because it needs folder. The apostrophe and space check the path arrives
  // intact as $0. fails.sh answers "" despite printing "partial", because it exits 3.
  cases[0].answer = folder + "/it's fine.sh\ndone";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hv::CommandRunner::shared().clearHistory();
    writeProgram(folder + "/" + c.name, c.body, c.mode);
    // Sets the mode again after writing, so the file carries exactly c.mode, including the group
    // and other write bits of 0772 that make shared.sh refused.
    ASSERT_TRUE(hv::files::setMode(folder + "/" + c.name, c.mode).ok());
    EXPECT_EQ(launchAutomationScript(folder + "/" + c.name), c.answer);
    const std::vector<hv::CommandRecord> ran = hv::CommandRunner::shared().history();
    ASSERT_EQ(ran.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(ran[0].arguments, std::vector<std::string>{folder + "/" + c.name});
    }
  }

  hv::CommandRunner::shared().clearHistory();
  writeProgram(sharedAutomationAppPath(), "exit 0\n");
  launchAutomationApp();
  const std::vector<hv::CommandRecord> started = hv::CommandRunner::shared().history();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, sharedAutomationAppPath());
  EXPECT_TRUE(started[0].arguments.empty());
}

}  // namespace
