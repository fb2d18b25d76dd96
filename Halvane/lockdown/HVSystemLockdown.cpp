/*
 * Switches desktop features off when a test starts and puts them back when it stops, keeping each
 * old value in a restore dictionary that is written to the restore file before the change it
 * prepares. startLockdown inherits any earlier run's file, writes it once, then runs
 * switchFeaturesOff; each switch is a runStep whose body records, writes and follows up. A failed
 * write throws SwitchingStopped out of record, keepRecord or stopSwitching, and runStep catches
 * it. Once startFailure_ is set, every later step is skipped, and the start hands over to
 * stopLockdown. stopLockdown runs the restorers under the same OS gates, collects what could not
 * be put back, and finishRestoreFile either removes the file or rewrites it with the remainder.
 */
#include "lockdown/HVSystemLockdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/MLog.h"
#include "hv/crash_reporter.h"
#include "hv/fault_point.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/paths.h"
#include "hv/system_log.h"
#include "restore/HVRestoreFile.h"

namespace {

// Thresholds for osAtLeast; each gates a group of switches in both sequences.
const hv::OSVersion kMojave{10, 14, 0};
const hv::OSVersion kBigSur{11, 0, 0};
const hv::OSVersion kVentura{13, 0, 0};

// The throw happens while an argument is evaluated, before disableSwitch or restoreSwitch reaches
// runStep, so runStep's guard does not catch an unknown name.
const HVPreferenceSwitch& row(std::string_view step) {
  const HVPreferenceSwitch* found = HVPreferenceSwitchForStep(step);
  if (!found) throw std::logic_error("no lockdown switch named " + std::string(step));
  return *found;
}

// The trackpad switches in the order both sequences run them.
const std::vector<const HVPreferenceSwitch*>& trackpadRows() {
  // Built once on first use: the table rows whose minimumOS is exactly Big Sur, except the
  // three-finger tap, which both sequences run by its own row after this list.
  static const std::vector<const HVPreferenceSwitch*> rows = [] {
    std::vector<const HVPreferenceSwitch*> found;
    for (const HVPreferenceSwitch& r : HVPreferenceSwitches())
      if (r.minimumOS == kBigSur && std::string_view(r.key) != "TrackpadThreeFingerTapGesture") found.push_back(&r);
    return found;
  }();
  return rows;
}

// Leaves a switch before its change once the start cannot keep its records.
struct SwitchingStopped {};

}  // namespace

HVSystemLockdown::HVSystemLockdown() = default;
HVSystemLockdown::~HVSystemLockdown() = default;

// ---- the sequences

void HVSystemLockdown::startLockdown() {
  const char* fn = "-[HVSystemLockdown startLockdown]";
  // The path comes first: removing leftovers and loading both work on restoreFilePath_.
  creatingRestoreFilePath();
  removeWriteLeftovers();
  // forStart: the entries of a file left by a run that never stopped become this start's
  // dictionary, and their keys are marked inherited.
  loadRestoreFile(true);
  // In the first write, before any switch: the files that hold no value now.
  HVRestoreFile::recordEmptyPreferenceFiles(*restoreSystemSettings_);
  startFailure_.reset();
  // The default cause is the restore file, so a failing first persist is reported as such;
  // switchNotWritten later sets Switch.
  startFailureCause_ = StartFailureCause::RestoreFile;

  // Nothing is switched off before the file that puts it back is on disk, nor over a
  // file whose records this start could not keep whole.
  if (!refusedEntries_.empty()) {
    // No write is tried at all in this case, and no switch is touched.
    startFailure_ =
        "an earlier run's restore file holds entries that cannot be read: it is kept for a person to look at";
  } else if (hv::Status written = persist(); !written) {
    startFailure_ = written.error().description;
  } else {
    // While this flag is set, runStep skips every step once startFailure_ is set, so one failed
    // record stops all later switches.
    switchingOff_ = true;
    switchFeaturesOff();
    switchingOff_ = false;
  }
  if (startFailure_) {
    log(MLogLevelError, fn,
        fmt::format("The lockdown cannot begin: {} ({}); putting back what was switched off",
                    startFailureCause_ == StartFailureCause::Switch ? "a setting cannot be switched off"
                                                                    : "the restore file cannot be written",
                    *startFailure_));
    // restoreSystemSettings_ is already loaded, so the stop does not read the file again and puts
    // back only what this start recorded or inherited.
    stopLockdown();
    return;
  }

  // Set by followUp from a switch's follow-up bits; a single Dock kill covers every switch that
  // asked for one.
  if (needsDockRestart_) {
    _killallDock();
  } else {
    log(MLogLevelInfo, fn, "The dock did not need to be killed when starting up");
  }
  // A final write; its status is ignored because each record has already reached the file.
  checkRestoreFileWriteNeeded();
}

void HVSystemLockdown::switchFeaturesOff() {
  disableSwitch(row("_disableDashboardIfNeeded"));
  disableSwitch(row("_disableMissionControlIfNeeded"));
  _disableExposeHotCorners();
  disableSwitch(row("_disableScreenCastPreviewIfNeeded"));
  _disableDockAutohide();
  _disableTouchBar();

  // The gates nest: on 10.13 only the six steps above run; Ventura's Stage Manager switch needs
  // Mojave too, which it always passes.
  if (osAtLeast(kMojave)) {
    disableSwitch(row("_resetScreenCastTargetIfNeeded"));
    _disableHandoffIfNeeded();
    _disableHotKey();
    disableSwitch(row("_disableLookUpAndDataDetectors"));
    disableSwitch(row("_disableShowDesktopGestureIfNeeded"));
    disableSwitch(row("_disableShowLaunchpadGestureIfNeeded"));
    disableSwitch(row("_disableShowAppExposeGestureIfNeeded"));
    disableSwitch(row("_disableShowMissionControlGestureIfNeeded"));
    _disableExposeShortcuts();
    _disablePbsPlist();
    disableSwitch(row("_disableAppleFnUsageTypeIfNeeded"));
    if (osAtLeast(kBigSur)) {
      // The trackpad rows run first, then the three-finger tap, the same order the stop uses.
      for (const HVPreferenceSwitch* trackpad : trackpadRows()) disableSwitch(*trackpad);
      disableSwitch(row("_disableTrackpadthreeFingerTapIfNeeded"));
    }
    if (osAtLeast(kVentura)) disableSwitch(row("_disableStageManager"));
  }
}

void HVSystemLockdown::stopLockdown() {
  const char* fn = "-[HVSystemLockdown stopLockdown]";
  creatingRestoreFilePath();
  // A stop called by a failed start already has its dictionary; only a stop of an ended run loads
  // from disk, with forStart false.
  if (!restoreSystemSettings_) {
    // The file of a run that ended without its stop: that run may have been killed in a write.
    removeWriteLeftovers();
    loadRestoreFile(false);
  }
  // The entries as they were: some restorers drop theirs from the dictionary as they go.
  const hv::Dictionary before = restoreSystemSettings_.value_or(hv::Dictionary{});
  // These sets are per stop: they collect only what this run of the restorers failed to put back.
  notRestoredKeys_.clear();
  notRestoredDomains_.clear();
  absentLeft_.clear();
  hotKeysBackupLeft_ = false;

  restoreSwitch(row("_enableDashboardIfNeeded"));
  restoreSwitch(row("_enableMissionControlIfNeeded"));
  restoreSwitch(row("_enableLookUpAndDataDetectors"));
  _restoreExposeHotCornersIfNeeded();
  _restoreAutoHideIfNeeded();
  _restoreTouchBar();
  // Switched off on every system, so put back on every system.
  restoreSwitch(row("_restoreScreenCastPreview"));

  if (osAtLeast(kMojave)) {
    restoreSwitch(row("_restoreScreenCastTarget"));
    _restoreHandoff();
    _restoreHotKey();
    restoreSwitch(row("_restoreShowDesktopGestureIfNeeded"));
    restoreSwitch(row("_restoreShowLaunchpadGestureIfNeeded"));
    restoreSwitch(row("_restoreShowAppExposeGestureIfNeeded"));
    restoreSwitch(row("_restoreShowMissionControlGestureIfNeeded"));
    restoreSwitch(row("_restoreAppleFnUsageTypeIfNeeded"));
    _restorePbsPlist();
    _restoreExposeShortcutsIfNeeded();
    if (osAtLeast(kBigSur)) {
      for (const HVPreferenceSwitch* trackpad : trackpadRows()) restoreSwitch(*trackpad);
      restoreSwitch(row("_restoreTrackpadThreeFingerTapGesture"));
    }
    if (osAtLeast(kVentura)) restoreSwitch(row("_restoreStageManagerIfNeeded"));
  }
  // Runs after the restorers, which skip the preferences that hadNoValue marks, leaving their
  // removal to this step.
  restoreAbsentPreferences();
  finishRestoreFile(before);

  if (needsDockRestart_) {
    _killallDock();
  } else {
    log(MLogLevelInfo, fn, "The dock did not need to be killed when shutting down");
  }
}

void HVSystemLockdown::finishRestoreFile(const hv::Dictionary& before) {
  // The stop's name is used so that these lines read as part of stopLockdown in the log.
  const char* fn = "-[HVSystemLockdown stopLockdown]";
  // For example, a single key in notRestoredKeys_, one absent preference left, or any refused
  // entry makes this false, and the relaunch guard stays.
  restoreComplete_ = notRestoredKeys_.empty() && absentLeft_.empty() && !hotKeysBackupLeft_ &&
                     refusedEntries_.empty() && !restoreFileUnread_;
  // The unreadable file is neither removed nor rewritten; restoreComplete_ is already false here.
  if (restoreFileUnread_) {
    log(MLogLevelError, fn, "The restore file cannot be read: it and the relaunch guard stay as they are");
    return;
  }
  if (restoreComplete_) {
    try {
      // Does not follow a link at the path; a failed removal is ignored, and an exception is only
      // logged at info level.
      if (hv::files::existsNoFollow(restoreFilePath_)) (void)hv::files::remove(restoreFilePath_);
    } catch (const std::exception& e) {
      log(MLogLevelInfo, fn, fmt::format("restore removeitematpath exception - {}", e.what()));
    }
    return;
  }
  // Only what is left, so that the next try does not write back what is already back. The
  // external application's entry, which the page services add to the file itself, stays
  // with it for the monitor.
  hv::Dictionary left = HVRestoreFile::remainder(before, notRestoredKeys_, absentLeft_, refusedEntries_);
  const HVRestoreFile::Contents onDisk = HVRestoreFile::read(restoreFilePath_);
  // The entry is taken from the file on disk, not from before, so a value that page services added
  // during the run is kept.
  if (const hv::Value* aca = onDisk.entries.find(HVRestoreFile::kACAPreferenceKey))
    left.set(std::string(HVRestoreFile::kACAPreferenceKey), *aca);
  std::string names;
  // A comma-separated list for the log, for example "KeyA, com.domain key (to remove), the
  // symbolic hot keys (backup kept)"; the absent list and the external entry are named separately
  // or left out.
  for (const auto& [key, value] : left)
    if (key != HVRestoreFile::kAbsentPreferencesKey && key != HVRestoreFile::kACAPreferenceKey)
      names += (names.empty() ? "" : ", ") + key;
  for (const HVAbsentPreference& preference : absentLeft_)
    names += (names.empty() ? "" : ", ") + preference.domain + " " + preference.key + " (to remove)";
  if (hotKeysBackupLeft_) names += std::string(names.empty() ? "" : ", ") + "the symbolic hot keys (backup kept)";
  if (!refusedEntries_.empty()) names += std::string(names.empty() ? "" : ", ") + "the entries that cannot be read";
  log(MLogLevelError, fn,
      fmt::format("Not every setting could be put back: {}. The restore file and the relaunch guard stay for the "
                  "next try",
                  names));
  // On failure the file from the last good write stays on disk, which still holds every entry,
  // including those now put back.
  if (hv::Status written = HVRestoreFile::write(left, restoreFilePath_); !written)
    log(MLogLevelError, fn,
        fmt::format("The restore file could not be rewritten ({}): it stays as it was", written.error().description));
}

void HVSystemLockdown::notRestored(std::initializer_list<std::string_view> keys, std::string_view domain) {
  // An empty domain adds only keys; a domain is added only when one is named.
  for (std::string_view key : keys) notRestoredKeys_.emplace(key);
  if (!domain.empty()) notRestoredDomains_.emplace(domain);
}

void HVSystemLockdown::creatingRestoreFilePath() {
  const char* fn = "-[HVSystemLockdown creatingRestoreFilePath]";
  log(MLogLevelVerbose, fn, "creatingRestoreFilePath start");
  try {
    // On an exception the old path is kept (empty on the first call), and persist calls this again
    // before writing.
    restoreFilePath_ = HVRestoreFile::path();
  } catch (const std::exception& e) {
    log(MLogLevelInfo, fn, fmt::format("creatingRestoreFilePath exception - {}", e.what()));
  }
}

void HVSystemLockdown::checkRestoreFileWriteNeeded() {
  // The file already holds every record of this start (each was written before its
  // change, the first write before any): a failure here leaves that file as it is.
  (void)persist();
}

// ---- the restore dictionary

void HVSystemLockdown::loadRestoreFile(bool forStart) {
  const char* fn = "-[HVSystemLockdown loadRestoreFile]";
  // Problems found while reading are logged as warnings and do not stop the load.
  HVRestoreFile::Contents contents = HVRestoreFile::read(restoreFilePath_);
  for (const std::string& problem : contents.problems) log(MLogLevelWarning, fn, problem);
  refusedEntries_ = contents.refused;
  // A start writes its own records over a file it cannot read (no ended run owns it); a stop
  // that meets one keeps it.
  restoreFileUnread_ = !forStart && contents.keptUnread();
  if (forStart) {
    // A file left by a run that never stopped holds the values from before its changes.
    restoreSystemSettings_ = contents.entries;
    inheritedKeys_.clear();
    for (const auto& [key, value] : contents.entries) inheritedKeys_.insert(key);
    if (!contents.entries.empty())
      log(MLogLevelInfo, fn,
          fmt::format("Keeping {} entries of an earlier run's restore file", contents.entries.size()));
    return;
  }
  // At a stop an unreadable file leaves the dictionary unset, so entry() finds nothing and no
  // restorer writes anything.
  if (contents.readable) restoreSystemSettings_ = std::move(contents.entries);
}

void HVSystemLockdown::removeWriteLeftovers() {
  const char* fn = "-[HVSystemLockdown removeWriteLeftovers]";
  for (const std::string& name : HVRestoreFile::removeWriteLeftovers(restoreFilePath_))
    log(MLogLevelInfo, fn, fmt::format("Removed the leftover of an interrupted write: {}", name));
}

// Both single-record forms go through the batch form, so a value and its absent mark reach the
// file in one write.
void HVSystemLockdown::record(const std::string& key, hv::Value value) { record({{key, std::move(value)}}); }

void HVSystemLockdown::recordAbsent(const std::string& ownerKey, const HVAbsentPreference& preference) {
  record({{ownerKey, std::nullopt, preference}});
}

void HVSystemLockdown::record(const std::vector<Record>& records) {
  // Once a start has failed, any further record leaves its step at once, before the change it
  // would prepare.
  if (startFailure_) throw SwitchingStopped{};
  if (!restoreSystemSettings_) restoreSystemSettings_.emplace();
  // A snapshot taken before the records are applied; keepRecord restores it when the write fails.
  hv::Dictionary before = *restoreSystemSettings_;
  bool changed = false;
  for (const Record& r : records) {
    // An inherited key is skipped: the earlier run saw the value before any change. An empty key
    // carries only an absent mark.
    if (!r.key.empty() && inheritedKeys_.count(r.key)) continue;
    if (r.value) {
      restoreSystemSettings_->set(r.key, *r.value);
      changed = true;
    }
    if (!r.absent) continue;
    hv::Value& list = (*restoreSystemSettings_)[HVRestoreFile::kAbsentPreferencesKey];
    // A missing entry, or one of another type, becomes an empty array.
    if (!list.isArray()) list = hv::Value(hv::Array{});
    hv::Value item = HVRestoreFile::absentPreferenceValue(*r.absent);
    // A preference already listed is not added again, so recording the same absent preference
    // twice does not trigger a write.
    if (std::find(list.asArray()->begin(), list.asArray()->end(), item) != list.asArray()->end()) continue;
    list.asArray()->push_back(std::move(item));
    changed = true;
  }
  // No write happens when nothing changed, for example when every record's key was inherited.
  if (changed) keepRecord(std::move(before));
}

void HVSystemLockdown::keepRecord(hv::Dictionary before) {
  hv::Status written = persist();
  if (written) return;
  // The dictionary goes back to its state before the failed records, so the stop cannot put back
  // values whose changes never happened.
  restoreSystemSettings_ = std::move(before);
  stopSwitching(written.error().description);
}

void HVSystemLockdown::stopSwitching(std::string reason, StartFailureCause cause) {
  // Only the first reason and cause are kept; a later stop still throws without overwriting them.
  if (!startFailure_) {
    startFailure_ = std::move(reason);
    startFailureCause_ = cause;
  }
  throw SwitchingStopped{};
}

void HVSystemLockdown::switchNotWritten(std::string_view what, std::string_view error) {
  stopSwitching(fmt::format("{}: {}", what, error), StartFailureCause::Switch);
}

void HVSystemLockdown::removeEntry(const std::string& key) {
  if (restoreSystemSettings_) restoreSystemSettings_->remove(key);
}

bool HVSystemLockdown::hadNoValue(const HVAbsentPreference& preference) const {
  return restoreSystemSettings_ && HVRestoreFile::recordedAbsent(*restoreSystemSettings_, preference);
}

const hv::Value* HVSystemLockdown::entry(std::string_view key) const {
  return restoreSystemSettings_ ? restoreSystemSettings_->find(key) : nullptr;
}

hv::Status HVSystemLockdown::persist() {
  // Creates an empty dictionary and the path when they are missing, so the first write of a start
  // always has something to write.
  if (!restoreSystemSettings_) restoreSystemSettings_.emplace();
  if (restoreFilePath_.empty()) creatingRestoreFilePath();
  hv::Status written = HVRestoreFile::write(*restoreSystemSettings_, restoreFilePath_);
  if (!written) hv::SystemLog::log("Set Attribute Error inside if - else - {}", written.error().description);
  // The fault point is reached only after a successful write.
  if (written) hv::faultPoint("restore-file-written");
  return written;
}

// ---- steps, commands, logging

void HVSystemLockdown::runStep(const Step& step, const std::function<void()>& body) {
  const std::string fn = fmt::format("-[HVSystemLockdown(Private) {}]", step.step);
  // A start that cannot keep its records switches nothing more off.
  if (switchingOff_ && startFailure_) return;
  log(step.level, fn.c_str(), fmt::format("{} start", step.step));
  try {
    body();
  } catch (const SwitchingStopped&) {
    log(MLogLevelError, fn.c_str(),
        fmt::format("{} stopped: {}", step.step,
                    startFailureCause_ == StartFailureCause::Switch ? "its change cannot be written"
                                                                    : "the restore file cannot be written"));
  } catch (const std::exception& e) {
    // Other exceptions are sent to the crash reporter only when the step's reports flag is set;
    // they are logged either way.
    if (step.reports)
      hv::CrashReporter::shared().sendException("Settings", step.reason, {step.tag},
                                                hv::Dictionary{{"Method", hv::Value(step.method)}});
    log(step.exceptionLevel, fn.c_str(),
        fmt::format("{} exception - {}", step.exceptionName ? step.exceptionName : step.method, e.what()));
  }
}

// Text outside the 32-bit range gives 0: "3000000000" yields 0, while "-1" yields -1.
int32_t HVSystemLockdown::CommandOutcome::intValue() const {
  int64_t value = hv::Value(text).intValue();
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return 0;
  return static_cast<int32_t>(value);
}

HVSystemLockdown::CommandOutcome HVSystemLockdown::run(const hv::Command& command) const {
  hv::Command bounded = command;
  // Every command gets a 30-second timeout, whatever the caller set.
  bounded.timeout = 30;
  CommandOutcome outcome;
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(bounded);
  if (!result.ok()) {
    // A command that could not run at all is reported as error number 127 with the runner's
    // description.
    outcome.error = fmt::format("{{NSAppleScriptErrorNumber = 127; NSAppleScriptErrorMessage = \"{}\";}}",
                                result.error().description);
    return outcome;
  }
  std::string out = result->standardOutput;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  std::string err = result->standardError;
  while (!err.empty() && (err.front() == '\n')) err.erase(err.begin());
  while (!err.empty() && (err.back() == '\n')) err.pop_back();
  // The stripped output is kept even on failure, so the caller can still read text when ok is
  // false.
  outcome.ok = result->succeeded();
  outcome.text = std::move(out);
  if (!outcome.ok)
    outcome.error =
        fmt::format("{{NSAppleScriptErrorNumber = {}; NSAppleScriptErrorMessage = \"{}\";}}", result->exitStatus, err);
  return outcome;
}

void HVSystemLockdown::log(int32_t level, const char* function, std::string_view message) const {
  MLog::logFile(__FILE__, __LINE__, function, level, message);
}

bool HVSystemLockdown::osAtLeast(const hv::OSVersion& version) const {
  hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  // Compared part by part: 10.15.7 is below 11.0.0 because the majors differ; 13.0.0 meets 13.0.0
  // because equal patches pass.
  if (os.major != version.major) return os.major > version.major;
  if (os.minor != version.minor) return os.minor > version.minor;
  return os.patch >= version.patch;
}

// ---- table-driven switches

void HVSystemLockdown::disableSwitch(const HVPreferenceSwitch& r) {
  // The Dock is killed before the step starts, even when the step then finds nothing to switch;
  // _killallDock is itself a step and is skipped after a failure.
  if (r.afterDisable & kFollowKillDockFirst) _killallDock();
  runStep(r.disable, [&] {
    const std::string fn = fmt::format("-[HVSystemLockdown(Private) {}]", r.disable.step);
    CommandOutcome read = run(HVDefaultsCommand::read(r.readDomain, r.key, r.currentHost));
    // A failed read counts as 0, which is why NotOne and NotZero differ from their Failed variants
    // only where a real 0 or 1 was read.
    const int32_t value = read.ok ? read.intValue() : 0;
    bool acts = false;
    // For example, a value read as 1 acts under One and FailedOrOne but not under NotOne; a failed
    // read acts under NotOne, FailedOrOne, FailedOrNotZero and TextNotFile.
    switch (r.actsWhen) {
      case HVSwitchActsWhen::NotOne: acts = value != 1; break;
      case HVSwitchActsWhen::One: acts = read.ok && value == 1; break;
      case HVSwitchActsWhen::FailedOrOne: acts = !read.ok || value == 1; break;
      case HVSwitchActsWhen::FailedOrNotZero: acts = !read.ok || value != 0; break;
      case HVSwitchActsWhen::NotZero: acts = value != 0; break;
      case HVSwitchActsWhen::TextNotFile: acts = !read.ok || read.text != "file"; break;
      // Custom rows never act here: their switching is done by their own methods.
      case HVSwitchActsWhen::Custom: break;
    }
    if (!acts) return;

    Record recorded{r.restoreKey, std::nullopt};
    switch (r.record) {
      case HVSwitchRecord::RemoveMarker: recorded.value = hv::Value(HVRestoreFile::kRemoveMarker); break;
      case HVSwitchRecord::Yes: recorded.value = hv::Value(true); break;
      case HVSwitchRecord::ValueRead: recorded.value = hv::Value(static_cast<long long>(value)); break;
      case HVSwitchRecord::TextRead:
        // A failed read records no text; the absent mark below may still be recorded.
        if (read.ok) recorded.value = hv::Value(read.text);
        break;
      case HVSwitchRecord::Custom: break;
    }
    // A preference that had no value gets one now: the stop removes it again.
    if (!read.ok && r.restoreRule != HVSwitchRestore::DeleteWhenMarked)
      recorded.absent = HVAbsentPreference{r.domain, r.key, r.currentHost};
    // Recorded before the write, so a failed record throws and the preference is never changed.
    if (recorded.value || recorded.absent) record({recorded});

    CommandOutcome written = run(HVDefaultsCommand::write(r.domain, r.key, r.lockType, r.lockValue, r.currentHost));
    if (!written.ok) {
      log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(r.disableFailure), written.error));
      // switchNotWritten throws, so the success log and the follow-up are skipped for a failed
      // write.
      switchNotWritten(r.restoreKey, written.error);
    }
    if (r.disableSuccess) log(MLogLevelDebug, fn.c_str(), r.disableSuccess);
    followUp(r, r.afterDisable, false);
  });
}

void HVSystemLockdown::restoreSwitch(const HVPreferenceSwitch& r) {
  runStep(r.restore, [&] {
    const std::string fn = fmt::format("-[HVSystemLockdown(Private) {}]", r.restore.step);
    const hv::Value* saved = entry(r.restoreKey);
    // No entry means the start changed nothing here, or the file could not be read, so there is
    // nothing to put back.
    if (!saved) return;
    if (hadNoValue({r.domain, r.key, r.currentHost})) {
      // Put back by its removal after the restorers; nothing to write (a start that never
      // changed it, on a folder it cannot write, counts it as back).
      followUp(r, r.afterRestore, true);
      return;
    }
    // No command means the row has nothing to write for this value.
    std::optional<hv::Command> command = HVDefaultsCommand::restore(r, *saved);
    if (!command) return;
    CommandOutcome written = run(*command);
    // A failed write still counts as put back when the preference already holds the saved value.
    if (!written.ok && HVDefaultsCommand::holds(r, *saved)) {
      log(MLogLevelDebug, fn.c_str(), fmt::format("{} already holds its old value", r.restoreKey));
    } else if (!written.ok) {
      // The key stays in the restore file, and its domain's absent preferences are left for the
      // next try.
      notRestored({r.restoreKey}, r.domain);
      log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(r.restoreFailure), written.error));
    } else if (r.restoreSuccess) {
      log(MLogLevelDebug, fn.c_str(), r.restoreSuccess);
    }
    followUp(r, r.afterRestore, true);
  });
}

void HVSystemLockdown::followUp(const HVPreferenceSwitch& r, unsigned work, bool atStop) {
  // Only marks the Dock for one kill at the end of the sequence.
  if (work & kFollowDockRestart) needsDockRestart_ = true;
  if (work & kFollowActivateSettings) {
    const std::string fn = fmt::format("-[HVSystemLockdown(Private) {}]", atStop ? r.restore.step : r.disable.step);
    CommandOutcome activated = run(HVRestartCommand::activateSettings());
    // At the stop the row's own restore texts are logged; at the start a fixed trackpad
    // three-finger tap text is used.
    if (atStop) {
      log(MLogLevelDebug, fn.c_str(),
          activated.ok ? std::string(r.restoreSuccess) : fmt::format(fmt::runtime(r.restoreFailure), activated.error));
    } else {
      log(MLogLevelDebug, fn.c_str(),
          activated.ok
              ? std::string("Script for trackpad ThreeFingerTap gesture has been ran")
              : fmt::format("failed to run script to disable trackpad ThreeFingerTap Gesture: '{}'", activated.error));
    }
  }
  if (work & kFollowRestartSystemAdministration) _restartSystemAdministrationFramework();
  if (work & kFollowRestartTextInputSwitcher) _restartTextInputSwitcher();
}

// ---- restarts and refreshes

void HVSystemLockdown::_killallDock() {
  runStep({"_killallDock", "_killallDock", "Killing", MLogLevelVerbose}, [&] {
    const char* fn = "-[HVSystemLockdown(Private) _killallDock]";
    CommandOutcome killed = run(HVRestartCommand::dock());
    if (!killed.ok) log(MLogLevelDebug, fn, fmt::format("failed to kill dock: '{}'", killed.error));
    log(MLogLevelVerbose, fn, "killed the Dock");
  });
}

void HVSystemLockdown::refreshMapping() {
  runStep({"refreshMapping", "refreshMapping", "Refreshing", MLogLevelVerbose}, [&] {
    CommandOutcome refreshed = run(HVRestartCommand::activateSettings());
    if (!refreshed.ok)
      log(MLogLevelDebug, "-[HVSystemLockdown(Private) refreshMapping]",
          fmt::format("failed to refresh mapping: '{}'", refreshed.error));
  });
}

void HVSystemLockdown::refreshPlist() {
  runStep({"refreshPlist", "refreshPlist", "Refreshing", MLogLevelVerbose}, [&] {
    const char* fn = "-[HVSystemLockdown(Private) refreshPlist]";
    CommandOutcome refreshed = run(HVRestartCommand::preferencesDaemon());
    if (!refreshed.ok) log(MLogLevelDebug, fn, fmt::format("failed to refresh plist: '{}'", refreshed.error));
    log(MLogLevelVerbose, fn, "refreshPlist end");
  });
}

void HVSystemLockdown::_restartSystemAdministrationFramework() {
  Step step{"_restartSystemAdministrationFramework", "_restartSystemAdministrationFramework", "Restart", MLogLevelInfo};
  // With reports off, an exception in this step is logged but not sent to the crash reporter.
  step.reports = false;
  runStep(step, [&] {
    CommandOutcome restarted = run(HVRestartCommand::activateSettings());
    log(MLogLevelDebug, "-[HVSystemLockdown(Private) _restartSystemAdministrationFramework]",
        restarted.ok ? std::string("SystemAdministration.framework has been restarted")
                     : fmt::format("failed to restart SystemAdministration.framework: '{}'", restarted.error));
  });
}

void HVSystemLockdown::_restartTextInputSwitcher() {
  runStep({"_restartTextInputSwitcher", "_restartTextInputSwitcher", "Restart", MLogLevelInfo}, [&] {
    CommandOutcome restarted = run(HVRestartCommand::textInputSwitcher());
    log(MLogLevelDebug, "-[HVSystemLockdown(Private) _restartTextInputSwitcher]",
        restarted.ok ? std::string("TextInputSwitcher has been restarted")
                     : fmt::format("failed to restart TextInputSwitcher: '{}'", restarted.error));
  });
}

// ---- the key-event filter

bool HVSystemLockdown::shouldIgnoreCGEvent(const hv::SystemKeyEvent& event) const {
  constexpr uint64_t kControlOptionCommand = 0x1C0000;
  // An event with none of the three modifier bits set always passes.
  if ((event.flags & kControlOptionCommand) == 0) return false;
  for (const PTHHotKey& allowed : allowedHotKeys_)
    if (allowed.matchesKeyCGEvent(event)) return false;
  return true;
}

std::optional<hv::SystemKeyEvent> eventTapCallback(const HVSystemLockdown* lockdown, const hv::SystemKeyEvent& event) {
  // With no lockdown every event passes unchanged.
  if (lockdown && lockdown->shouldIgnoreCGEvent(event)) return std::nullopt;
  return event;
}
