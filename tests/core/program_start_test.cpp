#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"

extern char** environ;

namespace {

// The built program, or "" when this build has none. The build folder is $HV_BUILD_DIR,
// else the one this test program sits in (<build>/tests/core_tests).
std::string programPath() {
  namespace fs = std::filesystem;
  fs::path build;
  if (const char* dir = std::getenv("HV_BUILD_DIR")) {
    build = dir;
  } else {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    build = self.parent_path().parent_path();
  }
  fs::path path = build / "Halvane.app/Contents/MacOS/Halvane";
  return fs::exists(path) ? path.string() : std::string();
}

// Starts the program with extra environment entries; answers its exit status, or -1 when
// it has not ended within the bound (it is then killed).
int runProgram(const std::string& path, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -2;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, 60000) == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramStart, EndsCleanlyRightAfterLaunchingWhenAsked) {
  const std::string path = programPath();
  if (path.empty()) GTEST_SKIP() << "the program is not built in this tree";
  hvtest::TempHome home;  // the child inherits $HOME
  EXPECT_EQ(runProgram(path, {"HV_EXIT_AFTER_LAUNCH=1"}), 0);
}

}  // namespace
