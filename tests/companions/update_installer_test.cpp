// The updater ends only the browser of the bundle it replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "UpdateInstaller.h"
#include "companions/companion_process.h"
#include "core/CompanionLog.h"
#include "core/SSZipArchive.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/process_table.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace fs = std::filesystem;

namespace {

// Virtual time, in which the grace and the kill loop's waits pass at once; a wait can also
// hold its caller in real time (afterSleep) for what a real process takes.
class VirtualTimeWithRealEffects final : public hv::Clock {
 public:
  explicit VirtualTimeWithRealEffects(std::shared_ptr<hv::VirtualClock> time) : time_(std::move(time)) {}
  double now() const override { return time_->now(); }
  double monotonic() const override { return time_->monotonic(); }
  bool isVirtual() const override { return true; }
  void sleepFor(double seconds) override {
    time_->advance(seconds);
    if (afterSleep) afterSleep();
  }
  std::function<void()> afterSleep;

 private:
  std::shared_ptr<hv::VirtualClock> time_;
};

class UpdateInstallerTest : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  std::shared_ptr<hv::VirtualClock> virtualClock = std::make_shared<hv::VirtualClock>();
  std::shared_ptr<VirtualTimeWithRealEffects> testClock = std::make_shared<VirtualTimeWithRealEffects>(virtualClock);
  hv::ScopedClock clock{testClock};

  void SetUp() override { CompanionLog::setUp(0, 0, 0); }
  void TearDown() override { CompanionLog::tearDown(); }

  std::unique_ptr<hvtest::ChildProcess> browserIn(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/Halvane");
    auto child = hvtest::ChildProcess::start((bundle / "Contents/MacOS/Halvane").string(), {"infinity"});
    EXPECT_TRUE(hvtest::waitUntil(
        [&] { return !hvtest::processesRunning((bundle / "Contents/MacOS/Halvane").string()).empty(); },
        hvtest::kHangGuardSeconds));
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
  // A kill ends a process in real time, later on a busy machine than any virtual wait: once
  // one was sent, each wait lasts until the browser has ended, so that one kill is enough.
  const pid_t browserPid = browser->pid();
  testClock->afterSleep = [&] {
    if (log().find("SIGKILL status code: 0") == std::string::npos) return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
    while (hv::ProcessTable::isRunning(browserPid) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto replaced = installer(home / "Applications/Halvane.app", browserPid);
  EXPECT_TRUE(replaced.checkForProcessByPid());
  const double start = virtualClock->monotonic();
  EXPECT_TRUE(replaced.endOldProcess().ok());
  testClock->afterSleep = nullptr;
  EXPECT_EQ(browser->waitForExit(hvtest::kHangGuardSeconds), -SIGKILL);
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
  auto browser = browserIn(home / "Applications/Halvane.app");
  auto replaced = installer(home / "Applications/Halvane.app", browser->pid());
  // The browser ends while the grace runs: its first wait lasts, in real time, until it has,
  // however long a busy machine takes, so the grace on the clock never runs out meanwhile.
  const pid_t browserPid = browser->pid();
  const auto realLimit = [] {
    return std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
  };
  testClock->afterSleep = [&] {
    for (const auto limit = realLimit();
         hv::ProcessTable::isRunning(browserPid) && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const double start = virtualClock->monotonic();
  hv::Status ended;
  std::thread updater([&] { ended = replaced.endOldProcess(); });
  // In real time without swapping the shared clock, which the updater's thread reads.
  bool waiting = false;
  for (const auto limit = realLimit(); !waiting && std::chrono::steady_clock::now() < limit;) {
    waiting = log().find("to end on its own") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  browser->kill(SIGTERM);
  updater.join();
  testClock->afterSleep = nullptr;
  ASSERT_TRUE(waiting) << log();
  EXPECT_TRUE(ended.ok());
  EXPECT_LT(virtualClock->monotonic() - start, updater::UpdateInstaller::kGraceBeforeKill);
  EXPECT_EQ(browser->waitForExit(hvtest::kHangGuardSeconds), -SIGTERM);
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
