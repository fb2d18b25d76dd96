// The process table, this session's programs across processes, the folder watch and the
// instance lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "hv/files.h"
#include "hv/folder_watch.h"
#include "hv/instance_lock.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "hv/session_programs.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A program named `name` inside a bundle of the home, started with HOME set to `home`.
pid_t startBundleProgram(const fs::path& bundle, const std::string& name, const std::string& home) {
  fs::create_directories(bundle / "Contents/MacOS");
  const fs::path exe = bundle / "Contents/MacOS" / name;
  if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe.string(), seconds = "60";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(SessionProcesses, OnlyThisSessionsProgramsAreSeenAndTheirEndIsHeard) {
  hvtest::TempHome home;
  hvtest::TempDir elsewhere;
  const pid_t ours = startBundleProgram(home / "Apps/Halvane.app", "Halvane", home.path().string());
  const pid_t theirs = startBundleProgram(elsewhere / "Halvane.app", "Halvane", elsewhere.path().string());
  ASSERT_TRUE(hv::RunLoop::current().runUntil(
      [&] { return hv::ProcessTable::environmentValue(ours, "HOME").has_value(); }, hvtest::kHangGuardSeconds));

  std::vector<pid_t> seen;
  for (const hv::RunningApplication& app : hv::SessionPrograms::shared().running())
    if (app.name == "Halvane") seen.push_back(app.pid);
  EXPECT_EQ(seen, std::vector<pid_t>{ours});

  std::optional<hv::RunningApplication> ended;
  auto id = hv::SessionPrograms::shared().notificationCenter().addObserver(
      hv::kWorkspaceDidTerminateApplicationNotification, nullptr, [&](const hv::Notification& n) {
        ended = hv::applicationFromDescription(n.userInfo[hv::kWorkspaceApplicationKey]);
      });
  end(ours);
  EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return ended.has_value(); }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(ended ? ended->pid : 0, ours);
  EXPECT_EQ(ended ? ended->name : "", "Halvane");
  hv::SessionPrograms::shared().notificationCenter().removeObserver(id);
  end(theirs);
}

TEST(SessionProcesses, SignalsReachOnlyTheNamedProgramOfThisUser) {
  hvtest::TempHome home;
  const pid_t pid = startBundleProgram(home / "Halvane.app", "Halvane", home.path().string());
  ASSERT_TRUE(hv::RunLoop::current().runUntil(
      [&] {
        auto e = hv::ProcessTable::find(pid);
        return e && e->name == "Halvane";
      },
      hvtest::kHangGuardSeconds));
  const std::string exe = (home / "Halvane.app/Contents/MacOS/Halvane").string();
  EXPECT_FALSE(hv::ProcessTable::signalProcessRunning(pid, "/bin/other", SIGKILL).ok());
  EXPECT_FALSE(
      hv::ProcessTable::signalProcessRunning(::getpid(), hv::ProcessTable::find(::getpid())->executablePath, SIGKILL)
          .ok());
  EXPECT_FALSE(hv::ProcessTable::signalProcessRunning(1, "/sbin/init", SIGKILL).ok());
  EXPECT_TRUE(hv::ProcessTable::isRunning(pid));
  EXPECT_TRUE(hv::ProcessTable::signalProcessRunning(pid, exe, SIGKILL).ok());
  EXPECT_TRUE(
      hv::RunLoop::current().runUntil([&] { return !hv::ProcessTable::isRunning(pid); }, hvtest::kHangGuardSeconds));
  end(pid);
}

TEST(SessionProcesses, FolderWatchReportsWrittenMovedAndDeletedItems) {
  hvtest::TempDir dir;
  std::vector<std::string> changed;
  auto watch = hv::FolderWatch::start(dir.path().string(), hv::RunLoop::current(), [&](const std::string& item) {
    // The atomic write's temporary file shows up too.
    std::string name = fs::path(item).filename();
    if (name[0] != '.') changed.push_back(name);
  });
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(hv::files::writeFile((dir / "a.zip").string(), std::string("x")).ok());
  fs::rename(dir / "a.zip", dir / "b.zip");
  fs::remove(dir / "b.zip");
  EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return changed.size() >= 4; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(changed, (std::vector<std::string>{"a.zip", "a.zip", "b.zip", "b.zip"}));
  EXPECT_FALSE(hv::FolderWatch::start((dir / "missing").string(), hv::RunLoop::current(), nullptr).ok());
}

TEST(SessionProcesses, AnInstanceLockIsHeldOnce) {
  hvtest::TempDir dir;
  const std::string path = (dir / "lock").string();
  auto first = hv::InstanceLock::tryAcquire(path);
  ASSERT_TRUE(first.ok() && *first);
  // flock belongs to the open file: a second open in this process is refused as well.
  auto second = hv::InstanceLock::tryAcquire(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(hv::InstanceLock::heldElsewhere(second.error())) << second.error().description;
  first->reset();
  EXPECT_TRUE(hv::InstanceLock::tryAcquire(path).ok());
}

// A lock file nobody can open is no lock another holds: the wait ends at once with the
// reason (a wait would outlast the test's hang guard).
TEST(SessionProcesses, ALockThatCannotBeOpenedFailsAtOnceWithItsReason) {
  hvtest::TempDir dir;
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "target") << "x";
  fs::create_symlink(dir / "target", dir / "link");
  struct Case {
    const char* name;
    int error;
  } cases[] = {{"missing/lock", ENOENT}, {"link", ELOOP}, {"folder", EISDIR}};
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    auto lock = hv::InstanceLock::acquire(path, 10 * hvtest::kHangGuardSeconds);
    ASSERT_FALSE(lock.ok()) << c.name;
    EXPECT_FALSE(hv::InstanceLock::heldElsewhere(lock.error())) << c.name;
    EXPECT_TRUE(hv::files::hasErrno(lock.error(), c.error)) << c.name << ": " << lock.error().description;
    EXPECT_NE(lock.error().description.find(path), std::string::npos) << lock.error().description;
  }
  EXPECT_EQ(*hv::files::readText((dir / "target").string()), "x");
}

}  // namespace
