// The built program loads its real desktop (GTK, WebKit and their libraries, a module of the
// bundle) when there is a display, and never loads it on the simulated desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "gtk/xvfb_display.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The libraries the running program has mapped, once it has finished launching; "" when it
// did not get that far within the bound.
std::string mappedOnceLaunched(const hvtest::ChildProcess& child, const hvtest::TempHome& home) {
  const fs::path initialLog = home / "Library/Logs/ORN HV Init.log";
  // Another process: its log is the only sign of progress (lines reach the file within 0.1 s).
  for (int i = 0; i < 600; ++i) {
    if (readFile(initialLog).find("applicationDidFinishLaunching started") != std::string::npos)
      return readFile("/proc/" + std::to_string(child.pid()) + "/maps");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST(ProgramDesktop, TheRealDesktopIsLoadedOnlyWhenThereIsADisplay) {
  const fs::path program = fs::path(HV_BUILD_DIR) / "Halvane.app/Contents/MacOS/Halvane";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built in this tree";
  hvtest::XvfbDisplay& display = hvtest::XvfbDisplay::shared();
  ASSERT_TRUE(display.ok()) << display.error();

  struct Case {
    const char* name;
    bool withDisplay;
  };
  for (const Case& c : {Case{"display", true}, Case{"no display", false}}) {
    SCOPED_TRACE(c.name);
    hvtest::TempHome home;  // the child inherits $HOME (and $DISPLAY unless it is taken away)
    std::unique_ptr<hvtest::ChildProcess> child = hvtest::ChildProcess::start(
        program.string(), {}, c.withDisplay ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY="});
    ASSERT_TRUE(child);
    const std::string maps = mappedOnceLaunched(*child, home);
    ASSERT_FALSE(maps.empty()) << "the program did not finish launching";
    EXPECT_EQ(maps.find("libhvdesktop_gtk.so") != std::string::npos, c.withDisplay);
    EXPECT_EQ(maps.find("libwebkit2gtk") != std::string::npos, c.withDisplay);
    EXPECT_EQ(readFile(home / "Library/Logs/system.log").find("real desktop cannot be loaded"), std::string::npos);
    child->kill(SIGTERM);
    EXPECT_TRUE(child->waitForExit(60).has_value());
  }
}

}  // namespace
