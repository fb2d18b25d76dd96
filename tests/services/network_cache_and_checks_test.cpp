// The page's readiness checks answered by the installed services: the network cache drive
// and its diagnostics, the data-file check, the browser path and IsSecure.
#include <gtest/gtest.h>

#include "hv/files.h"
#include "hv/value.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVCommandChannel.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageServices.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "services/data_file_doubles.h"
#include "services_fixture.h"
#include "support/prompt_commands.h"

namespace servicestest {
namespace {

// Each test drives `system`, bound to the current page session. TearDown resets the session's
// channel before the shared fixture's own teardown, so a restart flag set by one test is cleared
// before the next.
class NetworkCacheChecks : public ServicesFixture {
 protected:
  HVSystemPageServices system{HVPageSession::current()};

  // The tests create or remove this folder. While it is absent the services report no network
  // cache.
  std::string drive() const { return systemRoot + "/Volumes/PristineDrive"; }
  void TearDown() override {
    HVPageSession::current().channel.reset();
    ServicesFixture::TearDown();
  }

  // Each step's result by id, in the order given.
  static std::vector<std::pair<std::string, bool>> steps(const std::string& json) {
    std::vector<std::pair<std::string, bool>> out;
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(json);
    if (!parsed) return out;
    // A failed parse, a top level that is not a dictionary, or a missing "data" array all give an
    // empty list, which can never equal kAllPassed.
    const hv::Array* data = parsed->asDictionary() ? parsed->asDictionary()->get("data").asArray() : nullptr;
    if (!data) return out;
    for (const hv::Value& step : *data) {
      const hv::Dictionary* d = step.asDictionary();
      const hv::Value& result = d->get("Result");
      // The key joins Id and Desc with a space, as in "ND01 Create Folder". A step counts as
      // passed only when Result is a boolean true, so a string "true" or a missing Result reads as
      // false.
      out.emplace_back(d->get("Id").description() + " " + d->get("Desc").description(),
                       result.type() == hv::Value::Type::Bool && *result.asBool());
    }
    return out;
  }
};

using Steps = std::vector<std::pair<std::string, bool>>;
// These are the five diagnostic steps in the order the report lists them, each passing, as on a
// writable drive.
const Steps kAllPassed{{"ND01 Create Folder", true},
                       {"ND02 Create File", true},
                       {"ND03 Set File Attribute", true},
                       {"ND04 Delete File", true},
                       {"ND05 Delete Folder", true}};

TEST_F(NetworkCacheChecks, WithoutTheDriveNothingIsDiagnosed) {
  // A stale root is set first, so the checks below show that isNetworkPath clears it when the
  // drive is missing.
  HVPageSession::current().dataFiles.networkCacheRoot = "/stale";
  EXPECT_FALSE(system.isNetworkPath());
  EXPECT_EQ(HVPageSession::current().dataFiles.networkCacheRoot, "");
  EXPECT_FALSE(system.isNetworkCache());
  // Without a drive the answer is nullopt, not a report of five failures.
  EXPECT_EQ(system.doNetworkDiag(), std::nullopt) << "no value, not a text of false results";
  EXPECT_TRUE(system.isSecure());
}

TEST_F(NetworkCacheChecks, TheDriveIsDiagnosedAndLeftAsItWas) {
  // Creating the folder makes isNetworkCache true and records the folder as the session's cache
  // root.
  ASSERT_TRUE(hv::files::createDirectory(drive()).ok());
  EXPECT_TRUE(system.isNetworkCache());
  EXPECT_EQ(HVPageSession::current().dataFiles.networkCacheRoot, drive());
  EXPECT_TRUE(system.isNetworkPath());

  std::optional<std::string> diag = system.doNetworkDiag();
  ASSERT_TRUE(diag);
  // rfind at position 0 checks that the report starts with exactly this text. That fixes the key
  // order and the JSON layout of the first step, which steps() does not check.
  EXPECT_EQ(diag->rfind("{\"data\":[{\"Id\":\"ND01\",\"Desc\":\"Create Folder\",\"Result\":true}", 0), 0u) << *diag;
  EXPECT_EQ(steps(*diag), kAllPassed);
  // The diagnostics remove the sample folder they made, so the drive is left as it was.
  EXPECT_FALSE(hv::files::exists(drive() + "/sampleFolder"));

  // A drive taken away between two calls is seen at the next one.
  ASSERT_TRUE(hv::files::remove(drive()).ok());
  EXPECT_EQ(system.doNetworkDiag(), std::nullopt);
  EXPECT_EQ(HVPageSession::current().dataFiles.networkCacheRoot, "");
}

TEST_F(NetworkCacheChecks, AFailedStepFailsTheStepsThatNeedIt) {
  // No folder can be made below a file: all five fail.
  const std::string file = (dir / "plain").string();
  writeText(file, "x");
  // With a plain file as the root, ND01 cannot make its folder, and each later step fails with it.
  EXPECT_EQ(steps(HVSystemPageServices::doNetworkDiagnostics(file)), (Steps{{"ND01 Create Folder", false},
                                                                            {"ND02 Create File", false},
                                                                            {"ND03 Set File Attribute", false},
                                                                            {"ND04 Delete File", false},
                                                                            {"ND05 Delete Folder", false}}));
  // A folder where the file should go: the file steps fail, the folder is still removed.
  const std::string root = (dir / "drive").string();
  ASSERT_TRUE(hv::files::createDirectory(root + "/sampleFolder/sampleFile.txt").ok());
  EXPECT_EQ(steps(HVSystemPageServices::doNetworkDiagnostics(root)), (Steps{{"ND01 Create Folder", true},
                                                                            {"ND02 Create File", false},
                                                                            {"ND03 Set File Attribute", false},
                                                                            {"ND04 Delete File", false},
                                                                            {"ND05 Delete Folder", true}}));
  EXPECT_FALSE(hv::files::exists(root + "/sampleFolder"));
}

TEST_F(NetworkCacheChecks, FilesInstalledCheckDownloadsTheLanguageFolder) {
  HVPagePrintingDataServices data(servicestest::unwatchedDataFileHost(), HVPageSession::current());
  data.setBaseUrl(baseUrl());
  // The flag is set to true beforehand, yet the check below still returns 1.
  HVPageSession::current().dataFiles.failed = true;  // an earlier sync's failure does not stick
  fake->dataFiles().planAnswers({hvtest::DataFileAnswer::notModified()});
  // The manifest request lowercases the test and language and joins them with a backslash, so
  // "Unit" and "ENU" give "unit\\enu". The local folder keeps its case: PRG1/Unit/ENU.
  EXPECT_EQ(data.appCheckIfFilesInstalled("Unit", "ENU"), 1);
  ASSERT_EQ(fake->dataFiles().manifestRequests().size(), 1u);
  EXPECT_EQ(fake->dataFiles().manifestRequests()[0].param("folder"), "unit\\enu");
  EXPECT_EQ(HVPageSession::current().dataFiles.testName, "Unit");
  EXPECT_TRUE(hv::files::isDirectory(examFiles() + "/PRG1/Unit/ENU"));

  // After the restart button the files count as installed at once.
  HVPageSession::current().channel.setRestartByButton();
  EXPECT_EQ(data.appCheckIfFilesInstalled("Other", "ENU"), 1);
  EXPECT_EQ(fake->dataFiles().manifestRequests().size(), 1u);
}

TEST_F(NetworkCacheChecks, BrowserPathIsTheBundleOnceTheAudioIsReady) {
  HVPagePrintingDataServices data(servicestest::unwatchedDataFileHost(), HVPageSession::current());
  int prepared = 0;
  // queryBrowserPath runs the audio preparation once before it returns the bundle path.
  data.setAudioPreparation([&] { ++prepared; });
  EXPECT_EQ(data.queryBrowserPath(), bundle);
  EXPECT_EQ(prepared, 1);
}

// The prompt path of a page object made with these families answers from them.
TEST_F(NetworkCacheChecks, ThePromptPathAnswersFromTheRealFamilies) {
  // The real families are installed only while the page object is built. The page keeps what it
  // got then, and the saved set is restored right after for the rest of the process.
  const HVPageServices saved = HVPageServices::installed();
  HVPageServices services = saved;
  services.system = std::make_shared<HVSystemPageServices>(HVPageSession::current());
  services.data =
      std::make_shared<HVPagePrintingDataServices>(servicestest::unwatchedDataFileHost(), HVPageSession::current());
  HVPageServices::install(services);
  auto page = std::make_shared<HVJavaScriptAccessible>();
  HVPageServices::install(saved);
  // Only URLs starting with this prefix are allowed, and the frame URL used by prompt() matches
  // it.
  page->setDomainManager([](const std::string& url) { return url.rfind("https://exam.allowed.test/", 0) == 0; });
  auto prompt = [&](const std::string& name) {
    return hvtest::answerPrompt(*page, {"external:" + name, "", "https://exam.allowed.test/page"}).text;
  };
  // Prompt answers are strings, "1" or "0". DoNetworkDiag with no drive answers with no text at
  // all.
  EXPECT_EQ(prompt("IsSecure"), "1");
  EXPECT_EQ(prompt("IsNetworkCache"), "0");
  EXPECT_EQ(prompt("DoNetworkDiag"), std::nullopt);
  ASSERT_TRUE(hv::files::createDirectory(drive()).ok());
  EXPECT_EQ(prompt("IsNetworkPath"), "1");
  std::optional<std::string> diag = prompt("DoNetworkDiag");
  ASSERT_TRUE(diag);
  EXPECT_EQ(steps(*diag), kAllPassed);
  EXPECT_EQ(prompt("QueryBrowserPath"), bundle);
}

}  // namespace
}  // namespace servicestest
