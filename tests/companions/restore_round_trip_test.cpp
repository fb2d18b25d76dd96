// Both ways back (the browser's stop and the monitor's restore) leave the user's preference
// files byte for byte, mode and owner as they were (no file where there was none, an empty
// one where it was empty): after a start killed right after any of its writes of the restore
// file (between two of its records), and whatever the user's shortcuts file was (private,
// someone else's, a link, a link to no file, empty or broken).
// A restore file neither can read is kept, and nothing counts as put back.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "MonitorRestore.h"
#include "core/CompanionLog.h"
#include "hv/strings.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/desktop_states.h"
#include "lockdown/lockdown_fixture.h"
#include "support/build_paths.h"
#include "support/hang_guard.h"
#include "support/wait_bounds.h"

namespace lockdowntest {
namespace {

enum class Restorer { Browser, Monitor };

const char* nameOf(Restorer restorer) { return restorer == Restorer::Browser ? "the browser's stop" : "the monitor"; }

class RestoreRoundTripTest : public LockdownFixture {
 protected:
  void SetUp() override {
    LockdownFixture::SetUp();
    CompanionLog::setUp(0, 0, 0);
  }
  void TearDown() override {
    CompanionLog::tearDown();
    LockdownFixture::TearDown();
  }

  // A fresh home for one case, with the logs that write into it.
  static void freshLogs() {
    MLog::resetForTesting();
    MLog::setInitialLogPath();
  }

  // A start that runs to its end, then the run ends without its stop (browser and monitor
  // are gone).
  static void startWithoutStop() {
    HVSystemLockdown start;
    start.startLockdown();
    ASSERT_FALSE(start.startFailure().has_value()) << start.startFailure().value_or("");
  }
  // Cuts the file to half its length.
  static void cutShort(const std::string& file) {
    hv::Result<hv::Data> bytes = hv::files::readFile(file);
    ASSERT_TRUE(bytes.ok());
    ASSERT_GT(bytes->size(), 200u);
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(bytes->size() / 2)), 0);
  }

  // Puts back what the restore file names; true when everything is back.
  static bool restore(Restorer restorer) {
    if (restorer == Restorer::Monitor) return MonitorRestore::restoreFromFile();
    HVSystemLockdown stop;
    stop.stopLockdown();
    return stop.restoreComplete();
  }

  // The start sequence in a process of its own, killed right after its nth write of the
  // restore file. Whether it was killed (else it ran to its end).
  static bool startKilledAfterWrite(int n) {
    hv::Command command(std::string(HV_BUILD_DIR) + "/tests/lockdown-start-helper");
    command.environment["HV_FAULT_POINT"] = fmt::format("restore-file-written:{}", n);
    command.timeout = hvtest::kHangGuardSeconds;
    hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
    EXPECT_TRUE(result.ok());
    if (!result.ok()) return false;
    EXPECT_TRUE(result->terminationSignal == SIGKILL || result->succeeded()) << result->standardError;
    return result->terminationSignal == SIGKILL;
  }

  // Everything below `from` into the folder `to`, modes, owners and links as they are.
  static bool copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    hv::Result<hv::CommandResult> copied =
        hv::CommandRunner::shared().run(hv::Command("cp", {"-a", from.string() + "/.", to.string()}));
    EXPECT_TRUE(copied.ok() && copied->succeeded()) << (copied.ok() ? copied->standardError : "cp did not run");
    return copied.ok() && copied->succeeded();
  }
  // The folder `into` holds exactly what `from` holds.
  static bool replaceTree(const std::filesystem::path& into, const std::filesystem::path& from) {
    for (const auto& entry : std::filesystem::directory_iterator(into)) std::filesystem::remove_all(entry.path());
    return copyTree(from, into);
  }
};

TEST_F(RestoreRoundTripTest, AStartKilledBetweenAnyTwoRecordsIsUndoneByteForByte) {
  const struct {
    const char* name;
    std::function<void()> state;
  } states[] = {{"nothing set", [] {}}, {"every feature on", featuresOn}, {"empty files", emptyFilesEverywhere}};
  for (const auto& state : states) {
    bool ranToItsEnd = false;
    for (int n = 1; !ranToItsEnd; ++n) {
      ASSERT_LT(n, 500) << "the start never ran to its end";
      hvtest::TempHome caseHome;
      freshLogs();
      state.state();
      const auto before = preferenceFiles();
      if (!startKilledAfterWrite(n)) {
        ranToItsEnd = true;
        break;
      }
      // One kill serves both ways back: the home as the kill left it is kept, and put back
      // before the second, rather than paying for the start again.
      hvtest::TempDir killed;
      ASSERT_TRUE(copyTree(caseHome.path(), killed.path()));
      for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
        SCOPED_TRACE(fmt::format("{}, killed after write {}, put back by {}", state.name, n, nameOf(restorer)));
        if (restorer == Restorer::Monitor) {
          ASSERT_TRUE(replaceTree(caseHome.path(), killed.path()));
          freshLogs();
        }
        // Twice: a second restore (the next start's, or a monitor after the browser) finds
        // nothing left to do and changes nothing.
        for (int round = 1; round <= 2; ++round) {
          EXPECT_TRUE(restore(restorer)) << "round " << round;
          EXPECT_EQ(preferenceFiles(), before) << "round " << round;
        }
        EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
        EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()));
      }
      hv::test::madeProgress(fmt::format("{}: the kill after write {}", state.name, n));
    }
  }
}

// The shortcuts file as the user had it comes back as it was, whichever way back runs; the
// start goes on (no start ends over the form of the user's file).
TEST_F(RestoreRoundTripTest, TheUsersShortcutsFileComesBackAsItWas) {
  const struct {
    const char* name;
    std::function<void(const std::string& file)> make;
  } files[] = {
      {"private, and someone else's",
       [](const std::string& file) {
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
      {"a link into the user's own folder",
       [](const std::string& file) {
         const std::string target = hv::Paths::join(hv::Paths::home(), "dotfiles/hotkeys.plist");
         ASSERT_TRUE(hv::files::createDirectory(hv::files::parentOf(target), 0700, true).ok());
         ASSERT_EQ(::rename(file.c_str(), target.c_str()), 0);
         ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
         ASSERT_TRUE(hv::files::createSymlink("../../dotfiles/hotkeys.plist", file).ok());
       }},
      {"a link to no file",
       [](const std::string& file) {
         ASSERT_EQ(::unlink(file.c_str()), 0);
         ASSERT_TRUE(hv::files::createSymlink("../../dotfiles/hotkeys.plist", file).ok());
       }},
      {"empty",
       [](const std::string& file) {
         ASSERT_TRUE(hv::files::writeFile(file, std::string_view(), {.mode = 0600}).ok());
       }},
      {"broken",
       [](const std::string& file) {
         ASSERT_TRUE(
             hv::files::writeFile(file, std::string_view("<?xml version=\"1.0\"?><plist><dict><key>3"), {.mode = 0600})
                 .ok());
       }},
  };
  for (const auto& form : files) {
    for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
      SCOPED_TRACE(fmt::format("{}, put back by {}", form.name, nameOf(restorer)));
      hvtest::TempHome caseHome;
      freshLogs();
      featuresOn();
      form.make(HVRestoreFile::userHotKeysPath());
      const auto before = preferenceFiles();
      const std::string target = hv::Paths::join(hv::Paths::home(), "dotfiles/hotkeys.plist");
      const auto targetBefore = hv::files::readFile(target);

      HVSystemLockdown start;
      start.startLockdown();
      EXPECT_FALSE(start.startFailure().has_value()) << start.startFailure().value_or("");
      EXPECT_EQ(preference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys")["32"],
                hv::Value(hv::Dictionary{{"enabled", false}}));

      EXPECT_TRUE(restore(restorer));
      EXPECT_EQ(preferenceFiles(), before);
      if (targetBefore.ok()) {
        hv::Result<hv::Data> targetAfter = hv::files::readFile(target);
        ASSERT_TRUE(targetAfter.ok());
        EXPECT_EQ(*targetAfter, *targetBefore);
        EXPECT_EQ(hv::files::attributes(target, false)->mode, 0640u);
      } else {
        EXPECT_FALSE(hv::files::existsNoFollow(target)) << "made at the end of a link that led nowhere";
      }
      EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
      EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()));
    }
  }
}

// A run that ended without its clean-up left a restore file that cannot be read as a whole
// (cut short, or put there as a link): neither way back knows the values from before, so
// it says that not everything is back, and the file (and with it the relaunch guard) stays
// for a later try, as it was.
TEST_F(RestoreRoundTripTest, ARestoreFileThatCannotBeReadStaysAndNothingCountsAsBack) {
  const struct {
    const char* name;
    std::function<void(const std::string& file)> spoil;
  } forms[] = {
      {"cut short", cutShort},
      {"a link to a copy of it",
       [](const std::string& file) {
         const std::string copy = file + ".copy";
         ASSERT_EQ(::rename(file.c_str(), copy.c_str()), 0);
         ASSERT_TRUE(hv::files::createSymlink(hv::lastPathComponent(copy), file).ok());
       }},
  };
  for (const auto& form : forms) {
    for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
      SCOPED_TRACE(fmt::format("a restore file {}, met by {}", form.name, nameOf(restorer)));
      hvtest::TempHome caseHome;
      freshLogs();
      featuresOn();
      startWithoutStop();
      const std::string file = HVRestoreFile::path();
      form.spoil(file);
      const auto left = hv::files::attributes(file, false);
      const auto leftBytes = hv::files::readFile(file);
      ASSERT_TRUE(left.ok() && leftBytes.ok());

      EXPECT_FALSE(restore(restorer)) << "a file it could not read counted as everything put back";
      const auto kept = hv::files::attributes(file, false);
      EXPECT_TRUE(kept.ok()) << "the only record of the values from before is gone";
      if (!kept.ok()) continue;
      EXPECT_EQ(kept->type, left->type);
      hv::Result<hv::Data> keptBytes = hv::files::readFile(file);
      EXPECT_TRUE(keptBytes.ok() && *keptBytes == *leftBytes);
    }
  }
}

// A run killed in the middle of a preference write leaves the write's temporary beside the
// file, holding the locked values: both ways back remove such leftovers (regular files named
// as the program's temporaries, nothing else), not only the next lockdown.
TEST_F(RestoreRoundTripTest, BothWaysBackRemoveWhatWritesCutShortLeft) {
  for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
    SCOPED_TRACE(nameOf(restorer));
    hvtest::TempHome caseHome;
    freshLogs();
    featuresOn();
    const std::filesystem::path preferences = hv::Paths::preferences();
    // Named like temporaries but no regular files, or regular files named otherwise: they stay.
    const std::filesystem::path link = preferences / ".com.apple.finder.plist.tmp-Link01";
    const std::filesystem::path folder = preferences / ".com.apple.finder.plist.tmp-Fold01";
    const std::filesystem::path other = preferences / ".com.apple.finder.plist.tmp-short";
    std::filesystem::create_symlink("com.apple.dock.plist", link);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(hv::files::writeFile(other.string(), std::string_view("the user's")).ok());
    const auto before = preferenceFiles();
    startWithoutStop();
    const std::vector<std::filesystem::path> leftovers = {
        preferences / ".com.apple.dock.plist.tmp-Ab12Cd",
        preferences / "ByHost/.com.apple.controlcenter.plist.tmp-Zz99Yy",
        std::filesystem::path(hv::files::parentOf(HVRestoreFile::path())) / ".restoreFile.plist.tmp-Qq77Rr",
    };
    for (const std::filesystem::path& leftover : leftovers) {
      std::filesystem::create_directories(leftover.parent_path());
      ASSERT_TRUE(hv::files::writeFile(leftover.string(), std::string_view("locked values")).ok());
    }

    EXPECT_TRUE(restore(restorer));
    for (const std::filesystem::path& leftover : leftovers)
      EXPECT_FALSE(hv::files::existsNoFollow(leftover.string())) << leftover;
    EXPECT_EQ(preferenceFiles(), before);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
}

// The shortcuts backup's record (its digest, whether the user's file was a link) lives in
// the restore file: with that file unreadable, the user's link is never replaced by a copy.
TEST_F(RestoreRoundTripTest, AnUnreadableRestoreFileNeverTurnsTheUsersShortcutsLinkIntoAFile) {
  for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
    SCOPED_TRACE(nameOf(restorer));
    hvtest::TempHome caseHome;
    freshLogs();
    featuresOn();
    const std::string file = HVRestoreFile::userHotKeysPath();
    const std::string target = hv::Paths::join(hv::Paths::home(), "dotfiles/hotkeys.plist");
    ASSERT_TRUE(hv::files::createDirectory(hv::files::parentOf(target), 0700, true).ok());
    ASSERT_EQ(::rename(file.c_str(), target.c_str()), 0);
    ASSERT_TRUE(hv::files::createSymlink("../../dotfiles/hotkeys.plist", file).ok());
    const hv::Result<hv::Data> targetBefore = hv::files::readFile(target);
    ASSERT_TRUE(targetBefore.ok());
    startWithoutStop();
    cutShort(HVRestoreFile::path());

    EXPECT_FALSE(restore(restorer));
    const auto after = hv::files::attributes(file, false);
    ASSERT_TRUE(after.ok());
    // The link's end is untouched, and unless the link itself is back, the backup that can
    // bring it back (with the record in the file kept) stays for the next try.
    const hv::Result<hv::Data> targetAfter = hv::files::readFile(target);
    EXPECT_TRUE(targetAfter.ok() && *targetAfter == *targetBefore);
    EXPECT_TRUE(after->type == hv::files::FileType::Symlink ||
                hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()))
        << "the user's link became a plain file and the backup is gone";
  }
}

// Kept whole, the file serves a later try once it can be read again: that try puts every
// value back and removes it.
TEST_F(RestoreRoundTripTest, AFileReadableAgainLaterIsRestoredAndRemoved) {
  for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
    SCOPED_TRACE(nameOf(restorer));
    hvtest::TempHome caseHome;
    freshLogs();
    featuresOn();
    const auto before = preferenceFiles();
    startWithoutStop();
    const std::string file = HVRestoreFile::path();
    hv::Result<hv::Data> bytes = hv::files::readFile(file);
    ASSERT_TRUE(bytes.ok());
    cutShort(file);
    EXPECT_FALSE(restore(restorer));
    ASSERT_TRUE(hv::files::writeFile(file, *bytes).ok());
    EXPECT_TRUE(restore(restorer));
    EXPECT_EQ(preferenceFiles(), before);
    EXPECT_FALSE(hv::files::existsNoFollow(file));
  }
}

// A file no run owns (no guard, not readable) is written over by a start; its stop puts
// everything back and removes it, whichever way back runs.
TEST_F(RestoreRoundTripTest, AStartOverAGuardlessUnreadableFileIsUndoneWhole) {
  for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
    SCOPED_TRACE(nameOf(restorer));
    hvtest::TempHome caseHome;
    freshLogs();
    featuresOn();
    const auto before = preferenceFiles();
    ASSERT_TRUE(hv::files::writeFile(HVRestoreFile::path(), std::string_view("<?xml"), {.createParents = true}).ok());
    startWithoutStop();
    EXPECT_TRUE(restore(restorer));
    EXPECT_EQ(preferenceFiles(), before);
    EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
    EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()));
  }
}

// Whatever stands at the file's place and cannot be read stays as it is, and nothing counts
// as back.
TEST_F(RestoreRoundTripTest, AnEmptyFileAFolderOrALinkToNothingStays) {
  const struct {
    const char* name;
    std::function<void(const std::string& file)> make;
    hv::files::FileType type;
  } forms[] = {
      {"0 bytes",
       [](const std::string& file) {
         ASSERT_TRUE(hv::files::writeFile(file, std::string_view(), {.createParents = true}).ok());
       },
       hv::files::FileType::Regular},
      {"an empty dictionary cut short",
       [](const std::string& file) {
         ASSERT_TRUE(hv::files::writeFile(file, std::string_view("<plist><dict>"), {.createParents = true}).ok());
       },
       hv::files::FileType::Regular},
      {"a folder", [](const std::string& file) { ASSERT_TRUE(hv::files::createDirectory(file, 0700, true).ok()); },
       hv::files::FileType::Directory},
      {"a link to nothing",
       [](const std::string& file) {
         ASSERT_TRUE(hv::files::createDirectory(hv::files::parentOf(file), 0700, true).ok());
         ASSERT_TRUE(hv::files::createSymlink("nowhere.plist", file).ok());
       },
       hv::files::FileType::Symlink},
  };
  for (const auto& form : forms) {
    for (Restorer restorer : {Restorer::Browser, Restorer::Monitor}) {
      SCOPED_TRACE(fmt::format("{}, met by {}", form.name, nameOf(restorer)));
      hvtest::TempHome caseHome;
      freshLogs();
      setPreference("com.apple.dashboard", "mcx-disabled", hv::Value(true));
      const std::string file = HVRestoreFile::path();
      form.make(file);
      EXPECT_FALSE(restore(restorer));
      const auto kept = hv::files::attributes(file, false);
      ASSERT_TRUE(kept.ok()) << "removed";
      EXPECT_EQ(kept->type, form.type);
      EXPECT_EQ(preference("com.apple.dashboard", "mcx-disabled"), hv::Value(true));
      EXPECT_FALSE(hv::files::existsNoFollow(hv::Paths::join(hv::files::parentOf(file), "nowhere.plist")));
    }
  }
}

// The file spoiled while the run goes on: the stop in the same process puts back what it
// recorded itself and invents nothing.
TEST_F(RestoreRoundTripTest, AFileSpoiledDuringTheRunInventsNoValueAtTheStop) {
  hvtest::TempHome caseHome;
  freshLogs();
  featuresOn();
  const auto before = preferenceFiles();
  HVSystemLockdown lockdown;
  lockdown.startLockdown();
  ASSERT_FALSE(lockdown.startFailure().has_value()) << lockdown.startFailure().value_or("");
  const std::string file = HVRestoreFile::path();
  ASSERT_TRUE(hv::files::writeFile(file, std::string_view("<plist><dict><key>handoff")).ok());
  lockdown.stopLockdown();
  EXPECT_EQ(preferenceFiles(), before);
}

}  // namespace
}  // namespace lockdowntest
