// A stop that cannot write every value back (a full disk, a preference file it cannot
// replace) loses nothing: the restore file keeps the entries left, and only those, and a
// later stop puts everything back once it can.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "lockdown/HVSystemLockdown.h"
#include "lockdown/desktop_states.h"
#include "lockdown/lockdown_fixture.h"
#include "support/small_file_system.h"

namespace lockdowntest {
namespace {

const hv::Value kACAEntry(hv::Dictionary{{"postLaunchScript", "/Applications/Exam/post.sh"},
                                         {"language", "en"},
                                         {"ApplicationVersion", "2"},
                                         {"ApplicationName", "Exam"}});

// The page services' entry, added to the file as they add it.
void addACAEntry() {
  HVRestoreFile::Contents contents = HVRestoreFile::read();
  contents.entries.set(std::string(HVRestoreFile::kACAPreferenceKey), kACAEntry);
  ASSERT_TRUE(HVRestoreFile::write(contents.entries).ok());
}

class LockdownStopFailureTest : public LockdownFixture {};

// The defaults tool cannot change the Dock's preferences (its writes and deletes there
// fail, as on a full disk): every other value comes back; the file keeps the entries the
// tool could not write, the Dock's preferences still to remove and the external
// application's entry, and nothing else. Once the tool works again a new stop (the next
// start's, or the monitor's) puts the rest back and removes the file.
TEST_F(LockdownStopFailureTest, ValuesThatCannotBeWrittenBackStayInTheFileAndOnlyThey) {
  featuresOn();
  const PreferenceSnapshot before = snapshotPreferences();
  HVSystemLockdown start;
  start.startLockdown();
  addACAEntry();
  const hv::Dictionary recorded = restoreFile();

  hv::CommandRunner::shared().registerSimulated("defaults", [](const hv::SimulatedInvocation& call) {
    const std::vector<std::string>& args = call.arguments;
    const bool changesDock = args.size() > 1 && args[0] != "read" && args[1] == "com.apple.dock";
    if (changesDock) {
      hv::CommandResult refused;
      refused.exitStatus = 1;
      refused.standardError = "Could not write domain com.apple.dock; exiting";
      return refused;
    }
    return hv::sim::simulatedDefaults(call);
  });
  start.stopLockdown();
  hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
  EXPECT_FALSE(start.restoreComplete());

  const hv::Dictionary left = restoreFile();
  std::set<std::string> leftKeys;
  for (const auto& [key, value] : left) {
    leftKeys.insert(key);
    if (key != "absentPreferences") {
      EXPECT_EQ(value, recorded.get(key)) << key;
    }
  }
  // "no-bouncing" had no value: it comes back by its removal, which stays listed.
  EXPECT_EQ(leftKeys, (std::set<std::string>{
                          "com.apple.dock mcx-expose-disabled", "autohide", "autohide-delay",
                          "com.apple.dock showDesktopGestureEnabled", "com.apple.dock showLaunchpadGestureEnabled",
                          "com.apple.dock showAppExposeGestureEnabled",
                          "com.apple.dock showMissionControlGestureEnabled", "absentPreferences", "ACA_Preference"}));
  const std::vector<HVAbsentPreference> absent = HVRestoreFile::absentPreferences(left);
  EXPECT_FALSE(absent.empty());
  EXPECT_TRUE(HVRestoreFile::recordedAbsent(left, {"com.apple.dock", "no-bouncing", false}));
  for (const HVAbsentPreference& preference : absent) EXPECT_EQ(preference.domain, "com.apple.dock") << preference.key;
  PreferenceSnapshot now = snapshotPreferences();
  PreferenceSnapshot others = before;
  now.erase("com.apple.dock.plist");
  others.erase("com.apple.dock.plist");
  EXPECT_EQ(now, others);

  HVSystemLockdown retry;
  retry.stopLockdown();
  EXPECT_TRUE(retry.restoreComplete());
  EXPECT_EQ(snapshotPreferences(), before);
  EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
}

// On a small file system of its own, filled up before the stop (no file goes at the stop,
// which would give space back): nothing can be written, so
// the restore file stays as it was (even its rewrite fails), and so does the shortcuts'
// backup; every preference is either back or still recorded. Once space is back a new stop
// puts back all of it.
TEST_F(LockdownStopFailureTest, AFullDiskLosesNothingAndTheNextStopPutsEverythingBack) {
  hvtest::SmallFileSystem disk(home.path(), 2 * 1024 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.error();
  MLog::setInitialLogPath();
  featuresOn();
  noFileGoesAtTheStop();
  const PreferenceSnapshot before = snapshotPreferences();
  HVSystemLockdown start;
  start.startLockdown();
  addACAEntry();
  const hv::Dictionary recorded = restoreFile();
  ASSERT_NE(snapshotPreferences(), before);

  ASSERT_TRUE(disk.fill());
  start.stopLockdown();
  EXPECT_FALSE(start.restoreComplete());
  const hv::Dictionary left = restoreFile();
  EXPECT_FALSE(left.empty());
  for (const auto& [key, value] : left) EXPECT_EQ(value, recorded.get(key)) << key;
  EXPECT_EQ(left.get("ACA_Preference"), kACAEntry);
  // The user's shortcuts are back, or their backup is still there.
  const PreferenceSnapshot onFullDisk = snapshotPreferences();
  auto shortcuts = onFullDisk.find("com.apple.symbolichotkeys.plist");
  const bool shortcutsBack =
      shortcuts != onFullDisk.end() && shortcuts->second == before.at("com.apple.symbolichotkeys.plist");
  EXPECT_TRUE(shortcutsBack || hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()));

  disk.free();
  HVSystemLockdown retry;
  retry.stopLockdown();
  EXPECT_TRUE(retry.restoreComplete());
  EXPECT_EQ(snapshotPreferences(), before);
  EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
  EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()));
}

// The shortcuts' backup was cut short (a power cut soon after the lockdown): it is not put
// back, so the user's file keeps what it holds (never emptied), the backup stays for a person
// or the next try, and the stop does not count as complete (the restore file and the relaunch
// guard stay). Once the backup is whole again a new stop puts the shortcuts back.
TEST_F(LockdownStopFailureTest, ADamagedShortcutsBackupIsNotCopiedBack) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of the backup left; 0: an empty file
  } cases[] = {{"empty", 0}, {"cut-off XML", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    featuresOn();
    const PreferenceSnapshot before = snapshotPreferences();
    HVSystemLockdown start;
    start.startLockdown();
    const std::string backup = HVRestoreFile::hotKeysBackupPath();
    const std::string userFile = HVRestoreFile::userHotKeysPath();
    hv::Result<hv::Data> whole = hv::files::readFile(backup);
    ASSERT_TRUE(whole.ok());
    ASSERT_GT(whole->size(), c.keep);
    const hv::Data damaged(whole->begin(), whole->begin() + static_cast<long>(c.keep));
    ASSERT_TRUE(hv::files::writeFile(backup, damaged, {.mode = 0600}).ok());
    const hv::Result<hv::Data> locked = hv::files::readFile(userFile);
    ASSERT_TRUE(locked.ok());

    start.stopLockdown();
    EXPECT_FALSE(start.restoreComplete());
    EXPECT_EQ(hv::files::readFile(userFile).value(), *locked);
    EXPECT_EQ(hv::files::readFile(backup).value(), damaged);
    EXPECT_TRUE(hv::files::existsNoFollow(HVRestoreFile::path()));
    EXPECT_TRUE(logged("Failed to copy backup plist file"));

    ASSERT_TRUE(hv::files::writeFile(backup, *whole, {.mode = 0600}).ok());
    HVSystemLockdown retry;
    retry.stopLockdown();
    EXPECT_TRUE(retry.restoreComplete());
    EXPECT_EQ(snapshotPreferences(), before);
    EXPECT_FALSE(hv::files::existsNoFollow(backup));
  }
}

// A kill during an atomic write leaves its temporary file; the next lockdown removes those
// of the program's own naming where it writes, regular files only.
TEST_F(LockdownStopFailureTest, TheStartRemovesLeftoversOfInterruptedWrites) {
  const std::string preferences = hv::Paths::preferences();
  const std::string orn = hv::files::parentOf(HVRestoreFile::path());
  ASSERT_TRUE(hv::files::createDirectory(preferences + "/ByHost").ok());
  ASSERT_TRUE(hv::files::createDirectory(orn).ok());
  // The folder writer's temporaries are named as the file writer's.
  const std::vector<std::string> leftovers = {
      preferences + "/.com.apple.dock.plist.tmp-a1B2c3", preferences + "/ByHost/.com.apple.x.plist.tmp-Zz09Qq",
      orn + "/.restoreFile.plist.tmp-xYz123", orn + "/" + hv::files::temporaryNameFor("HVMonitorWatching.plist")};
  const std::vector<std::string> others = {preferences + "/.com.apple.dock.plist.tmp-short",
                                           preferences + "/com.apple.dock.plist.tmp-a1B2c3",
                                           preferences + "/.notes.tmp-a1B2c3.txt", orn + "/.tmp-a1B2c3"};
  for (const std::string& path : leftovers) ASSERT_TRUE(hv::files::writeFile(path, std::string("part")).ok());
  for (const std::string& path : others) ASSERT_TRUE(hv::files::writeFile(path, std::string("mine")).ok());
  // A link of the leftovers' name, and a folder: neither is ours to remove.
  const std::string link = preferences + "/.pbs.plist.tmp-LINK01";
  const std::string folder = preferences + "/.folder.plist.tmp-DIR001";
  ASSERT_TRUE(hv::files::createSymlink(others[0], link).ok());
  ASSERT_TRUE(hv::files::createDirectory(folder).ok());
  // Another user's file of the same form (the test runs as root): not this user's to judge.
  const std::string theirs = preferences + "/.z.plist.tmp-Oth123";
  ASSERT_TRUE(hv::files::writeFile(theirs, std::string("theirs")).ok());
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

  featuresOn();
  HVSystemLockdown start;
  start.startLockdown();
  for (const std::string& path : leftovers) EXPECT_FALSE(hv::files::existsNoFollow(path)) << path;
  for (const std::string& path : others) {
    hv::Result<std::string> text = hv::files::readText(path);
    EXPECT_TRUE(text.ok() && *text == "mine") << path;
  }
  EXPECT_TRUE(hv::files::isSymlink(link));
  EXPECT_TRUE(hv::files::isDirectory(folder));
  hv::Result<std::string> theirText = hv::files::readText(theirs);
  EXPECT_TRUE(theirText.ok() && *theirText == "theirs");
  start.stopLockdown();
}

}  // namespace
}  // namespace lockdowntest
