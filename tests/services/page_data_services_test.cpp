// The page object's data family answered by the page services.
#include <gtest/gtest.h>

#include "data_file_doubles.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services_fixture.h"

namespace servicestest {
namespace {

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
  const std::string restored = home.path().string() + "/R";
  services.restoreDataFiles("DF", restored);
  EXPECT_EQ(readText(restored + "/sub/answer.txt"), "draft");
  EXPECT_EQ(readText(restored + "/_.bak-manifest"), "sub/::sub/answer.txt");
}

}  // namespace
}  // namespace servicestest
