// The watcher as a real process: it starts the browser once the browser's executable
// exists, with the watcher's own argument list, and keeps a log it appends to.
#include <gtest/gtest.h>

#include <filesystem>

#include "companions/companion_process.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace fs = std::filesystem;

namespace {

const std::string kBrowser = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HOME/launched.txt\"\n";

class WatcherProcess : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  fs::path browser = home / "Applications/Halvane.app";
  std::string watcher = hvtest::builtBundle() + "/Contents/MacOS/HVWatcher";

  void installBrowser() {
    fs::create_directories(browser / "Contents/MacOS");
    const std::string staged = (home / "Halvane.staged").string();
    ASSERT_TRUE(hv::files::writeFile(staged, kBrowser).ok());
    fs::permissions(staged, fs::perms(0755));
    // Appears whole, as a move of the updater puts it there.
    fs::rename(staged, browser / "Contents/MacOS/Halvane");
  }
  std::string log() const { return hvtest::readText((home / "Library/Logs/HVWatcher.log").string()); }
};

TEST_F(WatcherProcess, StartsTheBrowserOnceItsExecutableAppearsWithTheWatchersArguments) {
  const std::vector<std::string> args{"-browserPath", browser.string(), "-hvWatcherPath",
                                      watcher,        "-url",           "https://x/y"};
  auto process = hvtest::ChildProcess::start(watcher, args);
  ASSERT_TRUE(
      hvtest::waitUntil([&] { return log().find("macOS 10.15") != std::string::npos; }, hvtest::kHangGuardSeconds));
  EXPECT_FALSE(fs::exists(home / "launched.txt"));
  installBrowser();

  ASSERT_TRUE(hvtest::waitUntil([&] { return fs::exists(home / "launched.txt"); }, hvtest::kHangGuardSeconds));
  std::string expected = (browser / "Contents/MacOS/Halvane").string() + "\n" + watcher + "\n";
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_TRUE(hvtest::waitUntil([&] { return hvtest::readText((home / "launched.txt").string()) == expected; },
                                hvtest::kHangGuardSeconds));
  // With the browser it started gone, the watcher ends too.
  EXPECT_EQ(process->waitForExit(hvtest::kHangGuardSeconds), 0);

  // A second run appends to the same log.
  auto second = hvtest::ChildProcess::start(watcher, args);
  EXPECT_EQ(second->waitForExit(hvtest::kHangGuardSeconds), 0);
  const std::string text = log();
  EXPECT_NE(text.find("macOS 10.15"), text.rfind("macOS 10.15"));
}

TEST_F(WatcherProcess, WithoutABrowserPathItEndsAtOnceAndSaysSo) {
  auto process = hvtest::ChildProcess::start(watcher, {"-hvWatcherPath", watcher, "-browserPath", ""});
  EXPECT_EQ(process->waitForExit(hvtest::kHangGuardSeconds), 1);
  EXPECT_NE(log().find("No -browserPath given"), std::string::npos);
}

}  // namespace
