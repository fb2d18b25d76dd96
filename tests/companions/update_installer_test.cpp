// The updater ends only the browser of the bundle it replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "UpdateInstaller.h"
#include "companions/companion_process.h"
#include "core/CompanionLog.h"
#include "core/SSZipArchive.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

class UpdateInstallerTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  // The grace and the kill loop's waits pass at once.
  std::shared_ptr<hv::VirtualClock> virtualClock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock clock{virtualClock};

  void SetUp() override { CompanionLog::setUp(0, 0, 0); }
  void TearDown() override { CompanionLog::tearDown(); }

  std::unique_ptr<hvtest::ChildProcess> browserIn(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/Halvane");
    auto child = hvtest::ChildProcess::start((bundle / "Contents/MacOS/Halvane").string(), {"60"});
    EXPECT_TRUE(hvtest::waitUntil(
        [&] { return !hvtest::processesRunning((bundle / "Contents/MacOS/Halvane").string()).empty(); }, 5));
    return child;
  }
  updater::UpdateInstaller installer(const fs::path& bundle, pid_t pid) {
    return updater::UpdateInstaller({bundle.string(), (home / "halvane.zip").string(), (home / "x").string()}, pid);
  }
  std::string log() { return hvtest::readText(CompanionLog::currentLogFilePath().value_or("")); }
};

TEST_F(UpdateInstallerTest, OnlyTheBrowserOfTheReplacedBundleIsEnded) {
  auto other = browserIn(home / "Other/Halvane.app");
  auto browser = browserIn(home / "Applications/Halvane.app");

  // The pid of a program with the browser's name, but from another bundle: left alone.
  EXPECT_FALSE(installer(home / "Applications/Halvane.app", other->pid()).checkForProcessByPid());
  EXPECT_TRUE(installer(home / "Applications/Halvane.app", other->pid()).endOldProcess().ok());
  EXPECT_FALSE(other->waitForExit(0.2));
  EXPECT_NE(log().find("is no longer running after attempt 0"), std::string::npos);

  // A browser that does not end on its own is killed once its grace has passed on the clock.
  auto replaced = installer(home / "Applications/Halvane.app", browser->pid());
  EXPECT_TRUE(replaced.checkForProcessByPid());
  const double start = virtualClock->monotonic();
  EXPECT_TRUE(replaced.endOldProcess().ok());
  EXPECT_EQ(browser->waitForExit(10), -SIGKILL);
  EXPECT_GE(virtualClock->monotonic() - start, updater::UpdateInstaller::kGraceBeforeKill + 1);
  const std::string text = log();
  const size_t waited = text.find("Waiting up to 30 seconds for pid " + std::to_string(browser->pid()));
  EXPECT_NE(waited, std::string::npos) << text;
  EXPECT_LT(waited, text.find("SIGKILL delete called")) << text;
  EXPECT_NE(text.find("is no longer running after attempt 1"), std::string::npos);
  EXPECT_FALSE(installer(home / "Applications/Halvane.app", 0).checkForProcessByPid());
}

// The browser quits on its own after handing off: its shut-down is never cut short.
TEST_F(UpdateInstallerTest, ABrowserThatEndsOnItsOwnWithinTheGraceIsNotKilled) {
  hv::ScopedClock realTime{std::make_shared<hv::RealClock>()};
  auto browser = browserIn(home / "Applications/Halvane.app");
  auto replaced = installer(home / "Applications/Halvane.app", browser->pid());
  hv::Status ended;
  std::thread updater([&] { ended = replaced.endOldProcess(); });
  const bool waiting = hvtest::waitUntil([&] { return log().find("to end on its own") != std::string::npos; }, 60);
  browser->kill(SIGTERM);
  updater.join();
  ASSERT_TRUE(waiting) << log();
  EXPECT_TRUE(ended.ok());
  EXPECT_EQ(browser->waitForExit(10), -SIGTERM);
  EXPECT_EQ(log().find("SIGKILL"), std::string::npos) << log();
  EXPECT_NE(log().find("is no longer running after attempt 0"), std::string::npos) << log();
}

TEST_F(UpdateInstallerTest, TheOldBundleIsAnnouncedAndAFolderThatCannotChangeKeepsIt) {
  const fs::path source = home / "src";
  fs::create_directories(source / "Halvane.app/Contents/MacOS");
  fs::copy_file("/bin/true", source / "Halvane.app/Contents/MacOS/Halvane");
  ASSERT_TRUE(
      SSZipArchive::createZipFileAtPathWithContentsOfDirectory((home / "halvane.zip").string(), source.string()));
  const fs::path bundle = home / "Applications/Halvane.app";
  fs::create_directories(bundle / "Contents/MacOS");
  ASSERT_TRUE(hv::files::writeFile((bundle / "Contents/old").string(), std::string_view("old")).ok());

  if (::geteuid() != 0) {  // root may change any folder
    fs::permissions(home / "Applications", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(installer(bundle, 0).install().ok());
    fs::permissions(home / "Applications", fs::perms::owner_all);
    EXPECT_NE(log().find("File permission denied " + bundle.string()), std::string::npos) << log();
    EXPECT_TRUE(fs::exists(bundle / "Contents/old"));
    ASSERT_TRUE(
        SSZipArchive::createZipFileAtPathWithContentsOfDirectory((home / "halvane.zip").string(), source.string()));
  }
  ASSERT_TRUE(installer(bundle, 0).install().ok());
  EXPECT_NE(log().find("Attempting to remove file at path: " + bundle.string()), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(bundle / "Contents/old"));
  EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/Halvane"));
}

}  // namespace
