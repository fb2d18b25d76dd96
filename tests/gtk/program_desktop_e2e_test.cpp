// The built program loads its real desktop (GTK, WebKit and their libraries, a module of the
// bundle) when there is a display, and never loads it on the simulated desktop; its media
// code (another module) only with the first media call, which a start-up does not make.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "gtk/xvfb_display.h"
#include "hv/command_runner.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/real_desktop.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

namespace fs = std::filesystem;

// The libraries the running program has mapped, once it has finished launching; "" when it
// did not get that far within the bound.
std::string mappedOnceLaunched(const hvtest::ChildProcess& child, const hvtest::TempHome& home) {
  const fs::path initialLog = home / "Library/Logs/ORN HV Init.log";
  // Another process: its log is the only sign of progress (lines reach the file within 0.1 s).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
  while (std::chrono::steady_clock::now() < bound) {
    if (hvtest::readWholeFile(initialLog).find("applicationDidFinishLaunching started") != std::string::npos)
      return hvtest::readWholeFile("/proc/" + std::to_string(child.pid()) + "/maps");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST(ProgramDesktop, TheRealDesktopIsLoadedOnlyWhenThereIsADisplay) {
  const fs::path program = fs::path(HV_BUILD_DIR) / "Halvane.app/Contents/MacOS/Halvane";
  if (!fs::exists(program)) HV_REAL_DESKTOP_UNAVAILABLE("the program is not built in this tree");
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
    EXPECT_EQ(hvtest::readWholeFile(home / "Library/Logs/system.log").find("real desktop cannot be loaded"),
              std::string::npos);
    EXPECT_EQ(maps.find("libhvmedia.so"), std::string::npos);
    EXPECT_EQ(maps.find("libespeak-ng"), std::string::npos);
    // (The web engine brings GStreamer of its own.)
    if (!c.withDisplay) {
      for (const char* library : {"libgstreamer", "libpoppler", "libcups"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
    child->kill(SIGTERM);
    EXPECT_TRUE(child->waitForExit(hvtest::kHangGuardSeconds).has_value());
  }
}

// The executable leaves GStreamer, espeak-ng, poppler and CUPS to the media module: a
// start-up loads none of them.
TEST(ProgramBundle, TheMediaLibrariesAreTheModulesNotTheExecutables) {
  const fs::path bundle = fs::path(HV_BUILD_DIR) / "Halvane.app";
  if (!fs::exists(bundle / "Contents/MacOS/Halvane"))
    HV_REAL_DESKTOP_UNAVAILABLE("the program is not built in this tree");
  auto needed = [](const fs::path& file) {
    hv::Result<hv::CommandResult> shown =
        hv::CommandRunner::shared().run(hv::Command("readelf", {"-d", file.string()}));
    EXPECT_TRUE(shown.ok() && shown->succeeded()) << file;
    std::string names;
    if (!shown.ok()) return names;
    std::istringstream lines(shown->standardOutput);
    for (std::string line; std::getline(lines, line);)
      if (line.find("(NEEDED)") != std::string::npos) names += line.substr(line.find('[')) + "\n";
    return names;
  };
  const std::string program = needed(bundle / "Contents/MacOS/Halvane");
  const std::string module = needed(bundle / "Contents/Frameworks/libhvmedia.so");
  ASSERT_NE(program.find("[libc.so"), std::string::npos) << program;
  for (const char* library : {"[libgstreamer-1.0.so", "[libespeak-ng.so", "[libpoppler-cpp.so", "[libcups.so"}) {
    EXPECT_EQ(program.find(library), std::string::npos) << library << "\n" << program;
    EXPECT_NE(module.find(library), std::string::npos) << library << "\n" << module;
  }
}

}  // namespace
