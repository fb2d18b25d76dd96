// How a browser and its monitor meet across processes in "~/Library/Application Support/
// ORN", besides the restore file and the relaunch guard. A browser locks down only once a
// monitor has written that it watches that very browser (a monitor that found another
// still at work ends without a word). A monitor that finishes an earlier run (its uploads
// can take minutes) takes away the launch agent and the monitor's copy only while they are
// still its own run's; the browser puts them in place and the monitor takes them away under
// one lock, so neither sees the other half done.
#pragma once

#include <memory>
#include <string>

#include "core/CompanionBrowserProcess.h"
#include "hv/error.h"
#include "hv/instance_lock.h"

namespace HVMonitorHandover {

// Seconds a side waits for the other's few file steps at most (a hang guard).
inline constexpr double kLockWait = 30;

// Held while the monitor's copy and launch agent are put in place or taken away; an error
// when the other side did not let go in kLockWait (hv::InstanceLock::heldElsewhere) or the
// lock cannot be taken at all (at once, with the reason).
hv::Result<std::unique_ptr<hv::InstanceLock>> lockAgentAndCopy();

// Held by a monitor from the start of its clean-up to its end. A monitor that has no live
// browser to watch (one its agent started again, or one left from an ended run) gives way
// while it is held: that run is already being seen to.
hv::Result<std::unique_ptr<hv::InstanceLock>> tryLockFinishing();

// "ORN/HVMonitorWatching.plist": the browser (id and start time) a monitor watches.
std::string watchRecordPath();
// Written (atomically) by a monitor once it holds the browser's process.
hv::Status recordWatching(const CompanionBrowserProcess::Identity& browser);
// Whether the record names that very process.
bool recordNames(const CompanionBrowserProcess::Identity& browser);
// Removes the record when it names that process (never another run's).
void removeRecordOf(const CompanionBrowserProcess::Identity& browser);

// Whether the launch agent at `path` is there and hands that browser over to its monitor
// (for no browser: one that hands none over, which no run of this program writes).
bool agentHandsOver(const std::string& agentPlistPath, const std::optional<CompanionBrowserProcess::Identity>& browser);

}  // namespace HVMonitorHandover
