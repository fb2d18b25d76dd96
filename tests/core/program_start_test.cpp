#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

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
  std::unique_ptr<hvtest::ChildProcess> child = hvtest::ChildProcess::start(path, {}, extraEnv);
  if (!child) return -2;
  std::optional<int> status = child->waitForExit(hvtest::kHangGuardSeconds);
  return status && *status >= 0 ? *status : -1;
}

TEST(ProgramStart, EndsCleanlyRightAfterLaunchingWhenAsked) {
  const std::string path = programPath();
  if (path.empty()) GTEST_FAIL() << "the program is not built in this tree";
  hvtest::TempHome home;  // the child inherits $HOME
  // The switch is the simulated desktop's: no display, whatever this test run has.
  EXPECT_EQ(runProgram(path, {"HV_EXIT_AFTER_LAUNCH=1", "DISPLAY="}), 0);
}

}  // namespace
