// The page's folder choice and View: the open panel's answer checked for access, and only
// plain documents handed to their default application.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "hv/files.h"
#include "hv/sim/desktop.h"
#include "hv/sim/file_panels.h"
#include "hv/url.h"
#include "services/HVPagePrinting.h"
#include "support/temp_home.h"

namespace {

using hv::SimDesktop;
using hv::sim::SimFilePanels;

class PageFolderCallsTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;

  void SetUp() override {
    // Both simulations are process-wide. They are reset before each test so earlier panel choices
    // and alerts do not leak in.
    SimFilePanels::shared().reset();
    SimDesktop::shared().clearShownAlerts();
  }
  void TearDown() override { SimFilePanels::shared().reset(); }

  // Writes a file in the temporary home with the given permission bits and answers its full path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = (home / name).string();
    EXPECT_TRUE(hv::files::writeFile(path, content, {.mode = mode}).ok());
    return path;
  }
};

TEST_F(PageFolderCallsTest, ViewOpensOnlyPlainDocuments) {
  const std::string document = write("notes.pdf", "%PDF-1.4");
  const std::string oneByte = write("a.txt", "x");
  std::filesystem::create_directories(home / "Tool.app");
  // A symbolic link to a real document is refused even though its target would open.
  ASSERT_TRUE(hv::files::createSymlink(document, (home / "link.pdf").string()).ok());
  struct Case {
    std::string path;
    int32_t answer;
  } cases[] = {
      {document, 1},
      {oneByte, 1},
      {write("run", "data", 0755), 0},                  // executable
      {write("setup.txt", "#!/bin/sh\necho hi\n"), 0},  // a script by its first line
      {write("install.command", "echo hi\n"), 0},       // a script by its type
      {(home / "Tool.app").string(), 0},                // a bundle
      {(home / "link.pdf").string(), 0},                // a link
      {(home / "missing.pdf").string(), 0},
      {"notes.pdf", 0},  // not a full path
      {"", 0},
  };
  // Only absolute paths to regular, non-executable files that are neither scripts nor bundles nor
  // links answer 1. All others answer 0.
  for (const Case& c : cases) EXPECT_EQ(HVPagePrinting::openPath(c.path), c.answer) << c.path;
  const std::string url = hv::Url::fileUrl(document).absoluteString();
  // Only the two plain files reach the default application, as file URLs, in call order.
  EXPECT_EQ(SimFilePanels::shared().openedDocuments(),
            (std::vector<std::string>{url, hv::Url::fileUrl(oneByte).absoluteString()}));

  // Backslashes are slashes: the same file opens.
  std::string backslashed = document;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // With every slash turned into a backslash, the path still finds the same document and opens its
  // URL again.
  EXPECT_EQ(HVPagePrinting::openPath(backslashed), 1);
  EXPECT_EQ(SimFilePanels::shared().openedDocuments().back(), url);
}

TEST_F(PageFolderCallsTest, GetPathAnswersAUsableFolderAndTellsOfOneWithoutAccess) {
  SimFilePanels::shared().enqueueFolderChoice(std::nullopt);
  // A nullopt choice stands for a cancelled panel, which answers nothing.
  EXPECT_EQ(HVPagePrinting::getPath(), std::nullopt) << "cancelled";

  SimFilePanels::shared().enqueueFolderChoice(home.path().string());
  EXPECT_EQ(HVPagePrinting::getPath(), home.path().string());
  EXPECT_TRUE(SimDesktop::shared().shownAlerts().empty());

  SimFilePanels::shared().enqueueFolderChoice((home / "gone").string());
  // A folder that does not exist is refused. One alert about missing access is shown, with a
  // single OK button.
  EXPECT_EQ(HVPagePrinting::getPath(), std::nullopt);
  ASSERT_EQ(SimDesktop::shared().shownAlerts().size(), 1u);
  EXPECT_EQ(SimDesktop::shared().shownAlerts()[0].informativeText, "You do not have read or write access.");
  EXPECT_EQ(SimDesktop::shared().shownAlerts()[0].buttons, std::vector<std::string>{"OK"});
  // One panel was shown for each of the three calls, including the cancelled one.
  EXPECT_EQ(SimFilePanels::shared().panelsShown(), 3);
}

}  // namespace
