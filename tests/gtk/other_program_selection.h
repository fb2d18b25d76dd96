// What another program on the tests' display gets when it reads one of the desktop's
// selections (PRIMARY, CLIPBOARD), as any program may at any time. The program under test
// answers from its main loop, which runs meanwhile.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "hv/run_loop.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/wait_bounds.h"

namespace hvtest {

// "text:" and the text, or "nothing"; "(no answer)" when the reader never finished.
inline std::string selectionAnotherProgramReads(const std::string& selection, const std::filesystem::path& dir) {
  const std::filesystem::path out = dir / ("read-" + selection);
  std::filesystem::remove(out);
  auto reader = ChildProcess::start(std::string(HV_BUILD_DIR) + "/tests/desktop-program", {"read", selection, out});
  if (!hv::RunLoop::main().runUntil([&] { return std::filesystem::exists(out); }, kHangGuardSeconds))
    return "(no answer)";
  std::ifstream in(out);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the desktop's selection (PRIMARY) holds as this process reads it: a selection this
// process owns is read without asking the display.
inline std::string primarySelectionHere() {
  gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
  std::string text = held ? held : "";
  g_free(held);
  return text;
}

}  // namespace hvtest
