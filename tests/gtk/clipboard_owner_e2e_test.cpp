// The desktop's clipboard read while another program on the display owns it. The owner
// answers when it will; the program's loop goes on meanwhile (its tasks, timers and signals,
// the display's loss): here a task of the loop is what lets the owner answer at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtk/xvfb_display.h"
#include "hv/clipboard.h"
#include "hv/run_loop.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/real_desktop.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

namespace fs = std::filesystem;

// Whether the process is stopped (by SIGSTOP), as the process table says.
bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');
  return name != std::string::npos && line.compare(name, 3, ") T") == 0;
}

TEST(ClipboardOwnerEndToEnd, AReadWaitsForTheOwnerOnTheProgramsLoop) {
  hvtest::XvfbDisplay& display = hvtest::XvfbDisplay::shared();
  if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << display.error());
  hvtest::TempDir dir;
  const fs::path ready = dir.path() / "ready";
  auto owner = hvtest::ChildProcess::start(std::string(HV_BUILD_DIR) + "/tests/desktop-program",
                                           {"clipboard", "the owner's text", ready.string()});
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return fs::exists(ready); }, hvtest::kHangGuardSeconds))
      << "the other program does not own the clipboard";
  hv::Clipboard& clipboard = hv::Clipboard::shared();
  struct Read {
    const char* name;
    std::function<std::string()> read;
    std::string expected;
  };
  const std::vector<Read> reads = {
      {"its types",
       [&] {
         std::string types;
         for (const std::string& type : clipboard.types()) types += type + ";";
         return types;
       },
       std::string(hv::kClipboardTypePlainText) + ";"},
      {"its text", [&] { return clipboard.text(hv::kClipboardTypePlainText).value_or("(none)"); }, "the owner's text"},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    // The owner stops answering; only a task of the program's loop lets it go on.
    owner->kill(SIGSTOP);
    ASSERT_TRUE(hvtest::pollUntil([&] { return isStopped(owner->pid()); }));
    hv::RunLoop::main().post([&] { owner->kill(SIGCONT); });
    EXPECT_EQ(read.read(), read.expected);
  }
}

}  // namespace
