/*
 * Reads, writes and removes the relaunch guard, a property list in the ORN folder of Application
 * Support that marks a launched run and, when it is known, names its writer by pid and start time.
 * heldByAnotherLiveRun uses that identity to decide whether the guard belongs to a live run; for a
 * guard that names no writer, it asks whether any other browser is running. removeIfRunEnded
 * combines that answer with the caller's own facts through removalDecision. Changes to the
 * settings are made under a separate lock file beside the guard.
 */
#include "core/HVRelaunchGuard.h"

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/session_programs.h"
#include "hv/system_log.h"
#include "hv/value.h"

namespace HVRelaunchGuard {
namespace {

constexpr const char* kLaunchedKey = "Halvane Launched";
constexpr const char* kWriterPidKey = "WriterProcessIdentifier";
constexpr const char* kWriterStartKey = "WriterProcessStartTime";
// The guard is a few hundred bytes; anything larger is not one of ours.
constexpr uint64_t kMaxGuardBytes = 64 * 1024;

}  // namespace

std::string path() { return hv::Paths::join(hv::Paths::home(), "Library/Application Support/ORN/HVlaunched.plist"); }

hv::Status write() {
  hv::Dictionary guard;
  guard.set(kLaunchedKey, hv::Value(true));
  // When the current process's identity cannot be had, the writer keys are left out and the guard
  // names no writer.
  if (std::optional<CompanionBrowserProcess::Identity> self = CompanionBrowserProcess::currentProcess()) {
    guard.set(kWriterPidKey, hv::Value(static_cast<long long>(self->pid)));
    guard.set(kWriterStartKey, hv::Value(static_cast<long long>(self->startTime)));
  }
  const std::string file = path();
  if (hv::Status made = hv::files::createDirectory(hv::files::parentOf(file), 0700, true); !made) return made;
  hv::files::WriteOptions options;
  options.atomic = true;
  options.mode = 0644;
  return hv::files::writeFile(file, hv::Value(std::move(guard)).toXMLPropertyList(), options);
}

Contents read() {
  Contents contents;
  const std::string file = path();
  // present reflects only whether the file exists, so a guard that exists but cannot be read or
  // parsed comes back present with no writer.
  contents.present = hv::files::existsNoFollow(file);
  if (!contents.present || !hv::files::isRegularFile(file)) return contents;
  hv::Result<hv::Data> bytes = hv::files::readFile(file, kMaxGuardBytes);
  if (!bytes.ok()) return contents;
  hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*bytes);
  const hv::Dictionary* guard = plist.ok() ? plist->asDictionary() : nullptr;
  if (!guard) return contents;
  const hv::Value& pid = guard->get(kWriterPidKey);
  const hv::Value& start = guard->get(kWriterStartKey);
  // A pid of 0 or 1, a negative start time or a non-integer field leaves the writer unset, and the
  // guard is then handled like one that names no writer.
  if (!pid.isInt() || !start.isInt() || pid.intValue() <= 1 || start.intValue() < 0) return contents;
  contents.writer = CompanionBrowserProcess::Identity{static_cast<pid_t>(pid.intValue()),
                                                      static_cast<unsigned long long>(start.intValue())};
  return contents;
}

bool heldByAnotherLiveRun() {
  const Contents guard = read();
  if (!guard.present) return false;
  const pid_t self = hv::ProcessTable::currentPid();
  // The caller's own pid never counts as another run, even when that process wrote the guard.
  if (guard.writer) return guard.writer->pid != self && CompanionBrowserProcess::isRunning(*guard.writer);
  // A guard that names no writer: any other browser of this session may own it.
  return anotherBrowserRuns(self);
}

bool stillGuardsTheEndedRun(const Contents& found) {
  const Contents now = read();
  if (!found.present || !now.present) return false;
  // Writers match only when pid and start time both agree; two guards without a writer also match,
  // while one with a writer and one without never do.
  const bool sameWriter = found.writer && now.writer
                              ? found.writer->pid == now.writer->pid && found.writer->startTime == now.writer->startTime
                              : !found.writer && !now.writer;
  // The guard still belongs to the ended run only if the same writer is named and no other live
  // run holds it now.
  return sameWriter && !heldByAnotherLiveRun();
}

hv::Result<std::unique_ptr<hv::InstanceLock>> lockSettings() {
  const std::string lock = hv::Paths::join(hv::files::parentOf(path()), ".HVSettings.lock");
  // A failure to make the folder is returned as the error, and no lock is attempted.
  if (hv::Status made = hv::files::createDirectory(hv::files::parentOf(lock), 0700, true); !made) return made.error();
  return hv::InstanceLock::acquire(lock, kSettingsLockWait);
}

bool anotherBrowserRuns(pid_t except) {
  for (const hv::RunningApplication& program : hv::SessionPrograms::shared().running())
    if (program.pid != except && program.name == kBrowserExecutableName) return true;
  return false;
}

// The checks run in a fixed order, and the first one that fails gives the reason: with the guard
// present, callersRun true, settingsBack false and heldByAnotherLiveRun true, the answer is
// SettingsNotBack.
Removal removalDecision(bool present, bool callersRun, bool settingsBack, bool heldByAnotherLiveRun) {
  if (!present) return Removal::NoGuard;
  if (!callersRun) return Removal::NotTheCallersRun;
  if (!settingsBack) return Removal::SettingsNotBack;
  if (heldByAnotherLiveRun) return Removal::AnotherLiveRunsGuard;
  return Removal::Remove;
}

const char* reasonItStays(Removal decision) {
  switch (decision) {
    case Removal::NotTheCallersRun: return "This run did not write the relaunch guard: it stays";
    case Removal::SettingsNotBack:
      return "Not every setting is back: the relaunch guard stays, so that the monitor or the next start tries again";
    case Removal::AnotherLiveRunsGuard: return "The relaunch guard is another run's now: it stays";
    case Removal::Remove:
    case Removal::NoGuard: break;
  }
  // Remove and NoGuard have no reason to give, so they answer "".
  return "";
}

RemovalOutcome removeIfRunEnded(bool callersRun, bool settingsBack) {
  RemovalOutcome outcome;
  const std::string file = path();
  const bool present = hv::files::existsNoFollow(file);
  // The live-run check reads the process table: only when it can still change the answer.
  const bool anotherLive = present && callersRun && settingsBack && heldByAnotherLiveRun();
  outcome.decision = removalDecision(present, callersRun, settingsBack, anotherLive);
  // Removal is attempted only for the Remove decision.
  if (outcome.decision == Removal::Remove) outcome.removed = hv::files::remove(file);
  if (!outcome.removed) hv::SystemLog::log("Error removing file: {}", outcome.removed.error().description);
  return outcome;
}

}  // namespace HVRelaunchGuard
