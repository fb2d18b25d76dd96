// The page object's data family answered by the page services.
#include <gtest/gtest.h>

#include <filesystem>

#include "data_file_doubles.h"
#include "services/HVCommandChannel.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services_fixture.h"

namespace servicestest {
namespace {

namespace fs = std::filesystem;

using PageDataServices = ServicesFixture;

TEST_F(PageDataServices, PageNamesReachTheServices) {
  HVPagePrintingDataServices services(unwatchedDataFileHost(), HVPageSession::current());
  services.setKeyValue("appVersion", "2.0");
  EXPECT_EQ(services.getKeyValue("appVersion"), "2.0");
  services.storageSet("k", "v");
  services.storageSet("u", "undefined");
  EXPECT_EQ(services.storageGetLength(), 1);
  EXPECT_EQ(services.storageGetKey("0"), "k");
  EXPECT_EQ(services.storageGetValue("k"), "v");
  EXPECT_TRUE(services.store("a.txt", "text"));
  EXPECT_EQ(services.retrieve("a.txt"), "text");
  EXPECT_EQ(services.retrieve("../a.txt"), "");
  services.setCandidateID("");
  EXPECT_EQ(services.getCandidateID(), "0");

  services.setBaseUrl(baseUrl());
  fake->dataFiles().planAnswers({hvtest::DataFileAnswer::notModified()});
  EXPECT_EQ(services.downloadDataFilesAsync("Unit"), 1);
  services.setBaseUrl("https://127.0.0.1:1/Mac/GetConfiguration.aspx");
  EXPECT_EQ(services.downloadDataFilesAsync("Unit"), 0);
}

TEST_F(PageDataServices, BackupAndRestoreCallsKeepRealArchives) {
  useSettings(hv::Dictionary{{"BackupPasswordConstant", "fifteen-chars!!"}});
  HVPagePrintingDataServices services(unwatchedDataFileHost(), HVPageSession::current());
  const std::string work = home.path().string() + "/W";
  writeText(work + "/sub/answer.txt", "draft");
  services.backupDataFile("DF", "", work + "/sub/answer.txt", work);
  const std::string restored = HVCommandChannel::workingFolder() + "R";
  services.restoreDataFiles("DF", "~/Applications/ORN/Exam Files/R");
  EXPECT_EQ(readText(restored + "/sub/answer.txt"), "draft");
  EXPECT_EQ(readText(restored + "/_.bak-manifest"), "sub/::sub/answer.txt");
}

// The page's restore writes into the application's working folder only, and follows no link
// the application put on the way there below the home folder: nothing lands where one leads.
TEST_F(PageDataServices, ARestoreWritesNowhereButInTheWorkingFolder) {
  useSettings(hv::Dictionary{{"BackupPasswordConstant", "fifteen-chars!!"}});
  HVPagePrintingDataServices services(unwatchedDataFileHost(), HVPageSession::current());
  const fs::path top = home.path();
  writeText((top / "W/answer.txt").string(), "draft");
  services.backupDataFile("DF", "", (top / "W/answer.txt").string(), "");
  struct Row {
    const char* linked;  // made a link to "elsewhere", beneath the home folder; none: no link
    const char* path;    // the page's folder
  };
  const Row rows[] = {{"Applications/ORN", "~/Applications/ORN/Exam Files/form"},
                      {"Applications/ORN/Exam Files", "~/Applications/ORN/Exam Files/form"},
                      {nullptr, "~/elsewhere/Exam Files/form"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.linked ? row.linked : row.path);
    fs::remove_all(top / "Applications");
    fs::remove_all(top / "elsewhere");
    fs::create_directories(top / "elsewhere/Exam Files");
    if (row.linked) {
      fs::create_directories((top / row.linked).parent_path());
      fs::create_directory_symlink(top / "elsewhere", top / row.linked);
    }
    services.restoreDataFiles("DF", row.path);
    EXPECT_FALSE(fs::exists(top / "elsewhere/Exam Files/form"));
    EXPECT_FALSE(fs::exists(top / "elsewhere/form"));
  }
}

}  // namespace
}  // namespace servicestest
