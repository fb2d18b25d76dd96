/*
 * Tests how ExitCode writes a run's exit code to the file the settings name. The file holds the
 * first code as bare decimal text, replaces an old file or a symbolic link with a private regular
 * file, and creates missing folders with mode 0700. A folder at that path is not touched, and
 * nothing is written while no path is set. Each test starts from an empty settings file and no
 * shared ExitCode. Each case clears the shared instance again before the next ExitCode::init(),
 * because a code written earlier would block the write the case expects.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/ExitCode.h"
#include "core/HVSettings.h"
#include "core/settings_fixture.h"
#include "hv/files.h"

namespace {

class ExitCodeTest : public settingstest::SettingsFixture {
 protected:
  std::string exitPath;

  // The base SetUp runs first so that home exists. The empty settings and resetSettings() make
  // sure no path from an earlier test is still in use, and clearing the shared ExitCode makes sure
  // no earlier code blocks this test's first write.
  void SetUp() override {
    SettingsFixture::SetUp();
    exitPath = (home / "library/Caches/ORN/ORNExitCode.log").string();
    writeSettings({});
    HVSettings::resetSettings();
    ExitCode::setShared(nullptr);
  }

  void TearDown() override {
    // The shared instance is cleared before the fixture's home is torn down.
    ExitCode::setShared(nullptr);
    SettingsFixture::TearDown();
  }

  // Sets the path on the live settings object rather than in the settings file, so no reload is
  // needed.
  void configurePath(const std::string& path) { HVSettings::settings().setExitCodeFilePath(path); }

  std::string contents(const std::string& path) {
    auto text = hv::files::readText(path);
    // A missing file becomes "<missing>", which differs from every expected code, so the check
    // fails with a readable value.
    return text ? text.value() : std::string("<missing>");
  }
};

TEST_F(ExitCodeTest, WritesTheFirstCodeOnlyAsBareDecimalText) {
  struct Case {
    int32_t first;
    int32_t second;
    const char* expected;
  };
  // Each second code differs from the first, so a second write would show. For example, in {14, 0,
  // "14"} the later 0 must not replace 14, and 2147483647 checks that the largest int32_t is
  // written in full.
  const Case cases[] = {{14, 0, "14"}, {-7, 5, "-7"}, {0, 16, "0"}, {2147483647, 1, "2147483647"}};
  for (const Case& c : cases) {
    ExitCode::setShared(nullptr);
    configurePath(exitPath);
    ExitCode::init().setExitCode(c.first);
    ExitCode::init().setExitCode(c.second);
    EXPECT_EQ(contents(exitPath), c.expected);
    // Once the code has been written, exitCodeReturned() reports true.
    EXPECT_TRUE(ExitCode::init().exitCodeReturned());
  }
}

TEST_F(ExitCodeTest, ReplacesAnOldFileAsPrivateState) {
  // The old file has several lines and a world-writable mode, and the test expects both to be
  // gone: the content is exactly "4" and the mode is 0600.
  writeFile(exitPath, "99\nold run\n");
  ASSERT_TRUE(hv::files::setMode(exitPath, 0666).ok());
  configurePath(exitPath);
  ExitCode::init().setExitCode(4);
  EXPECT_EQ(contents(exitPath), "4");
  auto file = hv::files::attributes(exitPath);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->mode, 0600u);
}

TEST_F(ExitCodeTest, CreatesMissingFoldersPrivately) {
  configurePath(exitPath);
  ExitCode::init().setExitCode(15);
  EXPECT_EQ(contents(exitPath), "15");
  // The missing Caches/ORN folder is created with owner-only access, 0700.
  auto folder = hv::files::attributes((home / "library/Caches/ORN").string());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->mode, 0700u);
}

// The exit path is a symbolic link to another file. The write must replace the link with a regular
// file and leave the link's target as it was.
TEST_F(ExitCodeTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  std::string target = (dir / "elsewhere.txt").string();
  writeFile(target, "keep me");
  ASSERT_TRUE(hv::files::createDirectory((home / "library/Caches/ORN").string()).ok());
  ASSERT_TRUE(hv::files::createSymlink(target, exitPath).ok());
  configurePath(exitPath);

  ExitCode::init().setExitCode(25);
  EXPECT_EQ(contents(target), "keep me");
  EXPECT_TRUE(hv::files::isRegularFile(exitPath));
  EXPECT_EQ(contents(exitPath), "25");
}

// A directory stands at the exit path. The write must not remove it or anything in it.
TEST_F(ExitCodeTest, AFolderAtThePathIsLeftAlone) {
  ASSERT_TRUE(hv::files::createDirectory(exitPath).ok());
  writeFile(exitPath + "/inside", "data");
  configurePath(exitPath);
  ExitCode::init().setExitCode(1);
  EXPECT_EQ(contents(exitPath + "/inside"), "data");
}

// A call made while no path is set writes nothing and is not counted as returned. Because of that,
// the 17 given after the path is configured is still written.
TEST_F(ExitCodeTest, WithoutAPathNothingIsWrittenAndALaterCallStillWrites) {
  ExitCode::init().setExitCode(10);
  EXPECT_FALSE(ExitCode::init().exitCodeReturned());
  EXPECT_FALSE(hv::files::existsNoFollow(exitPath));

  configurePath(exitPath);
  ExitCode::init().setExitCode(17);
  EXPECT_EQ(contents(exitPath), "17");
}

// The "ExitLog" key in the settings file gives a path starting with "~", which is expanded against
// the fixture's home.
TEST_F(ExitCodeTest, TildePathFromTheSettingsFile) {
  writeSettings({{"ExitLog", "~/exit/code.txt"}});
  HVSettings::resetSettings();
  ExitCode::init().setExitCode(80);
  EXPECT_EQ(contents((home / "exit/code.txt").string()), "80");
}

// The command line's exit-code file is cleared of an earlier run's code when the settings load.
// A reload later in the run (the settings are read anew) must not take this run's own code.
TEST_F(ExitCodeTest, ASettingsReloadAfterTheCodeWasWrittenKeepsIt) {
  args = {"Halvane", "-exitlog", exitPath};
  writeFile(exitPath, "3");
  useRemoteSettings({{"HomePage", "https://remote.test"}});
  // Loading the settings with -exitlog removes the "3" left by an earlier run.
  EXPECT_FALSE(hv::files::existsNoFollow(exitPath)) << "an earlier run's code was kept";

  ExitCode::init().setExitCode(10);
  ASSERT_EQ(contents(exitPath), "10");
  // A reload after this run wrote 10 must leave the file as it is.
  useRemoteSettings({{"HomePage", "https://remote.test"}});
  EXPECT_EQ(contents(exitPath), "10");
  // A second code in the same run is ignored, so the file still reads 10.
  ExitCode::init().setExitCode(2);
  EXPECT_EQ(contents(exitPath), "10");
}

}  // namespace
