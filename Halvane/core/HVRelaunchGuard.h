// The relaunch guard, "~/Library/Application Support/ORN/HVlaunched.plist": written by a
// start that goes on to lock the desktop down and removed at that run's end (by the
// browser, or by its monitor after a crash of the browser). Beside "Halvane Launched" it
// names the process that wrote it (id and start time), so that a later start tells a run
// that is still going, whose files it must leave alone, from one that ended without its
// clean-up (a crash of browser and monitor), whose settings it puts back.
#pragma once

#include <optional>
#include <string>

#include "core/CompanionBrowserProcess.h"
#include "hv/error.h"

namespace HVRelaunchGuard {

// The browser's executable in its bundle ("Contents/MacOS/Halvane").
inline constexpr const char* kBrowserExecutableName = "Halvane";

// "~/Library/Application Support/ORN/HVlaunched.plist" under the current home.
std::string path();

// Writes the guard naming this process (atomically).
hv::Status write();

struct Contents {
  bool present = false;
  // The process that wrote it; nothing for a guard of an older format or one that cannot
  // be read.
  std::optional<CompanionBrowserProcess::Identity> writer;
};
Contents read();

// Whether the guard belongs to a run that is still going, other than this process: its
// writer runs; for a guard that names no writer, whether another browser of this session
// runs. False when there is no guard.
bool heldByAnotherLiveRun();

}  // namespace HVRelaunchGuard
