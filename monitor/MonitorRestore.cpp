/*
 * Puts back the system settings that an earlier run left in the restore file, one step at a time,
 * and then decides whether that file can be deleted. restoreFromFile builds a MonitorRestore from
 * what HVRestoreFile::read returns, and restoreAndFinalize runs the basic steps, then the
 * 10.14-and-later steps, then finalizeRestoration. Most steps go through writeBack, which finds
 * the lockdown row for a restore key and runs the row's defaults command. Each failure is recorded
 * in notRestoredKeys_ and notRestoredDomains_; these later hold back absent-preference removals
 * and shape the rewritten file. entries_ shrinks as steps drop the entries they handled, while
 * original_ stays as read, and complete() chooses between deleting the file and rewriting it.
 */
#include "MonitorRestore.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/CompanionLog.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/session_programs.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"
#include "restore/HVLockdownSwitchTable.h"
#include "restore/HVRestoreFile.h"

namespace {

// Domain of the Touch Bar agent's preferences; _restoreTouchBar also builds the plist file name
// from it (domain plus ".plist") under the preferences folder.
constexpr const char* kTouchBarDomain = "com.apple.touchbar.agent";
// Symbolic hot key number that _restoreHotKey hands to SymbolicHotKeys::setEnabled.
constexpr int kLookUpHotKey = 184;
// Commands of the desktop's tools end quickly; a stuck one must not hold the restore.
constexpr double kCommandTimeout = 60;

// True when the running OS is at or after major.minor. On 10.15, atLeast(10, 14) is true (same
// major, 15 >= 14) and atLeast(11) is false.
bool atLeast(int major, int minor = 0) {
  hv::OSVersion os = hv::SystemFacts::shared().osVersion();
  return os.major > major || (os.major == major && os.minor >= minor);
}

// A post-launch script runs only when nobody but its owner (this user or root) can change it.
std::optional<std::string> unsafeScript(const std::string& path) {
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path, false);
  // A path that cannot be examined counts as unsafe, and the lookup's own error text becomes the
  // reason.
  if (!attributes.ok()) return attributes.error().description;
  if (attributes->type != hv::files::FileType::Regular) return "not a regular file: " + path;
  // The owner must be the current real user id or root (uid 0).
  if (attributes->ownerId != ::getuid() && attributes->ownerId != 0) return "not owned by this user: " + path;
  // 022 masks the group-write and other-write bits, so mode 0755 passes while 0775 or 0757 is
  // refused.
  if (attributes->mode & 022) return "writable by others: " + path;
  return std::nullopt;
}

}  // namespace

// original_ is declared before entries_, and members are initialised in declaration order. The
// copy into original_ therefore happens before entries_ takes the dictionary by move.
MonitorRestore::MonitorRestore(hv::Dictionary entries, hv::Dictionary refused, bool fileUnread)
    : original_(entries), refused_(std::move(refused)), fileUnread_(fileUnread), entries_(std::move(entries)) {}

bool MonitorRestore::restoreFromFile() {
  // The run ended, maybe killed in a write: what its writes left half-way goes first.
  for (const std::string& name : HVRestoreFile::removeWriteLeftovers())
    CLOG_INFO("Removed the leftover of an interrupted write: {}", name);
  HVRestoreFile::Contents contents = HVRestoreFile::read();
  for (const std::string& problem : contents.problems) CLOG_ERROR("{}", problem);
  // keptUnread() becomes fileUnread_, which makes complete() false and leaves the file and the
  // shortcuts backup untouched.
  MonitorRestore restore(std::move(contents.entries), std::move(contents.refused), contents.keptUnread());
  restore.restoreAndFinalize();
  // The answer comes from the flags and sets the sequence filled in, not from whether entries_
  // ended empty.
  return restore.complete();
}

// Each of these keeps the restore file for another try: a failed key, an absent preference still
// to remove, a kept hot-keys backup, a script that could not run, a refused entry or an unread
// file.
bool MonitorRestore::complete() const {
  return notRestoredKeys_.empty() && absentLeft_.empty() && !hotKeysBackupLeft_ && !acaLeft_ && refused_.empty() &&
         !fileUnread_;
}

// Looks in original_, not entries_, so the answer still holds after restoreAbsentPreferences has
// dropped the list from entries_.
bool MonitorRestore::hadNoValue(const HVAbsentPreference& preference) const {
  return HVRestoreFile::recordedAbsent(original_, preference);
}

// Keys end up in keepWhatIsLeft's remainder. A non-empty domain also stops
// restoreAbsentPreferences from removing that domain's absent preferences, while an empty domain
// (as _restoreHotKey passes) records the key only.
void MonitorRestore::notRestored(std::initializer_list<std::string_view> keys, std::string_view domain) {
  for (std::string_view key : keys) notRestoredKeys_.emplace(key);
  if (!domain.empty()) notRestoredDomains_.emplace(domain);
}

hv::Result<hv::CommandResult> MonitorRestore::execute(hv::Command command) {
  // Every command gets the same limit, overriding whatever timeout the caller set.
  command.timeout = kCommandTimeout;
  return hv::CommandRunner::shared().run(command);
}

// Combines execute and failureText. _acaPreferenceReset calls the two separately because it needs
// the raw result.
std::optional<std::string> MonitorRestore::run(hv::Command command) { return failureText(execute(command), command); }

std::optional<std::string> MonitorRestore::failureText(const hv::Result<hv::CommandResult>& result,
                                                       const hv::Command& command) {
  // When the command could not be run at all, the text is the runner's error description.
  if (!result.ok()) return result.error().description;
  if (result->succeeded()) return std::nullopt;
  // Trailing newlines and carriage returns are trimmed, so stderr "bad key\r\n" yields "bad key".
  std::string error = result->standardError;
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  // A timeout wins over any error text the command printed before it was stopped.
  if (result->timedOut) return "timed out: " + command.program;
  // With nothing on stderr, the text names the program and its status, e.g. "defaults ended with
  // status 1".
  return error.empty() ? command.program + " ended with status " + std::to_string(result->exitStatus) : error;
}

// An empty outer optional means there was no row, no saved entry or no command. An engaged one
// holding nullopt means success or nothing to write, and one holding text means the write failed.
std::optional<std::optional<std::string>> MonitorRestore::writeBack(const char* restoreKey) {
  const HVPreferenceSwitch* row = HVPreferenceSwitchForRestoreKey(restoreKey);
  const hv::Value* saved = entries_.find(restoreKey);
  if (!row || !saved) return std::nullopt;
  // A preference that had no value comes back by its removal at the end: nothing to write.
  if (hadNoValue({row->domain, row->key, row->currentHost})) return std::optional<std::string>();
  std::optional<hv::Command> command = HVDefaultsCommand::restore(*row, *saved);
  if (!command) return std::nullopt;
  std::optional<std::string> failure = run(std::move(*command));
  // A value that was never changed (its start stopped before) holds its old value already.
  if (failure && HVDefaultsCommand::holds(*row, *saved)) failure.reset();
  // Only failures that survive the holds check count. The row's domain is recorded too, which
  // keeps that domain's absent preferences for the next try.
  if (failure) notRestored({restoreKey}, row->domain);
  return failure;
}

// ---- the sequence -------------------------------------------------------------------------

void MonitorRestore::restoreAndFinalize() {
  // A shortcuts backup left by an earlier try is put back even when no entry is left.
  if (!entries_.empty() || hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath())) {
    // The 10.14-and-later steps run only after the basic ones. Both are skipped when there are no
    // entries and no backup file.
    restoreBasicSettings();
    if (atLeast(10, 14)) restoreMacOS10_14AndAboveSettings();
  }
  // Runs in every case, so a run with nothing to restore still reaches the file removal or rewrite
  // and the Finder restart.
  finalizeRestoration();
}

void MonitorRestore::restoreBasicSettings() {
  _enableDashboardIfNeeded();
  _enableMissionControlIfNeeded();
  _enableLookUpAndDataDetectors();
  _restoreExposeHotCornersIfNeeded();
  _restoreAutoHideIfNeeded();
  // Reads the restore file from disk instead of entries_, so its entry is never dropped here. Only
  // acaLeft_ decides whether keepWhatIsLeft keeps it.
  _acaPreferenceReset();
}

void MonitorRestore::restoreMacOS10_14AndAboveSettings() {
  _restoreScreenCastPreview();
  _restoreScreenCastTarget();
  _restoreHandoff();
  _restoreHotKey();
  restoreDockGesture("showDesktopGestureEnabled", false);
  restoreDockGesture("showLaunchpadGestureEnabled", true);
  restoreDockGesture("showAppExposeGestureEnabled", true);
  restoreDockGesture("showMissionControlGestureEnabled", true);
  _restoreAppleFnUsageTypeIfNeeded();
  _restorePbsPlist();
  _restoreExposeShortcutsIfNeeded();
  if (atLeast(11)) restoreMacOS11AndAboveSettings();
  if (atLeast(13)) _restoreStageManagerIfNeeded();
  // The lockdown also changes these; a crashed run leaves them to the monitor.
  _restoreTrackpadThreeFingerTapGesture();
  _restoreTouchBar();
  restoreAbsentPreferences();
}

// ---- basic settings ---------------------------------------------------------------------------

void MonitorRestore::_enableDashboardIfNeeded() {
  CLOG_INFO("_enableDashboardIfNeeded start");
  // The row deletes the preference for a "Remove" entry (the tool's verb is "delete").
  if (auto ran = writeBack("com.apple.dashboard mcx-disabled")) {
    if (*ran) CLOG_ERROR("failed to enable dashboard: '{}'", **ran);
    // Set even when the write failed, because the outer result only says that there was something
    // to write.
    killDock_ = true;
  }
}

void MonitorRestore::_enableMissionControlIfNeeded() {
  CLOG_INFO("_enableMissionControlIfNeeded start");
  if (auto ran = writeBack("com.apple.dock mcx-expose-disabled")) {
    if (*ran) CLOG_ERROR("failed to enable missionControl: '{}'", **ran);
    killDock_ = true;
  }
}

void MonitorRestore::_enableLookUpAndDataDetectors() {
  CLOG_INFO("_enableLookUpAndDataDetectors start");
  // No Dock restart follows this write.
  if (auto ran = writeBack("com.apple.trackpad.forceClick"); ran && *ran)
    CLOG_ERROR("failed to enable Lookup & Data Detectors: '{}'", **ran);
}

void MonitorRestore::_restoreExposeHotCornersIfNeeded() {
  // Maps each entry name in the file to the Dock preference key it restores.
  static const std::pair<const char*, const char*> corners[] = {{"topLeftValue", "wvous-tl-corner"},
                                                                {"topRightValue", "wvous-tr-corner"},
                                                                {"bottomRightValue", "wvous-br-corner"},
                                                                {"bottomLeftValue", "wvous-bl-corner"}};
  hv::UserDefaults dock("com.apple.dock");
  // Only corners the file names are written back; a missing one keeps what is there.
  bool written = true;
  // setObject comes before && so a failed corner does not stop the later ones; written just stays
  // false. Corners listed as absent are skipped here and left to restoreAbsentPreferences.
  for (const auto& [entry, preference] : corners)
    if (const hv::Value* saved = entries_.find(entry); saved && !hadNoValue({"com.apple.dock", preference, false}))
      written = dock.setObject(preference, *saved) && written;
  // One failure marks all four corners and the Dock domain as not restored, which also holds back
  // the Dock's absent-preference removals.
  if (!dock.synchronize() || !written) {
    for (const auto& [entry, preference] : corners) notRestored({entry}, "com.apple.dock");
    CLOG_ERROR("failed to restore the hot corners: could not write the preferences");
  }
  // All four entries leave entries_ whether or not they were written. Failed ones survive only
  // through notRestoredKeys_ and original_.
  for (const auto& [entry, preference] : corners) entries_.remove(entry);
  killDock_ = true;
}

void MonitorRestore::_restoreAutoHideIfNeeded() {
  CLOG_INFO("restoreAutoHideIfNeeded start");
  // In order; each needs the one before.
  if (auto ran = writeBack("autohide")) {
    if (*ran) CLOG_ERROR("failed to enable : autoHide '{}'", **ran);
    if (auto delay = writeBack("autohide-delay")) {
      if (*delay) CLOG_ERROR("failed to enable autohide-delay: '{}'", **delay);
      if (auto bouncing = writeBack("no-bouncing"); bouncing && *bouncing)
        CLOG_ERROR("failed to enable : autoHide '{}'", **bouncing);
    }
  }
  // The Dock restarts here whatever was written, and it may restart again in finalizeRestoration
  // when killDock_ is set.
  _killallDock();
}

void MonitorRestore::_acaPreferenceReset() {
  CLOG_DEBUG("_acaPreferenceReset called");
  // Reads the file at HVRestoreFile::path() again rather than using entries_.
  const std::string path = HVRestoreFile::path();
  if (!hv::files::existsNoFollow(path)) {
    CLOG_INFO("Restore file does not exist at path: {}", path);
    return;
  }
  CLOG_INFO("Restore file exists at path: {}", path);
  HVRestoreFile::Contents file = HVRestoreFile::read(path);
  const hv::Value* aca = file.entries.find(HVRestoreFile::kACAPreferenceKey);
  // Only a dictionary entry is used; any other shape is treated like a missing key.
  if (!aca || !aca->asDictionary()) {
    CLOG_INFO("Key 'ACA_Preference' not found in restore file.");
    return;
  }
  const hv::Value& entry = *aca;
  std::optional<std::string> script = entry["postLaunchScript"].stringValue();
  std::optional<std::string> name = entry["ApplicationName"].stringValue();
  CLOG_INFO("ApplicationName: {}", name.value_or("(null)"));

  // A missing or empty path, or a script refused by unsafeScript, is only logged. acaLeft_ stays
  // false, so these cases do not keep the restore file.
  if (!script || script->empty()) {
    CLOG_ERROR("failed to run script: '{}'", "no post-launch script");
  } else if (std::optional<std::string> unsafe = unsafeScript(*script)) {
    CLOG_ERROR("failed to run script: '{}'", *unsafe);
  } else {
    // bash gets the script path, then the language and the application version as separate
    // arguments; missing values are passed as empty strings.
    const hv::Command command("bash", {*script, entry["language"].stringValue().value_or(""),
                                       entry["ApplicationVersion"].stringValue().value_or("")});
    hv::Result<hv::CommandResult> ran = execute(command);
    // A script that ran had its go, whatever it answered; one that could not run is tried again.
    if (!ran.ok() || ran->timedOut) acaLeft_ = true;
    // A script that ran but exited non-zero is logged and nothing more.
    if (std::optional<std::string> error = failureText(ran, command)) CLOG_ERROR("failed to run script: '{}'", *error);
  }
  // The application is quit whatever happened to the script, as long as the entry names it.
  if (name) _quitApplication(*name);
}

void MonitorRestore::_quitApplication(const std::string& name) {
  CLOG_INFO("Quitting {}...", name);
  std::vector<hv::RunningApplication> apps = hv::Workspace::shared().runningApplications();
  // Desktop applications and this session's programs are searched together. The first one whose
  // name matches exactly is asked to quit, and no more than one is.
  for (hv::RunningApplication& program : hv::SessionPrograms::shared().running()) apps.push_back(std::move(program));
  for (const hv::RunningApplication& app : apps) {
    if (app.name != name) continue;
    CLOG_INFO("Terminating {}", name);
    // An ordinary request to the desktop; a process of this session is never signalled from here.
    (void)hv::Workspace::shared().terminateApplication(app.pid);
    return;
  }
}

// ---- macOS 10.14 and later --------------------------------------------------------------------

void MonitorRestore::_restoreScreenCastPreview() {
  const char* key = "com.apple.screencapture show-thumbnail";
  if (auto ran = writeBack(key)) {
    if (*ran) CLOG_ERROR("failed to enable ScreenCastPreview: '{}'", **ran);
    killDock_ = true;
  }
  // The entry leaves entries_ even when there was nothing to write or the write failed. A failure
  // is still kept through notRestoredKeys_.
  entries_.remove(key);
}

void MonitorRestore::_restoreScreenCastTarget() {
  CLOG_INFO("_restoreScreenCastTarget start");
  // A target of "file" is the default and is not written.
  if (auto ran = writeBack("com.apple.screencapture target")) {
    if (*ran) CLOG_ERROR("failed to restore ScreenCastTarget: '{}'", **ran);
    killDock_ = true;
  }
}

void MonitorRestore::_restoreHandoff() {
  CLOG_INFO("_restoreHandoff start");
  // The advertising value goes back only together with the receiving one.
  auto receiving = writeBack("handoffEnabled1");
  // Without a receiving entry, the advertising one is not tried at all.
  if (!receiving) return;
  if (*receiving) CLOG_ERROR("failed to enable handoff: '{}'", **receiving);
  if (auto advertising = writeBack("handoffEnabled2"); advertising && *advertising)
    CLOG_ERROR("failed to enable handoff: '{}'", **advertising);
}

void MonitorRestore::_restoreHotKey() {
  const hv::Value* saved = entries_.find("CGSIsSymbolicHotKeyEnabled");
  if (!saved) return;
  // The entry says the lockdown switched the Look Up hot key off: switch it back on.
  if (saved->asString() && *saved->asString() == "YES" &&
      !hv::SymbolicHotKeys::shared().setEnabled(kLookUpHotKey, true)) {
    notRestored({"CGSIsSymbolicHotKeyEnabled"}, "");
    CLOG_ERROR("failed to enable symbolic hot key {}", kLookUpHotKey);
  }
  entries_.remove("CGSIsSymbolicHotKeyEnabled");
}

void MonitorRestore::restoreDockGesture(const char* gesture, bool removeOnSuccess) {
  const std::string name = gesture;
  // "_restoreShowDesktopGestureIfNeeded start" and so on.
  std::string step = name.substr(0, name.size() - std::string("Enabled").size());
  step[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(step[0])));
  CLOG_INFO("_restore{}IfNeeded start", step);
  const std::string key = "com.apple.dock " + name;
  auto ran = writeBack(key.c_str());
  if (!ran) return;
  if (*ran) {
    CLOG_ERROR("failed to enable : {}'{}'", name, **ran);
  } else {
    CLOG_INFO("{} has been restored", name);
    // Only the three gestures called with true drop their entry on success.
    // showDesktopGestureEnabled stays in entries_ and appears in the final list of entries.
    if (removeOnSuccess) entries_.remove(key);
  }
  // Reached on both success and failure.
  killDock_ = true;
}

void MonitorRestore::_restoreAppleFnUsageTypeIfNeeded() {
  CLOG_INFO("_restoreAppleFnUsageTypeIfNeeded start");
  auto ran = writeBack("com.apple.dock HIToolbox");
  if (!ran) return;
  if (*ran)
    CLOG_ERROR("failed to enable : AppleFnUsageType'{}'", **ran);
  else
    CLOG_INFO("AppleFnUsageType has been restored");
  // The text input switcher restarts after any attempted write, failed or not.
  _restartTextInputSwitcher();
}

void MonitorRestore::_restorePbsPlist() {
  CLOG_INFO("_restorePbsPlist start");
  const hv::Value* saved = entries_.find("pbs");
  if (!saved) return;
  hv::UserDefaults pbs("pbs");
  // Writes the saved value under NSServicesStatus in domain "pbs" directly, without a defaults
  // command.
  if (!pbs.setObject("NSServicesStatus", *saved) || !pbs.synchronize()) {
    notRestored({"pbs"}, "pbs");
    CLOG_ERROR("failed to restore the services menu: could not write the preferences");
  }
  // The refresh runs even after a failed write. The entry is dropped either way and survives only
  // through notRestoredKeys_.
  refreshMapping();
  entries_.remove("pbs");
}

void MonitorRestore::_restoreExposeShortcutsIfNeeded() {
  CLOG_INFO("_restoreExposeShortcuts start");
  const std::string backup = HVRestoreFile::hotKeysBackupPath();
  // No backup file means nothing to do; this is checked before the file's readability.
  if (!hv::files::existsNoFollow(backup)) return;
  if (fileUnread_) {
    // Its record (a link of the user's, its digest) is in the file that cannot be read.
    hotKeysBackupLeft_ = true;
    return;
  }
  // Put back by rename over the user's file: it is never left empty or half written, and a
  // damaged backup leaves it as it is.
  if (hv::Status copied = HVRestoreFile::putBackHotKeys(entries_.find(HVRestoreFile::kHotKeysBackupKey)); !copied) {
    // The backup may be the only copy of the user's shortcuts: it stays for the next try (or
    // a person), and so do the restore file and the relaunch guard.
    hotKeysBackupLeft_ = true;
    notRestored({HVRestoreFile::kHotKeysBackupKey}, "com.apple.symbolichotkeys");
    CLOG_ERROR("Failed to copy backup plist file: {}", copied.error().description);
    return;
  }
  // The entry leaves entries_ before the backup is deleted. A failed deletion is only logged and
  // does not make the restore incomplete.
  entries_.remove(HVRestoreFile::kHotKeysBackupKey);
  if (hv::Status removed = hv::files::remove(backup); !removed)
    CLOG_ERROR("Failed to delete backup plist file from Desktop: {}", removed.error().description);
  hv::UserDefaults hotKeys("com.apple.symbolichotkeys");
  // The daemon and settings refreshes run only when the domain synchronizes.
  if (hotKeys.synchronize()) {
    CLOG_INFO("Restored preferences: {}", hotKeys.objectForKey("AppleSymbolicHotKeys").description());
    refreshPlist();
    refreshMapping();
  } else {
    CLOG_INFO("Failed to synchronize preferences");
  }
}

void MonitorRestore::restoreMacOS11AndAboveSettings() {
  // The ten gesture rows in the sequence's order: the restore key names domain and gesture.
  static const char* const gestures[] = {
      "com.apple.AppleMultitouchTrackpad TrackpadFourFingerVertSwipeGesture",
      "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadFourFingerVertSwipeGesture",
      "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerVertSwipeGesture",
      "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadThreeFingerVertSwipeGesture",
      "com.apple.AppleMultitouchTrackpad TrackpadFourFingerHorizSwipeGesture",
      "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadFourFingerHorizSwipeGesture",
      "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerHorizSwipeGesture",
      "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadThreeFingerHorizSwipeGesture",
      "com.apple.AppleMultitouchTrackpad TrackpadTwoFingerFromRightEdgeSwipeGesture",
      "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadTwoFingerFromRightEdgeSwipeGesture",
  };
  for (size_t i = 0; i < std::size(gestures); ++i) {
    // Rows missing from the lockdown table are skipped without a log. A row without restoreSuccess
    // passes an empty string, which restoreTrackpadGesture takes as no success line.
    const HVPreferenceSwitch* row = HVPreferenceSwitchForRestoreKey(gestures[i]);
    if (!row) continue;
    // Members 5 and 6 log their start; the last one logs its success only.
    restoreTrackpadGesture(row->restore.step, gestures[i], row->restoreSuccess ? row->restoreSuccess : "",
                           i == 4 || i == 5, i != 9);
  }
}

void MonitorRestore::restoreTrackpadGesture(const std::string& operation, const char* restoreKey,
                                            const std::string& success, bool logsStart, bool logsFailure) {
  if (logsStart) CLOG_INFO("{} start", operation);
  auto ran = writeBack(restoreKey);
  if (!ran) return;
  const HVPreferenceSwitch* row = HVPreferenceSwitchForRestoreKey(restoreKey);
  if (*ran) {
    // The row's restoreFailure text is used as a runtime format string, with the command's error
    // as its one argument.
    if (logsFailure && row->restoreFailure) CLOG_ERROR("{}", fmt::format(fmt::runtime(row->restoreFailure), **ran));
  } else if (!success.empty()) {
    CLOG_INFO("{}", success);
  }
  // Runs after every attempted write, so the ten gestures can restart it as many as ten times.
  _restartSystemAdministrationFramework();
}

void MonitorRestore::_restoreStageManagerIfNeeded() {
  CLOG_INFO("_restoreStageManagerIfNeeded start");
  auto ran = writeBack("com.apple.WindowManager GloballyEnabled");
  if (!ran) return;
  if (*ran)
    CLOG_ERROR("failed to enable : stageManager'{}'", **ran);
  else
    CLOG_INFO("stageManager has been restored");
}

void MonitorRestore::_restoreTrackpadThreeFingerTapGesture() {
  const char* key = "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerTapGesture";
  auto ran = writeBack(key);
  if (!ran) return;
  if (*ran) {
    CLOG_ERROR("failed to restore : TrackpadThreeFingerTapGesture'{}'", **ran);
  } else {
    CLOG_INFO("TrackpadThreeFingerTapGesture has been restored");
    // The entry stays in entries_ when the write failed.
    entries_.remove(key);
  }
  // Both refreshes run whatever the outcome.
  refreshMapping();
  _restartSystemAdministrationFramework();
}

void MonitorRestore::_restoreTouchBar() {
  const hv::Value* existed = entries_.find("TouchBarPlistExisted");
  if (!existed) return;
  bool restored = true;
  // When the plist did not exist before the run, it is deleted instead of having values written to
  // it.
  if (!existed->boolValue()) {
    const std::string plist = hv::Paths::join(hv::Paths::preferences(), std::string(kTouchBarDomain) + ".plist");
    if (hv::Status removed = hv::files::removeIfExists(plist); removed) {
      CLOG_INFO("Successfully removed Touch Bar plist as it didn't exist originally");
    } else {
      CLOG_ERROR("Failed to remove Touch Bar plist: {}", removed.error().description);
      restored = false;
    }
  } else {
    const hv::Value* mode = entries_.find("PresentationModeGlobal");
    const hv::Value* allModes = entries_.find("PresentationModeFnModes");
    const hv::Value* functionKeys = entries_.find("PresentationModeFnModes_functionKeys");
    // A whole saved PresentationModeFnModes value takes precedence. Otherwise a one-entry
    // dictionary is built from the global mode and the function-key mode, and only when the mode
    // is a string.
    if (allModes) {
      hv::UserDefaults touchBar(kTouchBarDomain);
      restored = touchBar.setObject("PresentationModeFnModes", *allModes) && touchBar.synchronize();
      if (!restored) CLOG_ERROR("Failed to restore PresentationModeFnModes: could not write the preferences");
    } else if (functionKeys && mode && mode->asString()) {
      // The saved function-key mode under the saved global mode, as separate arguments.
      if (auto error =
              run(hv::Command("defaults", {"write", kTouchBarDomain, "PresentationModeFnModes", "-dict",
                                           *mode->asString(), "-string", functionKeys->stringValue().value_or("")}))) {
        CLOG_ERROR("Failed to restore PresentationModeFnModes: {}", *error);
        restored = false;
      }
    }
    // The global mode is written in either branch, provided it was saved as a string.
    if (mode && mode->asString()) {
      if (auto error =
              run(HVDefaultsCommand::write(kTouchBarDomain, "PresentationModeGlobal", "-string", *mode->asString()))) {
        CLOG_ERROR("Failed to restore Touch Bar mode: {}", *error);
        restored = false;
      }
    }
  }
  // The Touch Bar processes restart whatever happened above.
  restartTouchBarProcesses();
  // Success drops all four entries. Any failure keeps all four and blocks the domain's
  // absent-preference removals.
  if (restored) {
    for (const char* key : {"TouchBarPlistExisted", "PresentationModeGlobal", "PresentationModeFnModes",
                            "PresentationModeFnModes_functionKeys"})
      entries_.remove(key);
  } else {
    notRestored({"TouchBarPlistExisted", "PresentationModeGlobal", "PresentationModeFnModes",
                 "PresentationModeFnModes_functionKeys"},
                kTouchBarDomain);
  }
}

void MonitorRestore::restoreAbsentPreferences() {
  // What had no value before the run is removed again, after every write above.
  std::vector<HVAbsentPreference> absent = HVRestoreFile::absentPreferences(entries_);
  bool touchBar = false;
  for (const HVAbsentPreference& preference : absent) {
    // As the browser's stop does: a domain whose values are not all back keeps its removals
    // for the next try, and a preference without a value needs none.
    if (notRestoredDomains_.count(preference.domain)) {
      absentLeft_.push_back(preference);
      continue;
    }
    if (!HVDefaultsCommand::hasValue(preference.domain, preference.key, preference.currentHost)) continue;
    if (auto error = run(HVDefaultsCommand::remove(preference.domain, preference.key, preference.currentHost))) {
      absentLeft_.push_back(preference);
      CLOG_INFO("failed to remove {} {}: '{}'", preference.domain, preference.key, *error);
    }
    // The restart flags are set after any removal attempt in those domains, whether it failed or
    // not.
    if (preference.domain == "com.apple.dock") killDock_ = true;
    if (preference.domain == kTouchBarDomain) touchBar = true;
  }
  // A single restart covers every Touch Bar removal.
  if (touchBar) restartTouchBarProcesses();
  // The list leaves entries_ even when some removals failed; those survive in absentLeft_ for the
  // remainder.
  entries_.remove(HVRestoreFile::kAbsentPreferencesKey);

  // A file that held no value went with its domain's last value: it comes back as it was.
  std::vector<std::string> failures;
  // Gets the blocked domains and absentLeft_, and collects its error texts in failures. A false
  // return keeps its key for the next try.
  if (HVRestoreFile::putBackEmptyPreferenceFiles(entries_, notRestoredDomains_, absentLeft_, failures))
    entries_.remove(HVRestoreFile::kEmptyPreferenceFilesKey);
  else
    notRestored({HVRestoreFile::kEmptyPreferenceFilesKey}, "");
  for (const std::string& failure : failures) CLOG_ERROR("failed to put back a preference file: {}", failure);
}

// ---- the end ----------------------------------------------------------------------------------

void MonitorRestore::finalizeRestoration() {
  // One Dock restart here covers every step that set killDock_.
  if (killDock_) _killallDock();
  // Not the same test as complete(): entries a step never drops, such as a restored
  // showDesktopGestureEnabled, still appear here.
  if (!entries_.empty())
    CLOG_INFO("These entries are not restored {}", hv::Value(entries_).description());
  else
    CLOG_INFO("Restore has been completed");
  if (complete()) {
    if (hv::Status removed = hv::files::removeIfExists(HVRestoreFile::path()); !removed)
      hv::SystemLog::log("exception in monitor - {}", removed.error().description);
  } else {
    keepWhatIsLeft();
  }
  // Finder is restarted last, whether the file was deleted or kept.
  _relaunchFinder();
}

void MonitorRestore::keepWhatIsLeft() {
  // With an unreadable file nothing is rewritten, so it stays as it is on disk.
  if (fileUnread_) {
    CLOG_ERROR("The restore file cannot be read: it and the relaunch guard stay as they are");
    return;
  }
  // Works on a copy, so adding the script's key leaves complete()'s inputs unchanged.
  std::set<std::string, std::less<>> keys = notRestoredKeys_;
  if (acaLeft_) keys.emplace(HVRestoreFile::kACAPreferenceKey);
  // The remainder starts from original_, the file as read, and keeps the failed keys, the absent
  // preferences still to remove and the refused entries.
  const hv::Dictionary left = HVRestoreFile::remainder(original_, keys, absentLeft_, refused_);
  CLOG_ERROR(
      "Not every setting could be put back ({}{}): the restore file and the relaunch guard stay for the next try",
      hv::Value(left).description(), hotKeysBackupLeft_ ? "; the symbolic hot keys' backup is kept" : "");
  // A failed rewrite is only logged; the old file stays in place.
  if (hv::Status written = HVRestoreFile::write(left); !written)
    CLOG_ERROR("The restore file could not be rewritten ({}): it stays as it was", written.error().description);
}

void MonitorRestore::_killallDock() {
  if (auto error = run(HVRestartCommand::dock())) CLOG_ERROR("failed to kill dock: '{}'", *error);
}

void MonitorRestore::_relaunchFinder() {
  // Kills Finder through killall; the error is logged if the command fails.
  if (auto error = run(hv::Command("killall", {"Finder"})))
    CLOG_ERROR("error executing finder launch script: {}", *error);
}

void MonitorRestore::refreshPlist() {
  CLOG_INFO("refreshPlist start");
  // refreshPlist and refreshMapping differ only in which restart command they run; both log the
  // same failure text.
  if (auto error = run(HVRestartCommand::preferencesDaemon())) CLOG_ERROR("failed to refresh mapping: '{}'", *error);
}

void MonitorRestore::refreshMapping() {
  if (auto error = run(HVRestartCommand::activateSettings())) CLOG_ERROR("failed to refresh mapping: '{}'", *error);
}

void MonitorRestore::_restartSystemAdministrationFramework() {
  // Runs the same activateSettings command as refreshMapping, with its own log lines.
  if (auto error = run(HVRestartCommand::activateSettings()))
    CLOG_ERROR("failed to restart SystemAdministration.framework: '{}'", *error);
  else
    CLOG_INFO("SystemAdministration.framework has been restarted");
}

void MonitorRestore::_restartTextInputSwitcher() {
  // Called after every attempted Fn usage write.
  if (auto error = run(HVRestartCommand::textInputSwitcher()))
    CLOG_ERROR("failed to restart TextInputSwitcher: '{}'", *error);
  else
    CLOG_INFO("TextInputSwitcher has been restarted");
}

void MonitorRestore::restartTouchBarProcesses() {
  (void)run(HVRestartCommand::touchBarAgent());
  if (auto error = run(HVRestartCommand::controlStrip()))
    CLOG_ERROR("Failed to restart Touch Bar processes: {}", *error);
}
