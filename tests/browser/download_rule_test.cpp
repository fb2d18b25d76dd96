// Downloads on both engines' main windows: a response the view cannot show is a download
// decision, never a page, and every download the engine starts is refused while the
// settings' AllowFileDownload is off and saved in the Downloads folder while it is on.
#include <filesystem>

#include "browser/HVDownloadRule.h"
#include "browser/legacy_window_fixture.h"
#include "hv/files.h"
#include "hv/paths.h"

namespace {

class DownloadRuleTest : public browsertest::LegacyWindowFixture {
 protected:
  void showBothWindows() {
    showWindow();
    showLegacyWindow();
  }
  std::vector<hv::sim::WebEngineDriver> drivers() { return {driver(), legacyDriver()}; }
};

TEST_F(DownloadRuleTest, AResponseTheViewCannotShowIsRefusedOrDownloadedAndNeverAnErrorPage) {
  struct Case {
    std::string mimeType;
    bool canShow, attachment;
  };
  const Case cases[] = {{"application/octet-stream", false, false}, {"text/plain", true, true}};
  for (bool downloadsOn : {false, true}) {
    setSettings({{"AllowFileDownload", downloadsOn}});
    showBothWindows();
    for (hv::sim::WebEngineDriver engine : drivers()) {
      const hv::NavigationResponse page{"https://exam.example.com/start", 200, "text/html", true, true, false};
      EXPECT_EQ(engine.askResponsePolicy(page), hv::NavigationResponsePolicy::Allow);
      for (const Case& c : cases) {
        const std::string url = "https://exam.example.com/file.bin?" + c.mimeType;
        const size_t loads = engine.loadedRequests().size();
        engine.startProvisional(url);
        EXPECT_EQ(engine.askResponsePolicy({url, 200, c.mimeType, true, c.canShow, c.attachment}),
                  downloadsOn ? hv::NavigationResponsePolicy::Download : hv::NavigationResponsePolicy::Cancel)
            << c.mimeType << " downloads " << downloadsOn;
        // The engine ends the load it did not show: the exam page stays, no error page.
        engine.fail({hv::kWebKitErrorDomain, hv::WebKitErrorCode::FrameLoadInterruptedByPolicyChange, "interrupted"},
                    true);
        EXPECT_EQ(engine.loadedRequests().size(), loads) << c.mimeType;
      }
    }
    EXPECT_TRUE(controller->errorTitle().empty());
    EXPECT_FALSE(legacy->isDisplayingAlert());
    // The decision is spent: the same address failing later is a load error again.
    driver().startProvisional("https://exam.example.com/file.bin?text/plain");
    driver().fail({hv::kURLErrorDomain, -1001, "timed out"}, true);
    EXPECT_FALSE(controller->errorTitle().empty());
    legacy.reset();
    controller.reset();
  }
}

TEST_F(DownloadRuleTest, AnEngineDownloadIsCancelledWhileDownloadsAreOffAndSavedInDownloadsWhileOn) {
  const std::string downloads = hv::Paths::downloads();
  showBothWindows();
  for (hv::sim::WebEngineDriver engine : drivers())
    EXPECT_EQ(engine.startDownload({"https://exam.example.com/file.bin", "answers.bin"}), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(downloads));

  setSettings({{"AllowFileDownload", true}});
  // The folder is made when it is missing; a name that exists there is never overwritten.
  EXPECT_EQ(driver().startDownload({"https://exam.example.com/file.bin", "answers.bin"}), downloads + "/answers.bin");
  ASSERT_TRUE(
      hv::files::writeFile(downloads + "/answers.bin", "kept", {.mode = 0644, .atomic = false, .createParents = true})
          .ok());
  EXPECT_EQ(legacyDriver().startDownload({"https://exam.example.com/file.bin", "answers.bin"}),
            downloads + "/answers-1.bin");
  EXPECT_EQ(legacyDriver().startDownload({"https://exam.example.com/x", "../../.ssh/authorized_keys"}),
            downloads + "/authorized_keys");
  EXPECT_EQ(driver().startDownload({"https://exam.example.com/x", ".."}), std::nullopt);
}

TEST(DownloadDestination, KeepsOnlyTheLastPathComponentAndNeverOverwrites) {
  hvtest::TempDir folder;
  const std::string dir = folder.path().string();
  std::filesystem::create_directories(folder / "sub");
  ASSERT_TRUE(
      hv::files::writeFile(dir + "/report.pdf", "old", {.mode = 0644, .atomic = false, .createParents = true}).ok());
  struct Case {
    std::string suggested;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"notes.txt", dir + "/notes.txt"},
      {"../../.ssh/authorized_keys", dir + "/authorized_keys"},
      {"C:\\temp\\x.bin", dir + "/x.bin"},
      {"report.pdf", dir + "/report-1.pdf"},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HVDownloadRule::destinationIn(dir, c.suggested), c.expected) << c.suggested;
}

}  // namespace
