// The monitor as a real process, started through its launch agent by a stand-in browser
// that runs the real lockdown and is killed with SIGKILL at several points of its run: each
// time the monitor puts back every preference (byte for byte), removes the browser's files,
// zips and uploads the logs to the fake service and unloads its agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "companions/companion_process.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/user_defaults.h"
#include "lockdown/desktop_states.h"
#include "restore/HVRestoreFile.h"
#include "support/build_paths.h"
#include "support/deep_property_lists.h"
#include "support/small_file_system.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace fs = std::filesystem;

namespace {

using hv::Array;
using hv::Dictionary;
using hv::Value;

std::string monitorSalt() {
  hv::Result<hv::Data> bytes = hv::files::readFile(std::string(HV_SOURCE_DIR) + "/resources/monitor/Settings.plist");
  hv::Result<Value> plist = hv::Value::fromPropertyList(*bytes);
  return *(*plist)["LogUploadSalt"].asString();
}

// Every preference file of the home and its bytes.
std::map<std::string, std::string> preferenceFiles() {
  std::map<std::string, std::string> files;
  const fs::path root = hv::Paths::preferences();
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file() && item.path().extension() == ".plist")
      files[fs::relative(item.path(), root).string()] = hvtest::readText(item.path().string());
  return files;
}

std::optional<Value> parsed(const std::string& bytes) {
  hv::Result<Value> value = Value::fromPropertyList(hv::Data(bytes.begin(), bytes.end()));
  return value.ok() ? std::optional<Value>(*value) : std::nullopt;
}

// The same bytes, or the same values in the other encoding: the desktop's preference
// writer stores binary property lists where its command-line tool writes XML ones.
bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const bool binaryA = a.rfind("bplist", 0) == 0, binaryB = b.rfind("bplist", 0) == 0;
  std::optional<Value> va = parsed(a), vb = parsed(b);
  return binaryA != binaryB && va && vb && *va == *vb;
}

struct KillPoint {
  const char* name;
  const char* phase;  // of the stand-in's run: start, test or stop
  int afterCommands;  // the desktop commands of that phase done before the kill

  // Failure messages name the case rather than dump its bytes.
  friend void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.name; }
};

class MonitorFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::FakeProviderService service{hvtest::FakeProviderService::Secrets{"shared", "cep", "salt", monitorSalt()},
                                      hvtest::TestCertificates::shared()};

  std::string monitorExecutable() const {
    return hv::Paths::join(hv::Paths::applicationSupport(),
                           "ORN Monitor/Halvane Monitor.app/Contents/MacOS/Halvane Monitor");
  }
  std::string orn(const std::string& name) const {
    return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name);
  }
  void TearDown() override { hvtest::killAll(hvtest::processesRunning(monitorExecutable())); }
  // The stand-in browser, stopped at `phase`, and its monitor watching it.
  std::unique_ptr<hvtest::ChildProcess> startBrowser(const std::string& phase, int afterCommands) {
    auto browser = hvtest::ChildProcess::start(
        hvtest::standInBrowserExecutable(),
        {"--monitor", hvtest::builtBundle() + "/Contents/MacOS/Halvane Monitor.app", "--endpoint",
         service.logUploadUrl(), "--stop-in", phase, "--after-commands", std::to_string(afterCommands)},
        {"HV_EXTRA_CA_FILE=" + hvtest::TestCertificates::shared().caFile});
    EXPECT_TRUE(browser);
    EXPECT_TRUE(
        hvtest::waitUntil([&] { return hv::files::exists((home / "stopped").string()); }, hvtest::kHangGuardSeconds))
        << "the stand-in browser did not reach " << phase;
    EXPECT_TRUE(hvtest::waitUntil(
        [&] { return hvtest::logsOf("Halvane Monitor").find("Halvane is running.") != std::string::npos; },
        hvtest::kHangGuardSeconds));
    return browser;
  }
  bool monitorFinished() {
    return hvtest::logsOf("Halvane Monitor").find("Application termination cleanup completed") != std::string::npos &&
           hvtest::processesRunning(monitorExecutable()).empty();
  }
};

class MonitorKillPoints : public MonitorFixture, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(MonitorKillPoints, MonitorPutsEverythingBackAfterTheBrowserIsKilled) {
  const KillPoint& point = GetParam();
  // Every feature the lockdown switches off is on before the run.
  lockdowntest::featuresOn();
  const std::map<std::string, std::string> before = preferenceFiles();

  auto browser = startBrowser(point.phase, point.afterCommands);
  ASSERT_FALSE(HasFailure()) << point.name;

  browser->kill(SIGKILL);
  EXPECT_EQ(browser->waitForExit(hvtest::kHangGuardSeconds), -SIGKILL);
  ASSERT_TRUE(hvtest::waitUntil([&] { return monitorFinished(); }, hvtest::kHangGuardSeconds))
      << hvtest::logsOf("Halvane Monitor");

  // Every preference file is what it was before the run, byte for byte (or value for value
  // where only the encoding changed), and the run leaves no file of its own.
  const std::map<std::string, std::string> after = preferenceFiles();
  for (const auto& [name, bytes] : before) {
    auto now = after.find(name);
    EXPECT_TRUE(now != after.end() && sameFile(now->second, bytes)) << name << " at " << point.name;
  }
  for (const auto& [name, bytes] : after) EXPECT_TRUE(before.count(name)) << name << " made at " << point.name;

  // The browser's files, the agent and the monitor's copy are gone.
  for (const char* gone : {"restoreFile.plist", "halvane.plist", "HVlaunched.plist", "com.quorvel.HVMonitor.plist",
                           "com.apple.symbolichotkeys.plist"})
    EXPECT_FALSE(hv::files::existsNoFollow(orn(gone))) << gone;
  EXPECT_FALSE(hv::files::existsNoFollow(hv::Paths::join(hv::Paths::applicationSupport(), "ORN Monitor")));
  EXPECT_EQ(hvtest::readText((home / ".hv-sim/launchd.plist").string()).find("com.quorvel.HVMonitor"),
            std::string::npos);

  // Every log reached the service, signed, and nothing is left in the log folder.
  std::vector<std::string> uploaded;
  for (const hvtest::ReceivedLogUpload& upload : service.logUploads()) {
    EXPECT_TRUE(upload.signatureValid);
    EXPECT_EQ(upload.param("candidate-id"), "CAND-7");
    EXPECT_EQ(upload.archive.substr(0, 2), "PK");
    uploaded.push_back(upload.fileName);
  }
  EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), "Halvane 2026-12-12--10-00-00-000.log.zip"), uploaded.end());
  if (std::string(point.phase) != "start") {
    EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), "Halvane 2026-12-12--10-05-00-000.log.zip"), uploaded.end());
  }
  hv::Result<std::vector<std::string>> left = hv::files::listDirectory(hv::Paths::join(hv::Paths::logs(), "Halvane"));
  EXPECT_TRUE(left.ok() && left->empty()) << (left.ok() && !left->empty() ? left->front() : "");
}

// Other programs of the session named like the browser, a second start of the browser itself
// among them, end during the test: the monitor watches only the browser that loaded it, so
// the lockdown stays until that one ends.
TEST_F(MonitorFixture, OnlyTheBrowserThatLoadedTheMonitorEndsIt) {
  lockdowntest::featuresOn();
  const std::map<std::string, std::string> before = preferenceFiles();
  // A copy of sleep named like the browser, in a bundle of this home, running before it.
  const fs::path impostor = home / "Applications/Impostor.app/Contents/MacOS/Halvane";
  fs::create_directories(impostor.parent_path());
  fs::copy_file("/bin/sleep", impostor);
  auto fake = hvtest::ChildProcess::start(impostor.string(), {"600"});
  ASSERT_TRUE(fake);

  auto browser = startBrowser("test", 0);
  ASSERT_FALSE(HasFailure());
  const std::map<std::string, std::string> locked = preferenceFiles();
  ASSERT_NE(locked, before);
  fake->kill(SIGTERM);
  EXPECT_EQ(fake->waitForExit(hvtest::kHangGuardSeconds), -SIGTERM);
  auto second = hvtest::ChildProcess::start(hvtest::standInBrowserExecutable(), {"--second-start"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->waitForExit(hvtest::kHangGuardSeconds), 0);

  // A log archive made after both ended reaches the service only once the monitor's loop has
  // been past their ends.
  const std::string archive = "Halvane 2026-12-12--11-00-00-000.log.zip";
  ASSERT_TRUE(
      hv::files::writeFile(hv::Paths::join(hv::Paths::logs(), "Halvane/" + archive), std::string("PK late")).ok());
  ASSERT_TRUE(hvtest::waitUntil(
      [&] {
        for (const hvtest::ReceivedLogUpload& upload : service.logUploads())
          if (upload.fileName == archive) return true;
        return false;
      },
      hvtest::kHangGuardSeconds));
  EXPECT_FALSE(hvtest::processesRunning(monitorExecutable()).empty());
  EXPECT_TRUE(hv::files::existsNoFollow(orn("restoreFile.plist")));
  EXPECT_EQ(preferenceFiles(), locked);
  EXPECT_EQ(hvtest::logsOf("Halvane Monitor").find("Application terminated"), std::string::npos);

  // The browser's own end is the one that ends the monitor and puts everything back.
  browser->kill(SIGKILL);
  EXPECT_EQ(browser->waitForExit(hvtest::kHangGuardSeconds), -SIGKILL);
  ASSERT_TRUE(hvtest::waitUntil([&] { return monitorFinished(); }, hvtest::kHangGuardSeconds))
      << hvtest::logsOf("Halvane Monitor");
  EXPECT_FALSE(hv::files::existsNoFollow(orn("restoreFile.plist")));
  const std::map<std::string, std::string> after = preferenceFiles();
  for (const auto& [name, bytes] : before) {
    auto now = after.find(name);
    EXPECT_TRUE(now != after.end() && sameFile(now->second, bytes)) << name;
  }
}

// The preferences' file system is full when the browser is killed: the monitor cannot put
// the values back (each needs a write; no file goes, which would give space back), so it
// keeps the restore file (rewritten with what is left) and the relaunch guard. Once space is
// back the next monitor puts every value back and removes them.
TEST_F(MonitorFixture, OnAFullDiskNothingIsLostAndTheNextMonitorPutsItBack) {
  const fs::path preferences = hv::Paths::preferences();
  fs::create_directories(preferences);
  hvtest::SmallFileSystem disk(preferences, 1024 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.error();
  lockdowntest::featuresOn();
  lockdowntest::noFileGoesAtTheStop();
  const std::map<std::string, std::string> before = preferenceFiles();
  auto browser = startBrowser("test", 0);
  ASSERT_FALSE(HasFailure());
  const std::map<std::string, std::string> locked = preferenceFiles();
  ASSERT_NE(locked, before);

  ASSERT_TRUE(disk.fill());
  browser->kill(SIGKILL);
  EXPECT_EQ(browser->waitForExit(hvtest::kHangGuardSeconds), -SIGKILL);
  ASSERT_TRUE(hvtest::waitUntil([&] { return monitorFinished(); }, hvtest::kHangGuardSeconds))
      << hvtest::logsOf("Halvane Monitor");
  for (const char* kept : {"restoreFile.plist", "HVlaunched.plist"})
    EXPECT_TRUE(hv::files::existsNoFollow(orn(kept))) << kept;
  EXPECT_NE(hvtest::logsOf("Halvane Monitor").find("Not every setting could be put back"), std::string::npos);
  HVRestoreFile::Contents left = HVRestoreFile::read(orn("restoreFile.plist"));
  EXPECT_TRUE(left.entries.contains("autohide"));
  EXPECT_TRUE(left.entries.contains("absentPreferences"));

  disk.free();
  auto again = hvtest::ChildProcess::start(
      hvtest::builtBundle() + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->waitForExit(hvtest::kHangGuardSeconds), 0);
  const std::map<std::string, std::string> after = preferenceFiles();
  for (const auto& [name, bytes] : before) {
    auto now = after.find(name);
    EXPECT_TRUE(now != after.end() && sameFile(now->second, bytes)) << name;
  }
  for (const auto& [name, bytes] : after) EXPECT_TRUE(before.count(name)) << name << " made by the run";
  for (const char* gone : {"restoreFile.plist", "HVlaunched.plist", "com.apple.symbolichotkeys.plist"})
    EXPECT_FALSE(hv::files::existsNoFollow(orn(gone))) << gone;
}

INSTANTIATE_TEST_SUITE_P(
    Points, MonitorKillPoints,
    ::testing::Values(KillPoint{"LockdownJustStarted", "start", 1}, KillPoint{"LockdownMidway", "start", 20},
                      KillPoint{"LockdownNearlyDone", "start", 40}, KillPoint{"DuringTheTest", "test", 0},
                      KillPoint{"ShutDownStarted", "stop", 2}, KillPoint{"ShutDownMidway", "stop", 12}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class MonitorAlone : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  std::string monitor = hvtest::builtBundle() + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor";
  std::string orn(const std::string& name) const {
    return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name);
  }
  void TearDown() override { hvtest::killAll(hvtest::processesRunning(monitor)); }
};

// Started while the browser is not running, without an upload endpoint and without its
// agent loaded: it restores at once, keeps the logs it cannot send, loads its agent again
// for the upload wait (the monitor that agent starts never runs the sequence twice) and
// unloads it.
TEST_F(MonitorAlone, WithoutTheBrowserItFinishesAtOnceAndKeepsWhatItCannotSend) {
  hv::UserDefaults("com.apple.dock").setBool("autohide", true);
  hvtest::writePlist(orn("restoreFile.plist"), Value(Dictionary{{"autohide", false}}));
  hvtest::writePlist(orn("halvane.plist"), Value(Dictionary{{"appName", "Halvane"}, {"programId", "P"}}));
  hvtest::writePlist(orn("HVlaunched.plist"), Value(Dictionary{}));
  const std::string agent = orn("com.quorvel.HVMonitor.plist");
  hvtest::writePlist(agent, Value(Dictionary{{"Label", "com.quorvel.HVMonitor"},
                                             {"ProgramArguments", Array{Value(monitor)}},
                                             {"RunAtLoad", true}}));
  const std::string logFolder = hv::Paths::join(hv::Paths::logs(), "Halvane");
  ASSERT_TRUE(hv::files::createDirectory(logFolder).ok());
  ASSERT_TRUE(hv::files::writeFile(logFolder + "/Halvane 1.log", std::string("kept")).ok());
  ASSERT_TRUE(hv::files::writeFile(logFolder + "/Halvane 0.log.zip", std::string("PK kept")).ok());

  auto process = hvtest::ChildProcess::start(monitor, {});
  ASSERT_TRUE(process);
  EXPECT_EQ(process->waitForExit(hvtest::kHangGuardSeconds), 0);
  ASSERT_TRUE(hvtest::waitUntil([&] { return hvtest::processesRunning(monitor).empty(); }, hvtest::kHangGuardSeconds));

  EXPECT_FALSE(hv::UserDefaults("com.apple.dock").boolForKey("autohide"));
  for (const char* gone : {"restoreFile.plist", "halvane.plist", "HVlaunched.plist", "com.quorvel.HVMonitor.plist"})
    EXPECT_FALSE(hv::files::existsNoFollow(orn(gone))) << gone;
  EXPECT_EQ(hvtest::readText(logFolder + "/Halvane 1.log"), "kept");
  EXPECT_EQ(hvtest::readText(logFolder + "/Halvane 0.log.zip"), "PK kept");
  const std::string log = hvtest::logsOf("Halvane Monitor");
  for (const char* line : {"Halvane is not running. Terminating application...",
                           "Upload aborted: endPointURL is nil or empty", "Agent loaded successfully",
                           "Successfully unloaded HVMonitor agent", "Application termination cleanup completed"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The monitor its agent started again either gave way or was ended by the unload.
  const std::string done = "Application termination cleanup completed";
  EXPECT_EQ(log.find(done), log.rfind(done)) << log;
  EXPECT_EQ(hvtest::readText((home / ".hv-sim/launchd.plist").string()).find("com.quorvel.HVMonitor"),
            std::string::npos);
}

// The shortcuts' backup was cut short (a power cut soon after the lockdown): the monitor
// does not copy it back. The user's file keeps what it holds (never emptied), and the
// backup, the restore file and the relaunch guard stay for a person or the next try.
TEST_F(MonitorAlone, ADamagedShortcutsBackupKeepsTheUsersFileTheBackupAndTheGuard) {
  const std::string whole =
      Value(Dictionary{{"AppleSymbolicHotKeys",
                        Dictionary{{"32", Dictionary{{"enabled", true}}}, {"64", Dictionary{{"enabled", true}}}}}})
          .toXMLPropertyList();
  const hv::Data deep = hvtest::nestedBinaryArrays(100000);
  const struct {
    const char* name;
    std::string bytes;
  } damages[] = {
      {"empty backup", ""},
      {"cut-off backup", whole.substr(0, whole.size() / 2)},
      // Nested too deeply to be read: its reader once overflowed the monitor's stack.
      {"deeply nested binary backup", std::string(deep.begin(), deep.end())},
      {"deeply nested XML backup", hvtest::nestedXmlPropertyList(200000)},
  };
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    const std::string userFile = HVRestoreFile::userHotKeysPath();
    hv::UserDefaults("com.apple.symbolichotkeys")
        .setObject("AppleSymbolicHotKeys", Value(Dictionary{{"32", Dictionary{{"enabled", false}}}}));
    const std::string locked = hvtest::readText(userFile);
    ASSERT_FALSE(locked.empty());
    hvtest::writePlist(orn("restoreFile.plist"), Value(Dictionary{}));
    hvtest::writePlist(orn("HVlaunched.plist"), Value(Dictionary{}));
    ASSERT_TRUE(hv::files::writeFile(HVRestoreFile::hotKeysBackupPath(), damaged, {.mode = 0600}).ok());

    auto process = hvtest::ChildProcess::start(monitor, {});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->waitForExit(hvtest::kHangGuardSeconds), 0);
    ASSERT_TRUE(
        hvtest::waitUntil([&] { return hvtest::processesRunning(monitor).empty(); }, hvtest::kHangGuardSeconds));

    EXPECT_EQ(hvtest::readText(userFile), locked);
    EXPECT_EQ(hvtest::readText(HVRestoreFile::hotKeysBackupPath()), damaged);
    for (const char* kept : {"restoreFile.plist", "HVlaunched.plist"})
      EXPECT_TRUE(hv::files::existsNoFollow(orn(kept))) << kept;
    const std::string log = hvtest::logsOf("Halvane Monitor");
    for (const char* line : {"Failed to copy backup plist file", "Not every setting is back: the relaunch guard stays"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A restore file nested too deeply to be read (its reader once overflowed the stack: the
// monitor crashed, put nothing back, and so did every start after it) is refused and logged
// like any unreadable one: it stays with the relaunch guard and the shortcuts' backup (whose
// record it holds) for a later try or a person, and the monitor ends as usual.
TEST_F(MonitorAlone, ADeeplyNestedRestoreFileIsRefusedAndKept) {
  const hv::Data deep = hvtest::nestedBinaryArrays(100000);
  const struct {
    const char* name;
    std::string bytes;
    const char* refusal;
  } files[] = {
      {"binary, 100,000 levels", std::string(deep.begin(), deep.end()),
       "Restore file refused: not a property-list dictionary (The data couldn't be read because it isn't in the "
       "correct format. (nested more than 512 levels))"},
      // Over the file's size bound: never read.
      {"XML, 200,000 levels", hvtest::nestedXmlPropertyList(200000), "Restore file refused: read "},
  };
  const std::string backup =
      Value(Dictionary{{"AppleSymbolicHotKeys", Dictionary{{"32", Dictionary{{"enabled", true}}}}}})
          .toXMLPropertyList();
  for (const auto& [name, bytes, refusal] : files) {
    SCOPED_TRACE(name);
    hvtest::TempHome caseHome;
    ASSERT_TRUE(hv::files::writeFile(orn("restoreFile.plist"), bytes, {.mode = 0600, .createParents = true}).ok());
    hvtest::writePlist(orn("HVlaunched.plist"), Value(Dictionary{}));
    ASSERT_TRUE(hv::files::writeFile(HVRestoreFile::hotKeysBackupPath(), backup, {.mode = 0600}).ok());

    auto process = hvtest::ChildProcess::start(monitor, {});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->waitForExit(hvtest::kHangGuardSeconds), 0);
    ASSERT_TRUE(
        hvtest::waitUntil([&] { return hvtest::processesRunning(monitor).empty(); }, hvtest::kHangGuardSeconds));

    EXPECT_EQ(hvtest::readText(orn("restoreFile.plist")), bytes);
    EXPECT_TRUE(hv::files::existsNoFollow(orn("HVlaunched.plist")));
    EXPECT_EQ(hvtest::readText(HVRestoreFile::hotKeysBackupPath()), backup);
    const std::string log = hvtest::logsOf("Halvane Monitor");
    for (const char* line : {refusal, "The restore file cannot be read: it and the relaunch guard stay",
                             "Application termination cleanup completed"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
