// Puts back the system settings that a browser run left in its restore file: each entry
// becomes a preference write (values type-checked and passed as separate arguments), the
// system processes that must reread them are restarted, the external application's
// post-launch script runs, and the file is deleted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"

class MonitorRestore {
 public:
  explicit MonitorRestore(hv::Dictionary entries);

  // The whole sequence: the steps (when there is any entry) for this macOS version, then
  // finalizeRestoration.
  void restoreAndFinalize();

  // Dashboard, Mission Control, Look Up, hot corners, Dock hiding, external application.
  void restoreBasicSettings();
  // Screenshots, Handoff, hot keys, Dock gestures, Fn key, services, shortcuts, then the
  // trackpad gestures (macOS 11 and later), Stage Manager (macOS 13 and later), the
  // three-finger tap and the Touch Bar.
  void restoreMacOS10_14AndAboveSettings();
  void restoreMacOS11AndAboveSettings();
  // Dock restart when needed, the list of what is left, file deletion, Finder restart.
  void finalizeRestoration();

  // The entries not removed by a step.
  const hv::Dictionary& entries() const { return entries_; }
  bool dockRestartNeeded() const { return killDock_; }
  // The external application's name once its entry was read.
  const std::optional<std::string>& acaApplicationName() const { return acaApplicationName_; }

 private:
  // Runs a command; nullopt on success, else the error text for the failure message.
  std::optional<std::string> run(const std::string& program, std::vector<std::string> arguments);
  std::optional<std::string> defaultsWrite(std::vector<std::string> arguments);
  // Logs an entry that is there with another type than expected.
  void wrongType(const char* key);
  std::optional<bool> boolEntry(const char* key);
  std::optional<int64_t> integerEntry(const char* key);
  std::optional<double> numberEntry(const char* key);
  std::optional<std::string> stringEntry(const char* key);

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
  void restoreTrackpadGesture(const std::string& operation, bool bluetooth, const std::string& gestureKey,
                              const std::string& name, bool logsStart, bool logsFailure);
  void _restoreStageManagerIfNeeded();
  void _restoreTrackpadThreeFingerTapGesture();
  void _restoreTouchBar();

  void _killallDock();
  void _relaunchFinder();
  void refreshPlist();
  void refreshMapping();
  void _restartTextInputSwitcher();
  void _restartSystemAdministrationFramework();

  hv::Dictionary entries_;
  bool killDock_ = false;
  std::optional<std::string> acaApplicationName_;
};
