#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/NBStringExtensions.h"
#include "core/SSZipArchive.h"
#include "extapp/extapp_fixture.h"
#include "hv/clock.h"
#include "services/HVApplicationBackups.h"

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

}  // namespace
}  // namespace extapptest
