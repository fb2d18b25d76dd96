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
#include "hv/instance_lock.h"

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

// Whether the guard on disk is still the one a start found of a run that has ended: the
// same writer (none, for a guard of the older format or one that cannot be read) and no
// other live run holds it. Asked again at that start's exit, under lockSettings(): a newer
// run may have locked down meanwhile, and its settings are its own.
bool stillGuardsTheEndedRun(const Contents& found);

// Seconds a side waits for the other's switching or putting back at most (a hang guard).
inline constexpr double kSettingsLockWait = 30;

// Held while a new run switches the desktop's settings off and writes its restore file, and
// while a start or a monitor decides that a run has ended and puts its settings back: a
// put-back never meets a newer run's values. nullptr when it was not had within
// kSettingsLockWait, or cannot be taken at all (the error says why).
hv::Result<std::unique_ptr<hv::InstanceLock>> lockSettings();

// Whether a browser of this session other than the process `except` runs.
bool anotherBrowserRuns(pid_t except);

// Whether the guard may go, the one rule of every path that ends a run (the browser's stop,
// its immediate exits, the monitor's clean-up).
enum class Removal {
  Remove,
  NoGuard,
  NotTheCallersRun,      // the caller neither wrote it nor cleans up the ended run that did
  SettingsNotBack,       // the monitor or the next start must still put settings back
  AnotherLiveRunsGuard,  // a run that still goes wrote it since
};
// The decision itself: the guard goes only when it guards the caller's run (its own, or an
// ended one it cleans up), every setting is back and no other live run holds it.
Removal removalDecision(bool present, bool callersRun, bool settingsBack, bool heldByAnotherLiveRun);
// Why the guard stays, for the caller's log; empty for Remove and NoGuard.
const char* reasonItStays(Removal decision);

struct RemovalOutcome {
  Removal decision = Removal::NoGuard;
  hv::Status removed;  // the removal's error, when it was tried and failed
};
// Decides for the guard on disk and removes it when the rule says so (a failed removal
// goes to the system log).
RemovalOutcome removeIfRunEnded(bool callersRun, bool settingsBack);

}  // namespace HVRelaunchGuard
