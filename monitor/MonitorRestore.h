// Puts back the system settings that a browser run left in its restore file, in the
// monitor's own order and words: each entry the lockdown's rows know becomes the row's
// preference write (values type-checked by the restore file's reader and passed as
// separate arguments), the preferences that had no value before are removed again, the
// system processes that must reread them are restarted, the external application's
// post-launch script runs, and the file is deleted.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hv/command_runner.h"
#include "hv/value.h"
#include "restore/HVRestoreFile.h"

class MonitorRestore {
 public:
  // `refused`: the file's entries that could not be read fully (see HVRestoreFile::Contents),
  // kept as they are. `fileUnread`: the file could not be read at all; it stays as it is.
  explicit MonitorRestore(hv::Dictionary entries, hv::Dictionary refused = {}, bool fileUnread = false);

  // Removes what the ended run's writes left half-way, reads the restore file (its problems
  // are logged) and runs the whole sequence on it. True when every value is back.
  static bool restoreFromFile();
  // The steps (when there is any entry) for this macOS version, then finalizeRestoration.
  void restoreAndFinalize();

  // Dashboard, Mission Control, Look Up, hot corners, Dock hiding, external application.
  void restoreBasicSettings();
  // Screenshots, Handoff, hot keys, Dock gestures, Fn key, services, shortcuts, then the
  // trackpad gestures (macOS 11 and later), Stage Manager (macOS 13 and later), the Touch
  // Bar and the preferences that had no value before.
  void restoreMacOS10_14AndAboveSettings();
  void restoreMacOS11AndAboveSettings();
  // Dock restart when needed, the list of what is left, file deletion, Finder restart.
  // When a value could not be put back, the file is rewritten with what is left instead
  // (the old file stays when even that fails) for the next try.
  void finalizeRestoration();
  // Whether every value was put back.
  bool complete() const;

  // The entries not removed by a step.
  const hv::Dictionary& entries() const { return entries_; }
  bool dockRestartNeeded() const { return killDock_; }

 private:
  // Runs a command; nullopt on success, else the error text for the failure message.
  std::optional<std::string> run(hv::Command command);
  hv::Result<hv::CommandResult> execute(hv::Command command);
  static std::optional<std::string> failureText(const hv::Result<hv::CommandResult>& result,
                                                const hv::Command& command);
  // A value of `domain` that could not be put back (see HVSystemLockdown::notRestored).
  void notRestored(std::initializer_list<std::string_view> keys, std::string_view domain);
  // Writes an entry back with its row's command. nullopt: nothing to write (no entry, or
  // the entry asks for nothing); else the command's outcome.
  std::optional<std::optional<std::string>> writeBack(const char* restoreKey);
  // Whether the file lists the preference as one that had no value before.
  bool hadNoValue(const HVAbsentPreference& preference) const;

  void _enableDashboardIfNeeded();
  void _enableMissionControlIfNeeded();
  void _enableLookUpAndDataDetectors();
  void _restoreExposeHotCornersIfNeeded();
  void _restoreAutoHideIfNeeded();
  void _acaPreferenceReset();
  void _quitApplication(const std::string& name);

  void _restoreScreenCastPreview();
  void _restoreScreenCastTarget();
  void _restoreHandoff();
  void _restoreHotKey();
  // Steps 11 to 14: a Dock gesture flag; `removeOnSuccess` drops the entry when written.
  void restoreDockGesture(const char* gesture, bool removeOnSuccess);
  void _restoreAppleFnUsageTypeIfNeeded();
  void _restorePbsPlist();
  void _restoreExposeShortcutsIfNeeded();
  void restoreTrackpadGesture(const std::string& operation, const char* restoreKey, const std::string& name,
                              bool logsStart, bool logsFailure);
  void _restoreStageManagerIfNeeded();
  void _restoreTrackpadThreeFingerTapGesture();
  void _restoreTouchBar();
  void restoreAbsentPreferences();

  // Rewrites the restore file with the entries not put back.
  void keepWhatIsLeft();
  void _killallDock();
  void _relaunchFinder();
  void refreshPlist();
  void refreshMapping();
  void _restartTextInputSwitcher();
  void _restartSystemAdministrationFramework();
  void restartTouchBarProcesses();

  const hv::Dictionary original_;
  const hv::Dictionary refused_;
  const bool fileUnread_;
  hv::Dictionary entries_;
  bool killDock_ = false;
  std::set<std::string, std::less<>> notRestoredKeys_;
  std::set<std::string, std::less<>> notRestoredDomains_;
  std::vector<HVAbsentPreference> absentLeft_;
  bool hotKeysBackupLeft_ = false;
  bool acaLeft_ = false;
};
