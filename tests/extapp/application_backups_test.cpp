#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/NBStringExtensions.h"
#include "core/SSZipArchive.h"
#include "extapp/extapp_fixture.h"
#include "hv/clock.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/strings.h"
#include "services/HVApplicationBackups.h"
#include "services/HVUnpackRecord.h"
#include "support/child_process.h"
#include "support/file_lease.h"
#include "support/small_file_system.h"
#include "support/wait_bounds.h"

namespace extapptest {
namespace {

namespace fs = std::filesystem;
namespace backups = HVApplicationBackups;

class ApplicationBackupsTest : public ExtAppFixture {
 protected:
  fs::path work;
  void SetUp() override {
    ExtAppFixture::SetUp();
    work = home / "W";
    servicetest::writeText((work / "f.txt").string(), std::string("top\0bytes", 9));
    servicetest::writeText((work / "sub/g.txt").string(), "nested");
  }
  std::string read(const fs::path& path) {
    hv::Result<std::string> text = hv::files::readText(path.string());
    return text.ok() ? *text : std::string("<missing>");
  }
  std::string manifest(const fs::path& folder) { return read(folder / "_.bak-manifest"); }
  // Backups of a top-level working file (f.txt.zip) and of one in a subfolder (sub/g.txt).
  void backUpTopAndNested(const std::string& dataFile) {
    backups::backupDataFile(dataFile, "", (work / "f.txt").string(), "");
    backups::backupDataFile(dataFile, "", (work / "sub/g.txt").string(), work.string());
  }
  // A restore record's entry: "<device> <inode> <path>" of the item at `path`, named
  // `named`, ended by a NUL.
  static std::string recordEntry(const fs::path& path, const std::string& named) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return fmt::format("{} {} {}", st.st_dev, st.st_ino, named) + std::string(1, '\0');
  }
  // The names in a folder, sorted.
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Exchanges `file` and `folder` (which holds "kept.txt") again and again while the clean-up
  // runs 5000 times, never while `remake` looks: it makes the file again once the clean-up took
  // it, under the name it has now. Whether the folder, held open, kept what it held.
  bool folderSurvivesCleanUpsSwapping(const fs::path& file, const fs::path& folder,
                                      const std::function<void(const fs::path& file)>& remake) {
    servicetest::writeText((folder / "kept.txt").string(), "kept");
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (held < 0) return false;
    std::mutex looking;
    std::atomic<bool> done{false};
    std::jthread swapper([&] {
      while (!done) {
        std::lock_guard<std::mutex> lock(looking);
        ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE);
      }
    });
    bool lost = false;
    for (int round = 0; round < 5000 && !lost; ++round) {
      {
        std::lock_guard<std::mutex> lock(looking);
        remake(fs::is_directory(file) ? folder : file);
      }
      backups::removeUnpackLeftovers();
      struct stat kept {};
      lost = ::fstatat(held, "kept.txt", &kept, 0) != 0;
    }
    done = true;
    swapper.join();
    ::close(held);
    return !lost;
  }
  // The backups of "f.txt" and "sub/g.txt" as they were then.
  void expectRestores(const std::string& dataFile, const std::string& top, const std::string& nested) {
    const fs::path restored = home / ("R-" + dataFile);
    fs::remove_all(restored);
    backups::restoreDataFiles(dataFile, restored.string());
    EXPECT_EQ(read(restored / "f.txt"), top);
    EXPECT_EQ(read(restored / "sub/g.txt"), nested);
  }
};

// A chain of `depth` folders named `name` beneath `folder`, made by descriptor (its paths
// are far longer than the system takes), and taken down the same way.
class FolderChain {
 public:
  FolderChain(const fs::path& folder, std::string name, int depth) : folder_(folder), name_(std::move(name)) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
      const int inner =
          ::mkdirat(fd, name_.c_str(), 0755) == 0 ? ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY) : -1;
      ::close(fd);
      fd = inner;
      made_ = level + 1;
    }
    if (fd >= 0) ::close(fd);
  }
  ~FolderChain() {
    // Each step moves the chain below the top folder up by one and removes that folder.
    const int top = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    for (; top >= 0;) {
      const int first = ::openat(top, name_.c_str(), O_RDONLY | O_DIRECTORY);
      if (first < 0) break;
      const bool more = ::renameat(first, name_.c_str(), top, ".chain-rest") == 0;
      ::close(first);
      ::unlinkat(top, name_.c_str(), AT_REMOVEDIR);
      if (!more || ::renameat(top, ".chain-rest", top, name_.c_str()) != 0) break;
    }
    if (top >= 0) ::close(top);
  }
  int made() const { return made_; }

 private:
  fs::path folder_;
  std::string name_;
  int made_ = 0;
};

TEST_F(ApplicationBackupsTest, BackupsAreProtectedAndRestoreByteForByte) {
  backups::backupDataFile("DF1", "", (work / "f.txt").string(), "");
  backups::backupDataFile("DF1", "", (work / "sub/g.txt").string(), work.string());
  const std::string root = backups::getBackupRootPath("DF1");
  EXPECT_EQ(root, (home / "Library/Application Support/ORN/.backup/DF1/").string());
  // The password is the SHA-1 of the data file and the shipped constant.
  EXPECT_EQ(backups::passwordFor("DF1"), nb::sha1(std::string("DF1") + kBackupConstant));
  EXPECT_TRUE(SSZipArchive::isFilePasswordProtectedAtPath(root + "f.txt.zip"));
  EXPECT_TRUE(SSZipArchive::isFilePasswordProtectedAtPath(root + ".bak-info.zip"));
  EXPECT_FALSE(SSZipArchive::isFilePasswordProtectedAtPath(root + "sub-g.txt.zip"));
  EXPECT_FALSE(fs::exists(root + "sub"));  // the staging folder is gone
  EXPECT_FALSE(fs::exists(root + ".bak-info"));

  fs::path restored = home / "R";
  backups::restoreDataFiles("DF1", restored.string());
  EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
  EXPECT_EQ(read(restored / "sub/g.txt"), "nested");
  EXPECT_FALSE(fs::exists(restored / ".bak-info"));
  std::string listed = manifest(restored);
  for (const char* name : {"f.txt", "sub/", "sub/g.txt"}) EXPECT_NE(listed.find(name), std::string::npos) << listed;
}

TEST_F(ApplicationBackupsTest, RestoreWithoutBackupOrWithExpiredBackup) {
  fs::path target = home / "new/W";
  backups::restoreDataFiles("never", target.string());
  EXPECT_EQ(manifest(target), ";$NE");

  backups::backupDataFile("DF2", "", (work / "f.txt").string(), "");
  const std::string root = backups::getBackupRootPath("DF2");
  ASSERT_TRUE(hv::files::setModificationDate(root, hv::Clock::shared().now() - 8 * 86400).ok());
  backups::restoreDataFiles("DF2", target.string());
  EXPECT_EQ(manifest(target), ";$EE");
  EXPECT_FALSE(fs::exists(root));
}

// A restore that finds a backup expired removes it; one it cannot remove whole (a chain of
// folders deeper than a removal reaches) stays expired, whichever date said so and whatever
// renews the folder's date meanwhile (each removal in it, or one stopped by a quit), until a
// later restore has removed it all.
TEST_F(ApplicationBackupsTest, AnExpiredBackupStaysExpiredUntilItIsGone) {
  struct Row {
    const char* expiredBy;
    std::string dataFile;
    bool byItsInfoArchive;  // else by the folder's date alone
  };
  const Row rows[] = {{"its info archive's date, the folder's renewed since", "byinfo", true},
                      {"the folder's date alone", "byfolder", false}};
  const double backedUpAt = hv::Clock::shared().now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expiredBy);
    backups::backupDataFile(row.dataFile, "", (work / "f.txt").string(), "");
    const std::string root = backups::getBackupRootPath(row.dataFile);
    // Nine days on, the info archive's date as old as the folder's; or now, the folder's date
    // set nine days back.
    hv::ScopedClock later(std::make_shared<hv::VirtualClock>(backedUpAt + (row.byItsInfoArchive ? 9 * 86400 : 0)));
    const fs::path target = home / ("R-" + row.dataFile);
    const auto restoredManifest = [&] {
      backups::restoreDataFiles(row.dataFile, target.string());
      return manifest(target);
    };
    {
      // In a folder of its own, so that taking it down later leaves the backup folder's date.
      fs::create_directory(root + "d");
      const int depth = static_cast<int>(hv::DirectoryBeneath::kRemoveDepthLimit);
      FolderChain chain(root + "d", "c", depth);
      ASSERT_EQ(chain.made(), depth);
      if (!row.byItsInfoArchive) {
        ASSERT_TRUE(hv::files::setModificationDate(root, hv::Clock::shared().now() - 9 * 86400).ok());
      }
      EXPECT_EQ(restoredManifest(), ";$EE");
      ASSERT_TRUE(fs::exists(root));
      if (row.byItsInfoArchive) {
        ASSERT_TRUE(hv::files::setModificationDate(root, hv::Clock::shared().now()).ok());
      }
      EXPECT_EQ(restoredManifest(), ";$EE");
      EXPECT_FALSE(fs::exists(target / "f.txt"));
    }
    EXPECT_EQ(restoredManifest(), ";$EE");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(restoredManifest(), ";$NE");
  }
}

TEST_F(ApplicationBackupsTest, ArchiveThatDoesNotOpenWithItsPasswordRestoresNothing) {
  backups::backupDataFile("DF3", "", (work / "f.txt").string(), "");
  const std::string root = backups::getBackupRootPath("DF3");
  fs::remove(root + "f.txt.zip");
  ASSERT_TRUE(SSZipArchive::createZipFileAtPath(root + "f.txt.zip", {(work / "f.txt").string()}, std::string("other")));
  fs::path target = home / "T";
  backups::restoreDataFiles("DF3", target.string());
  EXPECT_FALSE(fs::exists(target / "f.txt"));
  EXPECT_EQ(manifest(target), "");
}

TEST_F(ApplicationBackupsTest, NamesWithPathPartsStayOutOfOtherFolders) {
  // A NUL would cut the name to "DF5", whose backup must stay as it is.
  backups::backupDataFile("DF5", "", (work / "f.txt").string(), "");
  const std::string cut("DF5\0x", 5);
  for (const std::string& dataFile :
       {std::string("../escape"), std::string("a/b"), std::string(".."), std::string(), cut}) {
    EXPECT_EQ(backups::getBackupRootPath(dataFile), "") << dataFile;
    backups::backupDataFile(dataFile, "", (work / "f.txt").string(), "");
  }
  backups::restoreDataFiles(cut, (home / "R5").string());
  backups::backupDataFile("DF5", "", (work / "f.txt").string() + std::string("\0/../x", 7), "");
  backups::restoreDataFiles("DF5", (home / "R5").string() + std::string("\0x", 2));
  EXPECT_TRUE(fs::exists(backups::getBackupRootPath("DF5") + "f.txt.zip"));
  EXPECT_FALSE(fs::exists(home / "R5" / backups::kManifestName));
  servicetest::writeText((home / "outside.txt").string(), "x");
  backups::backupDataFile("DF4", "", work.string() + "/../outside.txt", work.string());  // climbs out of the base
  EXPECT_FALSE(fs::exists(home / "Library/Application Support/ORN/escape"));
  EXPECT_FALSE(fs::exists(home / "Library/Application Support/ORN/.backup/a"));
  EXPECT_FALSE(fs::exists(home / "Library/Application Support/ORN/.backup/outside.txt"));
  EXPECT_FALSE(fs::exists(backups::getBackupRootPath("DF4") + "..-outside.txt.zip"));
}

// Spellings of one working file and its base path ("./", "x/..", doubled separators, "~")
// name the same backup: it is replaced, and every other backup stays and restores.
TEST_F(ApplicationBackupsTest, SpellingsOfAPathNameTheSameBackup) {
  const std::string w = work.string();
  fs::create_directories(work / "x");  // the system walks "x/.." where the file is read
  backups::backupDataFile("dl", "", (work / "f.txt").string(), w);
  backups::backupDataFile("dl", "", (work / "sub/g.txt").string(), w);
  const std::string root = backups::getBackupRootPath("dl");
  const std::vector<std::string> kept = {".bak-info.zip", "f.txt.zip", "sub-g.txt.zip"};
  ASSERT_EQ(names(root), kept);
  const struct {
    std::string working, base;
  } cases[] = {
      {w + "/./sub/g.txt", w},         {w + "/sub/./g.txt", w},      {w + "/x/../sub/g.txt", w},
      {w + "/../W/sub/g.txt", w},      {w + "//sub//g.txt", w},      {w + "/sub/g.txt", w + "/./"},
      {w + "/sub/g.txt", w + "/x/.."}, {w + "/sub/g.txt", w + "//"}, {"~/W/sub/g.txt", w},
      {w + "/sub/g.txt", "~/./W"},     {w + "/./f.txt", w},          {w + "/x/../f.txt", w + "/."},
  };
  std::string top = read(work / "f.txt"), nested = read(work / "sub/g.txt");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.working + " under " + c.base);
    const std::string text = "round " + std::to_string(++round);
    servicetest::writeText((work / "sub/g.txt").string(), text);
    servicetest::writeText((work / "f.txt").string(), text);
    backups::backupDataFile("dl", "", c.working, c.base);
    EXPECT_EQ(names(root), kept);
    (c.working.ends_with("f.txt") ? top : nested) = text;
    expectRestores("dl", top, nested);
  }
}

// A path through a link followed by "..": "W/lnk/../f.txt" reads the folder the link leads
// to, so a backup of it would replace W/f.txt's with another file, and a restore into
// "W/lnk/.." would write there. Both are refused; the spelled-out paths still work.
TEST_F(ApplicationBackupsTest, PathsThroughALinkAndDotDotAreRefused) {
  servicetest::writeText((work / "sub/f.txt").string(), "another file");
  fs::create_directory_symlink(work / "sub/in", work / "lnk");
  fs::create_directories(work / "sub/in");
  backups::backupDataFile("ln", "", (work / "f.txt").string(), "");
  backups::backupDataFile("ln", "", (work / "lnk/../f.txt").string(), "");
  backups::backupDataFile("ln", "", (work / "lnk/../f.txt").string(), work.string());
  EXPECT_EQ(names(backups::getBackupRootPath("ln")), (std::vector<std::string>{".bak-info.zip", "f.txt.zip"}));
  backups::restoreDataFiles("ln", (work / "lnk/..").string());
  EXPECT_EQ(read(work / "sub/f.txt"), "another file");
  EXPECT_FALSE(fs::exists(work / "sub" / backups::kManifestName));
  expectRestores("ln", std::string("top\0bytes", 9), "<missing>");
}

// A backup that cannot be written whole (the disk is full) leaves the previous one as it
// was, and leaves nothing of itself.
TEST_F(ApplicationBackupsTest, ABackupThatCannotBeWrittenKeepsThePreviousOne) {
  hvtest::SmallFileSystem disk(home / "Library/Application Support/ORN/.backup", 1u << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  backups::backupDataFile("full", "", (work / "f.txt").string(), "");
  backups::backupDataFile("full", "", (work / "sub/g.txt").string(), work.string());
  const std::string root = backups::getBackupRootPath("full");
  const std::vector<std::string> kept = names(root);
  ASSERT_EQ(kept, (std::vector<std::string>{".bak-info.zip", "f.txt.zip", "sub-g.txt.zip"}));
  servicetest::writeText((work / "f.txt").string(), "changed");
  servicetest::writeText((work / "sub/g.txt").string(), "changed");
  ASSERT_TRUE(disk.fill());
  backups::backupDataFile("full", "", (work / "f.txt").string(), "");
  backups::backupDataFile("full", "", (work / "sub/g.txt").string(), work.string());
  EXPECT_EQ(names(root), kept);
  disk.free();
  expectRestores("full", std::string("top\0bytes", 9), "nested");
}

// A manifest that cannot be written on a full disk leaves no list: the last restore's would
// read as this one's, without what the application has added since.
TEST_F(ApplicationBackupsTest, ARestoreOnAFullDiskLeavesNoEarlierManifest) {
  backups::backupDataFile("fullwork", "", (work / "f.txt").string(), "");
  const fs::path restored = home / "R-fullwork";
  hvtest::SmallFileSystem disk(restored, 1u << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  backups::restoreDataFiles("fullwork", restored.string());
  ASSERT_EQ(manifest(restored), "f.txt");
  servicetest::writeText((restored / "later.txt").string(), "the application's, since");
  // Names enough that the new list needs more room than the last one frees as it goes.
  for (int i = 0; i < 30; ++i)
    servicetest::writeText((restored / (std::string(200, 'n') + std::to_string(i))).string(), "x");
  ASSERT_TRUE(disk.fill());
  backups::restoreDataFiles("fullwork", restored.string());
  EXPECT_EQ(manifest(restored), "<missing>");
  EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
}

// A restore the disk fills up on the way brings back what there is room for and leaves no
// list, which would tell the application that all its files are back; nor the list a backup
// holds. With room again, the next restore is whole and lists it all.
TEST_F(ApplicationBackupsTest, ARestoreCutShortByAFullDiskLeavesNoManifest) {
  const std::string big(256u << 10, 'b');
  servicetest::writeText((work / "big.bin").string(), big);
  servicetest::writeText((work / "_.bak-manifest").string(), "big.bin::f.txt");
  for (const char* name : {"f.txt", "big.bin", "_.bak-manifest"})
    backups::backupDataFile("short", "", (work / name).string(), "");
  const fs::path restored = home / "R-short";
  hvtest::SmallFileSystem disk(restored, 1u << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  ASSERT_TRUE(disk.fillLeaving(96u << 10));
  backups::restoreDataFiles("short", restored.string());
  EXPECT_EQ(read(restored / "big.bin"), "<missing>");
  EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
  EXPECT_EQ(manifest(restored), "<missing>");
  disk.free();
  backups::restoreDataFiles("short", restored.string());
  EXPECT_EQ(read(restored / "big.bin"), big);
  const std::string listed = manifest(restored);
  EXPECT_TRUE(listed == "f.txt::big.bin" || listed == "big.bin::f.txt") << listed;
}

// An archive damaged after it was written does not bring its file back: the restore is not
// whole, whether the damage is in its data or cuts off its index.
// Flips the bits of one byte of the first record of a zip's index (its central directory).
void flipIndexByte(const fs::path& zip, size_t offset) {
  hv::Result<std::string> all = hv::files::readText(zip.string());
  ASSERT_TRUE(all.ok());
  const size_t record = all->find(std::string("PK\x01\x02", 4));
  ASSERT_NE(record, std::string::npos);
  std::string damaged = *all;
  damaged[record + offset] = static_cast<char>(damaged[record + offset] ^ 0x55);
  servicetest::writeText(zip.string(), damaged);
}

TEST_F(ApplicationBackupsTest, ADamagedArchiveLeavesNoManifest) {
  std::string noise(200000, '\0');
  std::mt19937 bytes(3);
  for (char& c : noise) c = static_cast<char>(bytes());
  servicetest::writeText((work / "big.bin").string(), noise);
  struct Damage {
    const char* name;
    std::function<void(const fs::path&, uintmax_t)> apply;
  } damages[] = {
      {"data overwritten",
       [](const fs::path& zip, uintmax_t size) {
         std::fstream file(zip, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(size / 2));
         file.write("\x13\x37\x13\x37\x13\x37\x13\x37", 8);
       }},
      {"index cut off", [](const fs::path& zip, uintmax_t size) { fs::resize_file(zip, size - 40); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string dataFile = std::string("dmg-") + (damage.name[0] == 'd' ? "data" : "index");
    backups::backupDataFile(dataFile, "", (work / "f.txt").string(), "");
    backups::backupDataFile(dataFile, "", (work / "big.bin").string(), "");
    bool damaged = false;
    for (const auto& entry : fs::recursive_directory_iterator(backups::getBackupRootPath(dataFile))) {
      if (entry.path().extension() != ".zip" || entry.file_size() < 100000) continue;
      damage.apply(entry.path(), entry.file_size());
      damaged = true;
    }
    ASSERT_TRUE(damaged);
    const fs::path restored = home / ("R-" + dataFile);
    backups::restoreDataFiles(dataFile, restored.string());
    EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
    EXPECT_NE(read(restored / "big.bin"), noise);
    EXPECT_EQ(manifest(restored), "<missing>");
  }
}

// An archive that brings its file back in no way: its entry damaged in the index, so that it
// does not open (as one under another password does not: only the password's case leaves the
// rest of the restore whole), or an archive with no entry at all.
TEST_F(ApplicationBackupsTest, AnArchiveThatBringsNoFileBackLeavesNoManifest) {
  const struct {
    const char* damage;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"method in the index", [](const fs::path& zip) { flipIndexByte(zip, 10); }},
      {"where the header lies, in the index", [](const fs::path& zip) { flipIndexByte(zip, 43); }},
      // The index names another file than the entry's own header does.
      {"the file's name in the index", [](const fs::path& zip) { flipIndexByte(zip, 46); }},
      {"no entry",
       [](const fs::path& zip) { servicetest::writeText(zip.string(), "PK\x05\x06" + std::string(18, '\0')); }},
  };
  int made = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.damage);
    const std::string dataFile = "nothing-back-" + std::to_string(made++);
    backUpTopAndNested(dataFile);
    damage.apply(fs::path(backups::getBackupRootPath(dataFile)) / "f.txt.zip");
    const fs::path restored = home / ("R-" + dataFile);
    backups::restoreDataFiles(dataFile, restored.string());
    EXPECT_EQ(names(restored), std::vector<std::string>{"sub"});
    EXPECT_EQ(read(restored / "sub/g.txt"), "nested");
    EXPECT_EQ(manifest(restored), "<missing>");
  }
}

// A file or a link where a backed-up file's folder goes: that file cannot come back, and the
// restore is short; the others still come back, and what stood in the way stays as it was.
TEST_F(ApplicationBackupsTest, SomethingInTheWayOfAFolderLeavesNoManifest) {
  const struct {
    const char* inTheWay;
    std::function<void(const fs::path&)> put;
  } ways[] = {
      {"a file", [](const fs::path& sub) { servicetest::writeText(sub.string(), "mine"); }},
      {"a link to a folder inside",
       [](const fs::path& sub) {
         fs::create_directories(sub.parent_path() / "inner");
         fs::create_symlink("inner", sub);
       }},
      {"a dangling link", [](const fs::path& sub) { fs::create_symlink("nowhere", sub); }},
  };
  backUpTopAndNested("way");
  int made = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.inTheWay);
    const fs::path restored = home / ("R" + std::to_string(made++));
    fs::create_directories(restored);
    way.put(restored / "sub");
    backups::restoreDataFiles("way", restored.string());
    EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
    EXPECT_TRUE(fs::is_symlink(restored / "sub") || read(restored / "sub") == "mine");
    EXPECT_FALSE(fs::exists(restored / "inner/g.txt"));
    EXPECT_EQ(manifest(restored), "<missing>");
  }
}

// The list names the application's files only: not a list or a list's temporary, which a
// backup may hold (the application backed up what the last restore left).
TEST_F(ApplicationBackupsTest, AManifestNamesNoManifestNorItsTemporary) {
  const fs::path lists = home / "L";
  for (const char* name : {"_.bak-manifest", "._.bak-manifest.tmp-Ab12Cd"}) {
    servicetest::writeText((lists / name).string(), "a list's");
    backups::backupDataFile("lists", "", (lists / name).string(), "");
  }
  backups::backupDataFile("lists", "", (work / "f.txt").string(), "");
  const fs::path restored = home / "R-lists";
  backups::restoreDataFiles("lists", restored.string());
  EXPECT_EQ(manifest(restored), "f.txt");
}

// A list's temporary that a restore's end cut short goes with the next restore; what else lies
// under such a name is not this program's to remove: another user's file, a link (nor where it
// leads), a pipe, a folder.
TEST_F(ApplicationBackupsTest, OnlyThisUsersOwnFilesGoAsAListsLeftovers) {
  backups::backupDataFile("left", "", (work / "f.txt").string(), "");
  const fs::path restored = home / "R-left";
  const fs::path outside = home / "outside.txt";
  servicetest::writeText(outside.string(), "elsewhere");
  auto named = [&](const char* random) { return restored / (std::string("._.bak-manifest.tmp-") + random); };
  servicetest::writeText(named("Own001").string(), "half a list");
  servicetest::writeText(named("Other1").string(), "another user's");
  ASSERT_EQ(::chown(named("Other1").c_str(), 4242, 4242), 0) << std::strerror(errno);
  fs::create_symlink(outside, named("Link01"));
  ASSERT_EQ(::mkfifo(named("Pipe01").c_str(), 0600), 0) << std::strerror(errno);
  fs::create_directories(named("Dir001"));
  backups::restoreDataFiles("left", restored.string());
  EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
  EXPECT_FALSE(fs::exists(fs::symlink_status(named("Own001"))));
  EXPECT_EQ(read(named("Other1")), "another user's");
  EXPECT_TRUE(fs::is_symlink(named("Link01")));
  EXPECT_EQ(read(outside), "elsewhere");
  EXPECT_TRUE(fs::is_fifo(named("Pipe01")));
  EXPECT_TRUE(fs::is_directory(named("Dir001")));
}

// The application's folder under the manifest's name is no list: no manifest is written over
// it, and it stays with all it holds, whether the walk was done or refused (too deep).
TEST_F(ApplicationBackupsTest, AFolderUnderTheManifestsNameStays) {
  backups::backupDataFile("mfolder", "", (work / "f.txt").string(), "");
  for (const int depth : {0, 200}) {
    SCOPED_TRACE(depth);
    const fs::path restored = home / fmt::format("R-mfolder-{}", depth);
    servicetest::writeText((restored / "_.bak-manifest/kept.txt").string(), "the application's");
    FolderChain chain(restored, "d", depth);
    hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(restored.string());
    ASSERT_TRUE(folder.ok());
    backups::restoreInto("mfolder", backups::passwordFor("mfolder"), *folder);
    EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
    EXPECT_EQ(read(restored / "_.bak-manifest/kept.txt"), "the application's");
  }
}

// A backup ended half way (a quit, a crash) leaves its temporaries: the next backup or
// restore removes those of ended processes, and a restore never takes an archive from one.
TEST_F(ApplicationBackupsTest, TemporariesOfAnEndedBackupGoWithTheNextOne) {
  backups::backupDataFile("tmp", "", (work / "f.txt").string(), "");
  // A working file may look like a temporary by its name: its backup is a backup.
  servicetest::writeText((work / ".hvtmp-1-0").string(), "named alike");
  backups::backupDataFile("tmp", "", (work / ".hvtmp-1-0").string(), "");
  const std::string root = backups::getBackupRootPath("tmp");
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const std::string stale = root + ".hvtmp-" + std::to_string(ended->pid()) + "-0";
  const std::string live = root + ".hvtmp-" + std::to_string(::getpid()) + "-999999";
  servicetest::writeText((home / "inflight.txt").string(), "half written");
  for (const std::string& folder : {stale, live}) {
    fs::create_directories(folder);
    ASSERT_TRUE(SSZipArchive::createZipFileAtPath(folder + "/inflight.txt.zip", {(home / "inflight.txt").string()},
                                                  backups::passwordFor("tmp")));
  }
  servicetest::writeText(root + "huge.bin.zip.piu1jf", "an archiver's temporary");
  const fs::path restored = home / "R";
  backups::restoreDataFiles("tmp", restored.string());
  EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
  EXPECT_FALSE(fs::exists(restored / "inflight.txt"));
  EXPECT_EQ(read(restored / ".hvtmp-1-0"), "named alike");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(root + "huge.bin.zip.piu1jf"));
  EXPECT_TRUE(fs::exists(live));  // this process's own, still being written
  fs::remove_all(live);
  backups::backupDataFile("tmp", "", (work / "f.txt").string(), "");
  EXPECT_EQ(names(root), (std::vector<std::string>{".bak-info.zip", ".hvtmp-1-0.zip", "f.txt.zip"}));
}

// A restore that stops half way removes its temporary by name: a folder the application swaps
// in under that name meanwhile stays with all it holds.
TEST_F(ApplicationBackupsTest, ARestoreStoppedHalfWayKeepsAFolderSwappedInForItsTemporary) {
  servicetest::writeText((work / "big.bin").string(), std::string(1u << 20, 'z'));
  backups::backupDataFile("swapped", "", (work / "big.bin").string(), "");
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  std::string temporary;
  const SSZipTemporaryNotice swapIn = [&](const std::string& relativePath, const hv::OpenFile* made) {
    if (!made) return;
    temporary = relativePath;
    fs::rename(work / relativePath, work / "moved");
    servicetest::writeText((work / relativePath / "kept.txt").string(), "the application's");
  };
  EXPECT_FALSE(SSZipArchive::unzipFileAtPath(backups::getBackupRootPath("swapped") + "big.bin.zip", *folder, true,
                                             backups::passwordFor("swapped"), nullptr, 512u << 10, swapIn,
                                             SSZipEntryNames::AsStored));
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(read(work / temporary / "kept.txt"), "the application's");
}

// The number of this process's last staging folder, seen made by one backup of "f.txt".
int lastStagingNumberOf(const std::string& dataFile, const fs::path& file) {
  const std::string root = backups::getBackupRootPath(dataFile);
  fs::create_directories(root);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, root.c_str(), IN_CREATE) < 0) return -1;
  backups::backupDataFile(dataFile, "", file.string(), "");
  const std::string prefix = ".hvtmp-" + std::to_string(::getpid()) + "-";
  int number = -1;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n = ::read(watch, events, sizeof events), at = 0; n > 0 && at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    const std::string name = event->len > 0 ? event->name : "";
    if (name.starts_with(prefix)) number = std::atoi(name.c_str() + prefix.size());
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ::close(watch);
  return number;
}

// The application may put a link under the name of a folder the backup removes (the next
// staging folder's, or an expired backup folder's): what it leads to stays.
TEST_F(ApplicationBackupsTest, ALinkAtAFolderTheBackupRemovesLeadsNowhereElse) {
  const fs::path outside = home / "outside";
  const std::pair<const char*, std::function<void()>> shapes[] = {
      {"the next staging folder",
       [&] {
         const int last = lastStagingNumberOf("staged", work / "f.txt");
         ASSERT_GE(last, 0);
         const std::string root = backups::getBackupRootPath("staged");
         fs::create_directory_symlink(outside, fmt::format("{}.hvtmp-{}-{}", root, ::getpid(), last + 1));
         backups::backupDataFile("staged", "", (work / "f.txt").string(), "");
       }},
      {"an expired backup folder",
       [&] {
         const fs::path root = fs::path(backups::getBackupRootPath("expired")).parent_path();
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(outside, root);
         ASSERT_TRUE(hv::files::setModificationDate(outside.string(), hv::Clock::shared().now() - 9 * 86400).ok());
         backups::restoreDataFiles("expired", (home / "R-expired").string());
         EXPECT_EQ(manifest(home / "R-expired"), ";$NE");  // a link is no backup folder
       }},
  };
  for (const auto& [shape, run] : shapes) {
    SCOPED_TRACE(shape);
    servicetest::writeText((outside / "kept.txt").string(), "kept");
    servicetest::writeText((outside / "sub/kept.txt").string(), "kept");
    run();
    EXPECT_EQ(read(outside / "kept.txt"), "kept");
    EXPECT_EQ(read(outside / "sub/kept.txt"), "kept");
  }
}

// The staging folder, and the folder a subfolder's copy is made in, are made and held by
// descriptor: swapped for a link to a folder elsewhere while the backup runs, nothing is
// written where the link leads. The backup is held at its first open of the working file (a
// lease on it) while the swap is made.
TEST_F(ApplicationBackupsTest, AStagingFolderSwappedForALinkLeadsNowhereElse) {
  const fs::path outside = home / "outside";
  struct Row {
    const char* shape;
    fs::path file;
    std::string base;
    std::string swapped;  // beneath the staging folder
  };
  const Row rows[] = {
      {"the staging folder", work / "f.txt", "", ""},
      {"the copy's folder", work / "sub/g.txt", work.string(), "files"},
  };
  const std::string root = backups::getBackupRootPath("swap");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    servicetest::writeText((outside / "kept.txt").string(), "kept");
    servicetest::writeText((outside / "sub/kept.txt").string(), "kept");
    fs::create_directories(root);
    hvtest::FileLease lease(row.file.string());
    ASSERT_TRUE(lease.held()) << lease.error();
    std::jthread backup([&] { backups::backupDataFile("swap", "", row.file.string(), row.base); });
    EXPECT_TRUE(hvtest::pollUntil([&] { return lease.broken(); }));
    std::vector<std::string> staging;
    for (const std::string& name : names(root))
      if (name.starts_with(fmt::format(".hvtmp-{}-", ::getpid()))) staging.push_back(name);
    EXPECT_EQ(staging.size(), 1u);
    if (staging.size() == 1) {
      const fs::path swapped =
          row.swapped.empty() ? fs::path(root) / staging.front() : fs::path(root) / staging.front() / row.swapped;
      fs::rename(swapped, swapped.parent_path() / "aside");
      fs::create_directory_symlink(outside, swapped);
    }
    lease.release();
    backup.join();
    EXPECT_EQ(names(outside), (std::vector<std::string>{"kept.txt", "sub"}));
    EXPECT_EQ(names(outside / "sub"), std::vector<std::string>{"kept.txt"});
    fs::remove_all(root);
  }
}

// The backup folder is reached from the application's folder without following a link, and
// so is its hashed folder: with ".backup" a link to a folder elsewhere, a backup writes nothing
// there and a restore of an old backup removes nothing there; with ".hvhashed" a link, no
// archive is written or removed where it leads.
TEST_F(ApplicationBackupsTest, ABackupFolderTheApplicationMadeALinkLeadsNowhereElse) {
  const fs::path backupFolder = hv::Paths::applicationSupport() + "/ORN/.backup";
  const fs::path outside = home / "outside";
  servicetest::writeText((outside / "Documents/kept.txt").string(), "kept");
  ASSERT_TRUE(
      hv::files::setModificationDate((outside / "Documents").string(), hv::Clock::shared().now() - 9 * 86400).ok());
  fs::create_directories(backupFolder.parent_path());
  fs::create_directory_symlink(outside, backupFolder);
  backups::backupDataFile("linked", "", (work / "f.txt").string(), "");
  backups::restoreDataFiles("Documents", (home / "R-linked").string());
  EXPECT_EQ(names(outside), std::vector<std::string>{"Documents"});
  EXPECT_EQ(read(outside / "Documents/kept.txt"), "kept");
  EXPECT_EQ(fs::symlink_status(backupFolder).type(), fs::file_type::symlink);

  fs::remove(backupFolder);
  backups::backupDataFile("hashed", "", (work / "f.txt").string(), "");
  fs::create_directory_symlink(outside, backups::getBackupRootPath("hashed") + ".hvhashed");
  const std::string sameName = nb::sha1("f.txt") + ".zip";  // a hashed copy of f.txt's would be named so
  servicetest::writeText((outside / sameName).string(), "kept");
  servicetest::writeText((work / ".bak-info").string(), "named as the info archive");  // archived hashed
  backups::backupDataFile("hashed", "", (work / ".bak-info").string(), "");
  backups::backupDataFile("hashed", "", (work / "f.txt").string(), "");
  std::vector<std::string> kept = {"Documents", sameName};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(outside), kept);
  EXPECT_EQ(read(outside / sameName), "kept");
}

// The application's folder itself a link: nothing this program keeps there (backups,
// restore records) is written, read or removed where it leads.
TEST_F(ApplicationBackupsTest, TheApplicationsFolderMadeALinkLeadsNowhereElse) {
  const fs::path application = hv::Paths::applicationSupport() + "/ORN";
  const fs::path outside = home / "outside";
  servicetest::writeText((outside / ".backup/kept/f.txt.zip").string(), "kept");
  fs::create_directories(application.parent_path());
  fs::create_directory_symlink(outside, application);
  backups::backupDataFile("kept", "", (work / "f.txt").string(), "");
  backups::restoreDataFiles("kept", (home / "R-linked").string());
  {
    hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
    ASSERT_TRUE(folder.ok());
    hv::Result<hv::OpenFile> file = folder->openFile("f.txt", O_RDONLY);
    ASSERT_TRUE(file.ok());
    HVUnpackRecord running(*folder);
    running.notice()("f.txt", &*file);
  }
  backups::removeUnpackLeftovers();
  EXPECT_EQ(names(outside), std::vector<std::string>{".backup"});
  EXPECT_EQ(names(outside / ".backup"), std::vector<std::string>{"kept"});
  EXPECT_EQ(names(outside / ".backup/kept"), std::vector<std::string>{"f.txt.zip"});
  EXPECT_EQ(read(outside / ".backup/kept/f.txt.zip"), "kept");
  EXPECT_EQ(read(home / "R-linked/f.txt"), "<missing>");
}

// A backup folder the application filled with names, or with long paths of archives: a
// restore looks at a bounded number of names and keeps a bounded number of bytes of archive
// paths, and beyond either restores nothing rather than walk and try them all.
TEST_F(ApplicationBackupsTest, ABackupFolderFilledWithNamesIsRefusedAtItsBound) {
  const auto fill = [](const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      const int fd = ::open((folder / fmt::format("{}.zip", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  struct Row {
    const char* name;
    fs::path junk;  // beneath the backup folder
    int count;      // past the bound
    int within;     // removed to be within it
  };
  const std::string longName(250, 'l');
  fs::path deep = "deep";
  for (int level = 0; level < 14; ++level) deep /= longName;  // each archive path over 3,500 bytes
  const Row rows[] = {{"names", "junk", 65536, 8}, {"bytes of archive paths", deep, 5000, 500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dataFile = fmt::format("filled-{}", row.count);
    backups::backupDataFile(dataFile, "", (work / "f.txt").string(), "");
    const fs::path junk = backups::getBackupRootPath(dataFile) / row.junk;
    fill(junk, row.count);
    const fs::path refused = home / ("R-" + dataFile), within = home / ("R-within-" + dataFile);
    backups::restoreDataFiles(dataFile, refused.string());
    EXPECT_EQ(read(refused / "f.txt"), "<missing>");
    for (int i = 0; i < row.within; ++i) fs::remove(junk / fmt::format("{}.zip", i));
    backups::restoreDataFiles(dataFile, within.string());
    EXPECT_EQ(read(within / "f.txt"), std::string("top\0bytes", 9));
  }
}

// Working files whose archive names meet ("a/b-c.txt", "a-b/c.txt", "a-b-c.txt" all give
// "a-b-c.txt.zip"): that archive stays the first file's, the others get their own, and each
// later backup replaces its own file's archive only.
TEST_F(ApplicationBackupsTest, FilesWhoseArchiveNamesMeetKeepAnArchiveEach) {
  const std::vector<std::string> files = {"a/b-c.txt", "a-b/c.txt", "a-b-c.txt"};
  const std::string root = backups::getBackupRootPath("meet");
  for (const std::string round : {"first ", "second "}) {
    for (const std::string& file : files) {
      servicetest::writeText((work / file).string(), round + file);
      backups::backupDataFile("meet", "", (work / file).string(), work.string());
    }
  }
  size_t archives = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) archives += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(archives, 4u);  // with the info archive
  EXPECT_EQ(SSZipArchive::entryNamesAtPath(root + "a-b-c.txt.zip"), (std::vector<std::string>{"a/b-c.txt"}));
  const fs::path restored = home / "R-meet";
  backups::restoreDataFiles("meet", restored.string());
  for (const std::string& file : files) EXPECT_EQ(read(restored / file), "second " + file);
}

// Names that do not fit the archive's naming (too long once ".zip" is added, the info
// archive's own, bytes that are no UTF-8) are backed up, replaced by the next backup and
// restored under the same name, and every other backup stays.
TEST_F(ApplicationBackupsTest, EveryFileNameIsBackedUpAndRestoredAsItIs) {
  const struct {
    std::string relative;
    bool underBase;
  } cases[] = {
      {std::string(252, 'l'), false},
      {std::string(255, 'm'), false},
      {"sub/" + std::string(255, 'n'), true},
      {".bak-info", false},
      {".bak-info", true},
      {"caf\xe9.txt", false},
      {"sub/\xff\xfe name", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(c.relative.size()) + " bytes");
    const std::string dataFile = "names" + std::to_string(++round);
    const std::string base = c.underBase ? work.string() : "";
    backups::backupDataFile(dataFile, "", (work / "f.txt").string(), "");
    const std::string root = backups::getBackupRootPath(dataFile);
    for (const char* text : {"first", "second"}) {
      servicetest::writeText((work / c.relative).string(), text);
      backups::backupDataFile(dataFile, "", (work / c.relative).string(), base);
    }
    std::vector<std::string> archives;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) archives.push_back(entry.path().filename().string());
    EXPECT_EQ(archives.size(), 3u);  // the info, f.txt's and the named file's: replaced, not added
    const fs::path restored = home / ("R-" + dataFile);
    backups::restoreDataFiles(dataFile, restored.string());
    EXPECT_EQ(read(restored / c.relative), "second");
    EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
    EXPECT_TRUE(fs::exists(root + ".bak-info.zip"));
    EXPECT_NE(manifest(restored), ";$EE");
    fs::remove(work / c.relative);
  }
}

// An archive over the restore's limit leaves the working file it would replace as it was.
TEST_F(ApplicationBackupsTest, ARestoreOverTheLimitKeepsTheWorkingFile) {
  servicetest::writeText((work / "big.bin").string(), std::string(1u << 20, 'z'));
  backups::backupDataFile("big", "", (work / "big.bin").string(), "");
  const std::string mine = std::string("my own work\0", 12) + std::string(70000, 'w');
  servicetest::writeText((work / "big.bin").string(), mine);
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  backups::restoreInto("big", backups::passwordFor("big"), *folder, 64u << 10);
  EXPECT_EQ(read(work / "big.bin"), mine);
  // Nor a list: the restore was not whole.
  std::vector<std::string> left = names(work);
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "f.txt", "sub"}));
  // Within the limit it restores.
  backups::restoreInto("big", backups::passwordFor("big"), *folder, 2u << 20);
  EXPECT_EQ(read(work / "big.bin"), std::string(1u << 20, 'z'));
}

// The manifest is written as the working folder is walked, without recursion, and within
// bounds: a folder too deep for them gets no manifest (nor the last one), the files come back.
TEST_F(ApplicationBackupsTest, ADeepWorkingFolderIsRestoredWithoutAManifest) {
  backups::backupDataFile("deep", "", (work / "f.txt").string(), "");
  servicetest::writeText((work / "f.txt").string(), "changed");
  servicetest::writeText((work / "_.bak-manifest").string(), "stale");
  FolderChain chain(work, std::string(200, 'd'), 3000);
  ASSERT_EQ(chain.made(), 3000);
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  backups::restoreInto("deep", backups::passwordFor("deep"), *folder);
  EXPECT_EQ(read(work / "f.txt"), std::string("top\0bytes", 9));
  EXPECT_FALSE(fs::exists(work / "_.bak-manifest"));

  // A chain within the bounds is listed, each folder after its parent.
  const fs::path shallow = home / "S";
  fs::create_directories(shallow);
  FolderChain small(shallow, "s", 3);
  hv::Result<hv::DirectoryBeneath> listed = hv::DirectoryBeneath::open(shallow.string());
  ASSERT_TRUE(listed.ok());
  backups::restoreInto("deep", backups::passwordFor("deep"), *listed);
  const std::string text = manifest(shallow);
  EXPECT_TRUE(text == "s/::s/s/::s/s/s/::f.txt" || text == "f.txt::s/::s/s/::s/s/s/") << text;
}

// A record of an ended restore names the temporaries that run made; one written by anyone
// else (or damaged) may name any file by its device and inode. The clean-up removes only
// files named as the run's temporaries are, never the application's file or one outside.
TEST_F(ApplicationBackupsTest, ARestoreRecordRemovesNothingButTemporaries) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const std::string records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking/";
  fs::create_directories(records);
  const fs::path outside = home / "notes";
  servicetest::writeText((work / "app.txt").string(), "the application's");
  servicetest::writeText((outside / "notes.txt").string(), "elsewhere");
  const std::string run = std::to_string(ended->pid()) + "-1-";
  servicetest::writeText(records + run + "0",
                         recordEntry(work, work.string()) + recordEntry(work / "app.txt", "app.txt"));
  servicetest::writeText(records + run + "1",
                         recordEntry(outside, outside.string()) + recordEntry(outside / "notes.txt", "notes.txt"));
  backups::backupDataFile("record", "", (work / "f.txt").string(), "");
  backups::restoreDataFiles("record", (home / "R-record").string());
  EXPECT_EQ(read(work / "app.txt"), "the application's");
  EXPECT_EQ(read(outside / "notes.txt"), "elsewhere");
}

// A run killed between making a temporary and recording it would leave a file nobody
// removes: its name is recorded before the file is made. What a kill right then leaves is
// the record as it stood at that moment, and an empty temporary; an application's file under
// that name, once written to, stays.
TEST_F(ApplicationBackupsTest, ATemporaryIsRecordedBeforeItIsMade) {
  backups::backupDataFile("early", "", (work / "f.txt").string(), "");
  const fs::path target = home / "R-early";
  fs::create_directories(target);
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(target.string());
  ASSERT_TRUE(folder.ok());
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  std::string recordAtTheMaking;
  std::string temporary;
  {
    HVUnpackRecord record(*folder);
    const SSZipTemporaryNotice noted = record.notice();
    const SSZipTemporaryNotice snapshot = [&](const std::string& relativePath, const hv::OpenFile* file) {
      if (file && temporary.empty()) {
        temporary = relativePath;
        for (const std::string& name : names(records)) recordAtTheMaking += read(records / name);
      }
      noted(relativePath, file);
    };
    ASSERT_TRUE(SSZipArchive::unzipFileAtPath(backups::getBackupRootPath("early") + "f.txt.zip", *folder, true,
                                              backups::passwordFor("early"), nullptr, kSSZipDefaultMaxUnzippedBytes,
                                              snapshot, SSZipEntryNames::AsStored));
  }
  ASSERT_FALSE(temporary.empty());
  EXPECT_NE(recordAtTheMaking.find(temporary), std::string::npos) << recordAtTheMaking;
  // That record, as a run of a process that has ended would have written it.
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const auto ofTheEndedRun = [&](const std::string& text) {
    return hv::replacingOccurrences(text, fmt::format(".hvunzip-{}-", ::getpid()),
                                    fmt::format(".hvunzip-{}-", ended->pid()));
  };
  recordAtTheMaking = ofTheEndedRun(recordAtTheMaking);
  temporary = ofTheEndedRun(temporary);
  const std::string endedRun = fmt::format("{}-1-0", ended->pid());
  for (const auto& [content, removed] : {std::pair<std::string, bool>{"", true}, {"the application's", false}}) {
    SCOPED_TRACE(content);
    servicetest::writeText((records / endedRun).string(), recordAtTheMaking);
    servicetest::writeText((target / temporary).string(), content);
    backups::removeUnpackLeftovers();
    EXPECT_EQ(fs::exists(target / temporary), !removed);
    EXPECT_FALSE(fs::exists(records / endedRun));
  }
}

// Names in the records folder are looked at up to a bound at each clean-up, whatever they
// are: a record in its place or not, each costs a look-up of its process.
TEST_F(ApplicationBackupsTest, TheCleanUpLooksAtABoundedNumberOfRecordNames) {
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  fs::create_directories(records);
  const size_t bound = HVUnpackRecord::kOtherRunsNamesLimit;
  // Pipes named for ended runs: no record, gone once looked at.
  for (size_t i = 0; i < 2 * bound; ++i)
    ASSERT_EQ(::mkfifo((records / fmt::format("{}-1-{}", ::getpid(), i)).c_str(), 0600), 0);
  backups::removeUnpackLeftovers();
  EXPECT_EQ(names(records).size(), bound);
  backups::removeUnpackLeftovers();
  EXPECT_EQ(names(records).size(), 0u);
}

// Records named for a running process are read at every restore: only those of a process
// running this program count, and only up to a bound all together, so that records another
// program wrote cost a restore little, however many and large.
TEST_F(ApplicationBackupsTest, RecordsOfRunningRunsCountOfThisProgramOnlyAndWithinABound) {
  std::unique_ptr<hvtest::ChildProcess> other = hvtest::ChildProcess::start("/bin/sleep", {"600"});
  ASSERT_TRUE(other);
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  struct Row {
    const char* shape;
    pid_t pid;
    size_t padding;  // of an entry before the temporary's
    bool counted;
  };
  const Row rows[] = {
      {"a run of this program", ::getpid(), 0, true},
      {"a run of another program", other->pid(), 0, false},
      {"a run of this program beyond the bound", ::getpid(), HVUnpackRecord::kOtherRunsRecordsLimit, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    fs::remove_all(records);
    fs::create_directories(records);
    const std::optional<unsigned long long> started = hv::ProcessTable::startTime(row.pid);
    ASSERT_TRUE(started);
    const std::string temporary = fmt::format(".hvunzip-{}-1", row.pid);
    servicetest::writeText((work / temporary).string(), "half written");
    std::string text = recordEntry(work, work.string());
    if (row.padding > 0) text += "1 1 " + std::string(row.padding, 'x') + std::string(1, '\0');
    text += recordEntry(work / temporary, temporary);
    servicetest::writeText((records / fmt::format("{}-{}-999", row.pid, *started)).string(), text);
    EXPECT_EQ(HVUnpackRecord::temporariesOfRunningRuns().holds(*folder, temporary), row.counted);
    fs::remove(work / temporary);
  }
}

// `text` written under the first of the names `nameFor(0)`, `nameFor(1)` ... that `folder`
// lists after at least `others` other names (in the file system's own order): the path.
fs::path writeListedAfter(const fs::path& folder, size_t others, const std::function<std::string(int)>& nameFor,
                          const std::string& text) {
  for (int k = 0; k < 1000; ++k) {
    const fs::path path = folder / nameFor(k);
    servicetest::writeText(path.string(), text);
    size_t before = 0;
    for (auto entry = fs::directory_iterator(folder); entry != fs::directory_iterator() && entry->path() != path;
         ++entry)
      ++before;
    if (before >= others) return path;
    fs::remove(path);
  }
  ADD_FAILURE() << "no name listed after " << others << " others";
  return folder;
}

// The application can put anything in the records folder: folders under records' names,
// names that are no record's, records of a running process of its own. Listed before the
// records of this program's runs, they keep none of them from being read: an ended run's
// temporaries go at the next clean-up, a running run's are known; the folders stay with all
// they hold.
TEST_F(ApplicationBackupsTest, NoJunkInTheRecordsFolderHoldsBackARecord) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  std::unique_ptr<hvtest::ChildProcess> other = hvtest::ChildProcess::start("/bin/sleep", {"600"});
  ASSERT_TRUE(other);
  const std::optional<unsigned long long> started = hv::ProcessTable::startTime(::getpid());
  const std::optional<unsigned long long> otherStarted = hv::ProcessTable::startTime(other->pid());
  ASSERT_TRUE(started && otherStarted);
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  // Half the bound of each kind: twice as many names as a listing of the bound's first.
  const size_t bound = HVUnpackRecord::kOtherRunsNamesLimit;
  const size_t each = bound / 2;
  for (size_t i = 0; i < each; ++i) {
    fs::create_directories(records / fmt::format("{}-1-{}", ended->pid(), i) / "kept");
    fs::create_directory(records / fmt::format("{}-{}-{}", ::getpid(), *started, i));
    servicetest::writeText((records / fmt::format("junk-{}", i)).string(), "");
    servicetest::writeText((records / fmt::format("{}-{}-{}", other->pid(), *otherStarted, i)).string(), "");
  }
  const std::string made = fmt::format(".hvunzip-{}-1", ended->pid());
  const std::string named = fmt::format(".hvunzip-{}-2", ended->pid());
  servicetest::writeText((work / made).string(), "half written");
  servicetest::writeText((work / named).string(), "");
  const fs::path endedRecord = writeListedAfter(
      records, bound + 1, [&](int k) { return fmt::format("{}-1-{}", ended->pid(), bound + k); },
      recordEntry(work, work.string()) + recordEntry(work / made, made) + "0 0 " + named + std::string(1, '\0'));
  const std::string running = fmt::format(".hvunzip-{}-1", ::getpid());
  servicetest::writeText((work / running).string(), "being written");
  writeListedAfter(
      records, bound + 1, [&](int k) { return fmt::format("{}-{}-{}", ::getpid(), *started, bound + k); },
      recordEntry(work, work.string()) + recordEntry(work / running, running));

  backups::removeUnpackLeftovers();
  EXPECT_FALSE(fs::exists(endedRecord));
  EXPECT_FALSE(fs::exists(work / made));
  EXPECT_FALSE(fs::exists(work / named));
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(HVUnpackRecord::temporariesOfRunningRuns().holds(*folder, running));
  size_t kept = 0;
  for (size_t i = 0; i < each; ++i) kept += fs::exists(records / fmt::format("{}-1-{}", ended->pid(), i) / "kept");
  EXPECT_EQ(kept, each);
}

// Temporaries are named by process id and a count that starts again in each process: a run of
// this program that holds an ended run's id now makes files of the very names that run
// recorded, and one it has just made (empty, or a new file where the inode number came round
// again) looks like what the ended run left. The ended run's record and all it names wait
// until no run of this program holds the id.
TEST_F(ApplicationBackupsTest, AnEndedRunsTemporariesWaitWhileARunOfThisProgramHoldsItsId) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  fs::create_directories(records);
  struct Row {
    const char* idNowHeldBy;
    pid_t pid;
    bool waits;
  };
  const Row rows[] = {{"this program", ::getpid(), true}, {"no process", ended->pid(), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.idNowHeldBy);
    const std::string made = fmt::format(".hvunzip-{}-5", row.pid);
    const std::string named = fmt::format(".hvunzip-{}-6", row.pid);
    servicetest::writeText((work / made).string(), "");
    servicetest::writeText((work / named).string(), "");
    const fs::path record = records / fmt::format("{}-1-0", row.pid);  // started at another time than the holder
    servicetest::writeText(record.string(), recordEntry(work, work.string()) + recordEntry(work / made, made) + "0 0 " +
                                                named + std::string(1, '\0'));
    backups::removeUnpackLeftovers();
    EXPECT_EQ(fs::exists(work / made), row.waits);
    EXPECT_EQ(fs::exists(work / named), row.waits);
    EXPECT_EQ(fs::exists(record), row.waits);
    fs::remove(record);
  }
}

// A run's record goes with the run as a file only: a folder put under its name meanwhile
// stays with all it holds.
TEST_F(ApplicationBackupsTest, ARestoreRecordEndsWithoutRemovingAFolderInItsPlace) {
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  hv::Result<hv::OpenFile> temporary = folder->openFile("f.txt", O_RDONLY);
  ASSERT_TRUE(temporary.ok());
  fs::path named;
  {
    HVUnpackRecord record(*folder);
    record.notice()("f.txt", &*temporary);
    ASSERT_EQ(names(records).size(), 1u);
    EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);
    named = records / names(records).front();
    fs::remove(named);
    servicetest::writeText((named / "kept.txt").string(), "kept");
  }
  EXPECT_EQ(read(named / "kept.txt"), "kept");
}

// The clean-up checks an ended run's record, then removes it by name: a folder swapped in
// under that name meanwhile stays with all it holds.
TEST_F(ApplicationBackupsTest, TheCleanUpNeverRemovesAFolderSwappedInForARecord) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  EXPECT_TRUE(folderSurvivesCleanUpsSwapping(records / (std::to_string(ended->pid()) + "-1-0"), records / "aside",
                                             [](const fs::path& record) {
                                               if (!fs::exists(record)) servicetest::writeText(record.string(), "");
                                             }));
}

// The records folder is reached from the application's folder without following a link:
// whatever the application puts under its name, no record elsewhere is read, removed or
// written, and the restore still brings the files back (its temporaries go unrecorded).
TEST_F(ApplicationBackupsTest, ARecordsFolderTheApplicationReplacedLeadsNowhereElse) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  backups::backupDataFile("shapes", "", (work / "f.txt").string(), "");
  const fs::path records = hv::Paths::applicationSupport() + "/ORN/.hvunpacking";
  const fs::path elsewhere = home / "elsewhere";
  const fs::path deadRunsRecord = elsewhere / (std::to_string(ended->pid()) + "-1-0");
  const std::pair<const char*, std::function<void()>> shapes[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, records); }},
      {"a link to a file", [&] { fs::create_symlink(deadRunsRecord, records); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(records.c_str(), 0600), 0); }},
  };
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(work.string());
  ASSERT_TRUE(folder.ok());
  hv::Result<hv::OpenFile> temporary = folder->openFile("f.txt", O_RDONLY);
  ASSERT_TRUE(temporary.ok());
  for (const auto& [shape, make] : shapes) {
    SCOPED_TRACE(shape);
    servicetest::writeText(deadRunsRecord.string(), "not the program's");
    fs::remove(records);
    make();
    const fs::file_type type = fs::symlink_status(records).type();
    backups::removeUnpackLeftovers();
    const fs::path restored = home / "R-shapes";
    fs::remove_all(restored);
    backups::restoreDataFiles("shapes", restored.string());
    EXPECT_EQ(read(restored / "f.txt"), std::string("top\0bytes", 9));
    {
      HVUnpackRecord running(*folder);
      running.notice()("f.txt", &*temporary);
      EXPECT_EQ(names(elsewhere), std::vector<std::string>{deadRunsRecord.filename().string()});
    }
    EXPECT_EQ(read(deadRunsRecord), "not the program's");
    EXPECT_EQ(fs::symlink_status(records).type(), type);
  }
}

// The clean-up checks a recorded temporary, then removes it by name: a folder the application
// swaps in under that name meanwhile stays with all it holds. Swapped again and again, the
// folder is held open to tell whether what it held is still there.
TEST_F(ApplicationBackupsTest, ARestoreRecordNeverRemovesAFolderSwappedInForItsTemporary) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const std::string record =
      hv::Paths::applicationSupport() + "/ORN/.hvunpacking/" + std::to_string(ended->pid()) + "-1-0";
  fs::create_directories(fs::path(record).parent_path());
  const fs::path temporary = work / fmt::format(".hvunzip-{}-1", ended->pid());
  struct stat at {};
  ASSERT_EQ(::stat(work.c_str(), &at), 0);
  EXPECT_TRUE(folderSurvivesCleanUpsSwapping(temporary, work / "folder", [&](const fs::path& file) {
    if (!fs::exists(file)) servicetest::writeText(file.string(), "temporary");
    struct stat made {};
    ::lstat(file.c_str(), &made);
    servicetest::writeText(record,
                           fmt::format("{} {} {}", at.st_dev, at.st_ino, work.string()) + std::string(1, '\0') +
                               fmt::format("{} {} {}", made.st_dev, made.st_ino, temporary.filename().string()) +
                               std::string(1, '\0'));
  }));
}

// Names the unzip would read as another's ("a\b.txt" as "a/b.txt", a folder "__MACOSX"
// skipped as a desktop's leftovers) are working files like any: each comes back as itself,
// with its own content, beside the file whose name it resembles.
TEST_F(ApplicationBackupsTest, NamesAnUnzipReadsOtherwiseComeBackAsThemselves) {
  const std::vector<std::string> files = {"a\\b.txt", "a/b.txt", "__MACOSX/x.txt"};
  for (const std::string& file : files) {
    servicetest::writeText((work / file).string(), "content of " + file);
    backups::backupDataFile("alike", "", (work / file).string(), work.string());
  }
  const fs::path restored = home / "R-alike";
  backups::restoreDataFiles("alike", restored.string());
  for (const std::string& file : files) EXPECT_EQ(read(restored / file), "content of " + file) << file;
}

// Two restores into one folder at once: the manifest of the one that ends first lists what
// the application has there, not the other run's half-written temporary.
TEST_F(ApplicationBackupsTest, AManifestListsNoTemporaryOfARestoreStillRunning) {
  servicetest::writeText((work / "big.bin").string(), std::string(1u << 20, 'b'));
  backups::backupDataFile("twice", "", (work / "big.bin").string(), "");
  const fs::path target = home / "R-twice";
  fs::create_directories(target);
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(target.string());
  ASSERT_TRUE(folder.ok());
  // The other restore runs on a thread of this process, held just after it made its
  // temporary: a run of this program, still going, at that very point every time.
  std::promise<std::string> made;
  std::promise<void> release;
  std::thread other([&, released = release.get_future()] {
    HVUnpackRecord record(*folder);
    const SSZipTemporaryNotice noted = record.notice();
    bool held = false;
    const SSZipTemporaryNotice holdAtTheFirst = [&](const std::string& relativePath, const hv::OpenFile* file) {
      noted(relativePath, file);
      if (!file || std::exchange(held, true)) return;
      made.set_value(relativePath);
      released.wait();
    };
    (void)SSZipArchive::unzipFileAtPath(backups::getBackupRootPath("twice") + "big.bin.zip", *folder, true,
                                        backups::passwordFor("twice"), nullptr, kSSZipDefaultMaxUnzippedBytes,
                                        holdAtTheFirst, SSZipEntryNames::AsStored);
    if (!held) made.set_value("");
  });
  const auto join = [&] {
    release.set_value();
    other.join();
  };
  std::future<std::string> temporary = made.get_future();
  const bool ready =
      temporary.wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds)) == std::future_status::ready;
  const std::string held = ready ? temporary.get() : std::string();
  if (held.empty()) join();  // it goes on at once and ends
  ASSERT_FALSE(held.empty()) << "the other restore made no temporary";
  backups::restoreDataFiles("twice", target.string());
  const std::string listed = manifest(target);
  EXPECT_TRUE(fs::exists(target / held));
  join();
  EXPECT_EQ(fs::file_size(target / "big.bin"), 1u << 20);
  EXPECT_EQ(listed.find(".hvunzip-"), std::string::npos) << listed;
}

// A restored file keeps the identity of the temporary it was written as, which the restore's
// own record still names: one whose name starts as a temporary's is the application's all
// the same, and listed.
TEST_F(ApplicationBackupsTest, ARestoredFileNamedLikeATemporaryIsListed) {
  for (const std::string& file : {std::string(".hvunzip-notes.txt"), std::string(".hvunzip-1-1")}) {
    servicetest::writeText((work / file).string(), "kept");
    backups::backupDataFile("liketemp", "", (work / file).string(), work.string());
  }
  const fs::path restored = home / "R-liketemp";
  backups::restoreDataFiles("liketemp", restored.string());
  EXPECT_EQ(read(restored / ".hvunzip-notes.txt"), "kept");
  EXPECT_EQ(read(restored / ".hvunzip-1-1"), "kept");
  const std::string listed = manifest(restored);
  EXPECT_NE(listed.find(".hvunzip-notes.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find(".hvunzip-1-1"), std::string::npos) << listed;
}

}  // namespace
}  // namespace extapptest
