#include "MonitorRestore.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "RestoreFile.h"
#include "core/CompanionLog.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"
#include "hv/desktop_services.h"
#include "hv/session_programs.h"

namespace {

constexpr const char* kDefaults = "defaults";
constexpr const char* kActivateSettings =
    "/System/Library/PrivateFrameworks/SystemAdministration.framework/Resources/activateSettings";
constexpr const char* kBuiltInTrackpad = "com.apple.AppleMultitouchTrackpad";
constexpr const char* kBluetoothTrackpad = "com.apple.driver.AppleBluetoothMultitouch.trackpad";
// Commands of the desktop's tools end quickly; a stuck one must not hold the restore.
constexpr double kCommandTimeout = 60;

bool atLeast(int major, int minor = 0) {
  hv::OSVersion os = hv::SystemFacts::shared().osVersion();
  return os.major > major || (os.major == major && os.minor >= minor);
}

std::string orn(const std::string& name) { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name); }

// A post-launch script runs only when nobody but its owner (this user or root) can change it.
std::optional<std::string> unsafeScript(const std::string& path) {
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path, false);
  if (!attributes.ok()) return attributes.error().description;
  if (attributes->type != hv::files::FileType::Regular) return "not a regular file: " + path;
  if (attributes->ownerId != ::getuid() && attributes->ownerId != 0) return "not owned by this user: " + path;
  if (attributes->mode & 022) return "writable by others: " + path;
  return std::nullopt;
}

}  // namespace

MonitorRestore::MonitorRestore(hv::Dictionary entries) : entries_(std::move(entries)) {}

std::optional<std::string> MonitorRestore::run(const std::string& program, std::vector<std::string> arguments) {
  hv::Command command(program, std::move(arguments));
  command.timeout = kCommandTimeout;
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
  if (!result.ok()) return result.error().description;
  if (result->succeeded()) return std::nullopt;
  std::string error = result->standardError;
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  if (result->timedOut) return "timed out: " + program;
  return error.empty() ? program + " ended with status " + std::to_string(result->exitStatus) : error;
}

std::optional<std::string> MonitorRestore::defaultsWrite(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "write");
  return run(kDefaults, std::move(arguments));
}

void MonitorRestore::wrongType(const char* key) {
  CLOG_ERROR("Restore entry {} does not hold the expected type; it is not restored", key);
}

std::optional<bool> MonitorRestore::boolEntry(const char* key) {
  std::optional<bool> v = RestoreFile::boolAt(entries_, key);
  if (!v && entries_.find(key)) wrongType(key);
  return v;
}

std::optional<int64_t> MonitorRestore::integerEntry(const char* key) {
  std::optional<int64_t> v = RestoreFile::integerAt(entries_, key);
  if (!v && entries_.find(key)) wrongType(key);
  return v;
}

std::optional<double> MonitorRestore::numberEntry(const char* key) {
  std::optional<double> v = RestoreFile::numberAt(entries_, key);
  if (!v && entries_.find(key)) wrongType(key);
  return v;
}

std::optional<std::string> MonitorRestore::stringEntry(const char* key) {
  std::optional<std::string> v = RestoreFile::stringAt(entries_, key);
  if (!v && entries_.find(key)) wrongType(key);
  return v;
}

// ---- the sequence -------------------------------------------------------------------------

void MonitorRestore::restoreAndFinalize() {
  if (!entries_.empty()) {
    restoreBasicSettings();
    if (atLeast(10, 14)) restoreMacOS10_14AndAboveSettings();
  }
  finalizeRestoration();
}

void MonitorRestore::restoreBasicSettings() {
  _enableDashboardIfNeeded();
  _enableMissionControlIfNeeded();
  _enableLookUpAndDataDetectors();
  _restoreExposeHotCornersIfNeeded();
  _restoreAutoHideIfNeeded();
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
}

// ---- basic settings ---------------------------------------------------------------------------

void MonitorRestore::_enableDashboardIfNeeded() {
  CLOG_INFO("_enableDashboardIfNeeded start");
  if (stringEntry("com.apple.dashboard mcx-disabled") != "Remove") return;
  // The tool's verb for removing a key is "delete".
  if (auto error = run(kDefaults, {"delete", "com.apple.dashboard", "mcx-disabled"}))
    CLOG_ERROR("failed to enable dashboard: '{}'", *error);
  killDock_ = true;
}

void MonitorRestore::_enableMissionControlIfNeeded() {
  CLOG_INFO("_enableMissionControlIfNeeded start");
  if (stringEntry("com.apple.dock mcx-expose-disabled") != "Remove") return;
  if (auto error = run(kDefaults, {"delete", "com.apple.dock", "mcx-expose-disabled"}))
    CLOG_ERROR("failed to enable missionControl: '{}'", *error);
  killDock_ = true;
}

void MonitorRestore::_enableLookUpAndDataDetectors() {
  CLOG_INFO("_enableLookUpAndDataDetectors start");
  std::optional<bool> value = boolEntry("com.apple.trackpad.forceClick");
  if (!value) return;
  if (auto error = defaultsWrite({"NSGlobalDomain", "com.apple.trackpad.forceClick", "-boolean", RestoreFile::yesNo(*value)}))
    CLOG_ERROR("failed to enable Lookup & Data Detectors: '{}'", *error);
}

void MonitorRestore::_restoreExposeHotCornersIfNeeded() {
  static const std::pair<const char*, const char*> corners[] = {{"topLeftValue", "wvous-tl-corner"},
                                                                {"topRightValue", "wvous-tr-corner"},
                                                                {"bottomRightValue", "wvous-br-corner"},
                                                                {"bottomLeftValue", "wvous-bl-corner"}};
  hv::UserDefaults dock("com.apple.dock");
  for (const auto& [entry, preference] : corners) {
    // Only corners the file names are written back; a missing one keeps what is there.
    if (std::optional<int64_t> value = integerEntry(entry)) dock.setInteger(preference, *value);
  }
  dock.synchronize();
  for (const auto& [entry, preference] : corners) entries_.remove(entry);
  killDock_ = true;
}

void MonitorRestore::_restoreAutoHideIfNeeded() {
  CLOG_INFO("restoreAutoHideIfNeeded start");
  if (std::optional<bool> autohide = boolEntry("autohide")) {
    if (auto error = defaultsWrite({"com.apple.dock", "autohide", "-boolean", RestoreFile::yesNo(*autohide)}))
      CLOG_ERROR("failed to enable : autoHide '{}'", *error);
    if (std::optional<double> delay = numberEntry("autohide-delay")) {
      if (auto error = defaultsWrite({"com.apple.dock", "autohide-delay", "-float", hv::Value(*delay).description()}))
        CLOG_ERROR("failed to enable autohide-delay: '{}'", *error);
      if (std::optional<bool> bouncing = boolEntry("no-bouncing")) {
        if (auto error = defaultsWrite({"com.apple.dock", "no-bouncing", "-boolean", RestoreFile::yesNo(*bouncing)}))
          CLOG_ERROR("failed to enable : autoHide '{}'", *error);
      }
    }
  }
  _killallDock();
}

void MonitorRestore::_acaPreferenceReset() {
  CLOG_DEBUG("_acaPreferenceReset called");
  const std::string path = RestoreFile::path();
  if (!RestoreFile::exists()) {
    CLOG_INFO("Restore file does not exist at path: {}", path);
    return;
  }
  CLOG_INFO("Restore file exists at path: {}", path);
  hv::Result<hv::Dictionary> file = RestoreFile::read();
  std::optional<hv::Dictionary> aca = file.ok() ? RestoreFile::dictionaryAt(*file, "ACA_Preference") : std::nullopt;
  if (!aca) {
    CLOG_INFO("Key 'ACA_Preference' not found in restore file.");
    return;
  }
  std::optional<std::string> script = RestoreFile::stringAt(*aca, "postLaunchScript");
  std::optional<std::string> language = RestoreFile::stringAt(*aca, "language");
  std::optional<std::string> version = RestoreFile::stringAt(*aca, "ApplicationVersion");
  acaApplicationName_ = RestoreFile::stringAt(*aca, "ApplicationName");
  CLOG_INFO("ApplicationName: {}", acaApplicationName_.value_or("(null)"));

  if (!script || script->empty()) {
    CLOG_ERROR("failed to run script: '{}'", "no post-launch script");
  } else if (std::optional<std::string> unsafe = unsafeScript(*script)) {
    CLOG_ERROR("failed to run script: '{}'", *unsafe);
  } else if (auto error = run("bash", {*script, language.value_or(""), version.value_or("")})) {
    CLOG_ERROR("failed to run script: '{}'", *error);
  }
  if (acaApplicationName_) _quitApplication(*acaApplicationName_);
}

void MonitorRestore::_quitApplication(const std::string& name) {
  CLOG_INFO("Quitting {}...", name);
  std::vector<hv::RunningApplication> apps = hv::Workspace::shared().runningApplications();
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
  std::optional<bool> value = boolEntry("com.apple.screencapture show-thumbnail");
  if (!value) return;
  if (auto error = defaultsWrite({"com.apple.screencapture", "show-thumbnail", "-boolean", RestoreFile::yesNo(*value)}))
    CLOG_ERROR("failed to enable ScreenCastPreview: '{}'", *error);
  entries_.remove("com.apple.screencapture show-thumbnail");
  killDock_ = true;
}

void MonitorRestore::_restoreScreenCastTarget() {
  CLOG_INFO("_restoreScreenCastTarget start");
  std::optional<std::string> target = stringEntry("com.apple.screencapture target");
  if (!target || *target == "file") return;
  if (auto error = defaultsWrite({"com.apple.screencapture", "target", "-string", *target}))
    CLOG_ERROR("failed to restore ScreenCastTarget: '{}'", *error);
  killDock_ = true;
}

void MonitorRestore::_restoreHandoff() {
  CLOG_INFO("_restoreHandoff start");
  std::optional<bool> receiving = boolEntry("handoffEnabled1");
  if (!receiving) return;
  const char* domain = "com.apple.coreservices.useractivityd";
  if (auto error = run(kDefaults, {"-currentHost", "write", domain, "ActivityReceivingAllowed", "-boolean",
                                   RestoreFile::yesNo(*receiving)}))
    CLOG_ERROR("failed to enable handoff: '{}'", *error);
  if (std::optional<bool> advertising = boolEntry("handoffEnabled2")) {
    if (auto error = run(kDefaults, {"-currentHost", "write", domain, "ActivityAdvertisingAllowed", "-boolean",
                                     RestoreFile::yesNo(*advertising)}))
      CLOG_ERROR("failed to enable handoff: '{}'", *error);
  }
}

void MonitorRestore::_restoreHotKey() {
  // Symbolic hot key 184 comes back with the shortcuts backup; the entry only says it was off.
  entries_.remove("CGSIsSymbolicHotKeyEnabled");
}

void MonitorRestore::restoreDockGesture(const char* gesture, bool removeOnSuccess) {
  const std::string key = std::string("com.apple.dock ") + gesture;
  const std::string name = gesture;
  // "_restoreShowDesktopGestureIfNeeded start" and so on.
  std::string upper = name;
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  upper = upper.substr(0, upper.size() - std::string("Enabled").size());
  CLOG_INFO("_restore{}IfNeeded start", upper);
  std::optional<bool> value = boolEntry(key.c_str());
  if (!value) return;
  std::optional<std::string> error = defaultsWrite({"com.apple.dock", gesture, "-boolean", RestoreFile::yesNo(*value)});
  if (error) {
    CLOG_ERROR("failed to enable : {}'{}'", name, *error);
  } else {
    CLOG_INFO("{} has been restored", name);
    if (removeOnSuccess) entries_.remove(key);
  }
  killDock_ = true;
}

void MonitorRestore::_restoreAppleFnUsageTypeIfNeeded() {
  CLOG_INFO("_restoreAppleFnUsageTypeIfNeeded start");
  std::optional<int64_t> value = integerEntry("com.apple.dock HIToolbox");
  if (!value) return;
  if (auto error = defaultsWrite({"com.apple.HIToolbox", "AppleFnUsageType", "-int", std::to_string(*value)}))
    CLOG_ERROR("failed to enable : AppleFnUsageType'{}'", *error);
  else
    CLOG_INFO("AppleFnUsageType has been restored");
  _restartTextInputSwitcher();
}

void MonitorRestore::_restorePbsPlist() {
  CLOG_INFO("_restorePbsPlist start");
  const hv::Value* value = entries_.find("pbs");
  if (!value) return;
  if (!value->asDictionary()) {
    wrongType("pbs");
    return;
  }
  hv::UserDefaults pbs("pbs");
  pbs.setObject("NSServicesStatus", *value);
  pbs.synchronize();
  refreshMapping();
  entries_.remove("pbs");
}

void MonitorRestore::_restoreExposeShortcutsIfNeeded() {
  CLOG_INFO("_restoreExposeShortcuts start");
  const std::string backup = orn("com.apple.symbolichotkeys.plist");
  if (!hv::files::existsNoFollow(backup)) return;
  const std::string original = hv::Paths::join(hv::Paths::home(), "Library/Preferences/com.apple.symbolichotkeys.plist");
  if (hv::Status removed = hv::files::removeIfExists(original); !removed)
    CLOG_ERROR("Failed to remove original plist file: {}", removed.error().description);
  // A link in the private folder must not pull another file into the preferences.
  hv::Status copied = hv::files::isRegularFile(backup)
                          ? hv::files::copy(backup, original)
                          : hv::Status(hv::files::posixError(EINVAL, "copy (not a regular file)", backup));
  if (!copied) CLOG_ERROR("Failed to copy backup plist file: {}", copied.error().description);
  if (hv::Status removed = hv::files::remove(backup); !removed)
    CLOG_ERROR("Failed to delete backup plist file from Desktop: {}", removed.error().description);
  hv::UserDefaults hotKeys("com.apple.symbolichotkeys");
  if (hotKeys.synchronize()) {
    CLOG_INFO("Restored preferences: {}", hotKeys.objectForKey("AppleSymbolicHotKeys").description());
    refreshPlist();
    refreshMapping();
  } else {
    CLOG_INFO("Failed to synchronize preferences");
  }
}

void MonitorRestore::restoreMacOS11AndAboveSettings() {
  struct Gesture {
    const char* operation;
    bool bluetooth;
    const char* key;
    const char* name;
  };
  static const Gesture gestures[] = {
      {"_restoreTrackpadFourFingerVerticalSwipeGesture", false, "TrackpadFourFingerVertSwipeGesture",
       "TrackpadFourFingerVertSwipeGesture"},
      {"_restoreBluetoothTrackpadFourFingerVerticalSwipeGesture", true, "TrackpadFourFingerVertSwipeGesture",
       "BluetoothTrackpadFourFingerVertSwipeGesture"},
      {"_restoreTrackpadThreeFingerVerticalSwipeGesture", false, "TrackpadThreeFingerVertSwipeGesture",
       "TrackpadThreeFingerVertSwipeGesture"},
      {"_restoreBluetoothTrackpadThreeFingerVerticalSwipeGesture", true, "TrackpadThreeFingerVertSwipeGesture",
       "BluetoothTrackpadThreeFingerVerticalSwipeGesture"},
      {"_restoreTrackpadFourFingerHorizontalSwipeGesture", false, "TrackpadFourFingerHorizSwipeGesture",
       "TrackpadFourFingerHorizSwipeGesture"},
      {"_restoreBluetoothTrackpadFourFingerHorizontalSwipeGesture", true, "TrackpadFourFingerHorizSwipeGesture",
       "BluetoothTrackpadFourFingerHorizontalSwipeGesture"},
      {"_restoreTrackpadThreeFingerHorizontalSwipeGesture", false, "TrackpadThreeFingerHorizSwipeGesture",
       "TrackpadThreeFingerHorizSwipeGesture"},
      {"_restoreBluetoothTrackpadThreeFingerHorizontalSwipeGesture", true, "TrackpadThreeFingerHorizSwipeGesture",
       "BluetoothTrackpadThreeFingerHorizontalSwipeGesture"},
      {"_restoreTrackpadTwoFingerFromRightEdgeSwipeGesture", false, "TrackpadTwoFingerFromRightEdgeSwipeGesture",
       "TrackpadTwoFingerFromRightEdgeSwipeGesture"},
      {"_restoreBluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture", true, "TrackpadTwoFingerFromRightEdgeSwipeGesture",
       "BluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture"},
  };
  for (size_t i = 0; i < std::size(gestures); ++i) {
    const Gesture& g = gestures[i];
    // Members 5 and 6 log their start; the last one logs its success only.
    restoreTrackpadGesture(g.operation, g.bluetooth, g.key, g.name, i == 4 || i == 5, i != 9);
  }
}

void MonitorRestore::restoreTrackpadGesture(const std::string& operation, bool bluetooth, const std::string& gestureKey,
                                            const std::string& name, bool logsStart, bool logsFailure) {
  if (logsStart) CLOG_INFO("{} start", operation);
  const std::string domain = bluetooth ? kBluetoothTrackpad : kBuiltInTrackpad;
  const std::string entry = domain + " " + gestureKey;
  std::optional<int64_t> value = integerEntry(entry.c_str());
  if (!value) return;
  if (auto error = defaultsWrite({domain, gestureKey, "-int", std::to_string(*value)})) {
    if (logsFailure) CLOG_ERROR("failed to restore : {}'{}'", name, *error);
  } else {
    CLOG_INFO("{} has been restored", name);
  }
  _restartSystemAdministrationFramework();
}

void MonitorRestore::_restoreStageManagerIfNeeded() {
  CLOG_INFO("_restoreStageManagerIfNeeded start");
  std::optional<bool> value = boolEntry("com.apple.WindowManager GloballyEnabled");
  if (!value) return;
  if (auto error = defaultsWrite({"com.apple.WindowManager", "GloballyEnabled", "-boolean", RestoreFile::yesNo(*value)}))
    CLOG_ERROR("failed to enable : stageManager'{}'", *error);
  else
    CLOG_INFO("stageManager has been restored");
}

void MonitorRestore::_restoreTrackpadThreeFingerTapGesture() {
  const char* key = "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerTapGesture";
  std::optional<int64_t> value = integerEntry(key);
  if (!value) return;
  if (auto error = defaultsWrite({kBuiltInTrackpad, "TrackpadThreeFingerTapGesture", "-int", std::to_string(*value)})) {
    CLOG_ERROR("failed to restore : TrackpadThreeFingerTapGesture'{}'", *error);
  } else {
    CLOG_INFO("TrackpadThreeFingerTapGesture has been restored");
    entries_.remove(key);
  }
  refreshMapping();
  _restartSystemAdministrationFramework();
}

void MonitorRestore::_restoreTouchBar() {
  std::optional<bool> existed = boolEntry("TouchBarPlistExisted");
  if (!existed) return;
  bool restored = true;
  if (!*existed) {
    const std::string plist = hv::Paths::join(hv::Paths::preferences(), "com.apple.touchbar.agent.plist");
    if (hv::Status removed = hv::files::removeIfExists(plist); removed) {
      CLOG_INFO("Successfully removed Touch Bar plist as it didn't exist originally");
    } else {
      CLOG_ERROR("Failed to remove Touch Bar plist: {}", removed.error().description);
      restored = false;
    }
  } else {
    if (std::optional<std::string> functionKeys = stringEntry("PresentationModeFnModes_functionKeys")) {
      if (auto error = defaultsWrite({"com.apple.touchbar.agent", "PresentationModeFnModes", "-dict", "functionKeys",
                                      *functionKeys})) {
        CLOG_ERROR("failed to restore Touch Bar function keys: '{}'", *error);
        restored = false;
      }
    }
    if (std::optional<std::string> global = stringEntry("PresentationModeGlobal")) {
      if (auto error = defaultsWrite({"com.apple.touchbar.agent", "PresentationModeGlobal", "-string", *global})) {
        CLOG_ERROR("failed to restore Touch Bar global mode: '{}'", *error);
        restored = false;
      }
    }
  }
  (void)run("pkill", {"Touch Bar Agent"});
  (void)run("killall", {"ControlStrip"});
  if (restored)
    for (const char* key : {"TouchBarPlistExisted", "PresentationModeGlobal", "PresentationModeFnModes_functionKeys"})
      entries_.remove(key);
}

// ---- the end ----------------------------------------------------------------------------------

void MonitorRestore::finalizeRestoration() {
  if (killDock_) _killallDock();
  if (!entries_.empty())
    CLOG_INFO("These entries are not restored {}", hv::Value(entries_).description());
  else
    CLOG_INFO("Restore has been completed");
  if (hv::Status removed = hv::files::removeIfExists(RestoreFile::path()); !removed)
    hv::SystemLog::log("exception in monitor - {}", removed.error().description);
  _relaunchFinder();
}

void MonitorRestore::_killallDock() {
  if (auto error = run("/usr/bin/killall", {"Dock"})) CLOG_ERROR("failed to kill dock: '{}'", *error);
}

void MonitorRestore::_relaunchFinder() {
  if (auto error = run("killall", {"Finder"})) CLOG_ERROR("error executing finder launch script: {}", *error);
}

void MonitorRestore::refreshPlist() {
  CLOG_INFO("refreshPlist start");
  if (auto error = run("killall", {"-HUP", "cfprefsd"})) CLOG_ERROR("failed to refresh mapping: '{}'", *error);
}

void MonitorRestore::refreshMapping() {
  if (auto error = run(kActivateSettings, {"-u"})) CLOG_ERROR("failed to refresh mapping: '{}'", *error);
}

void MonitorRestore::_restartSystemAdministrationFramework() {
  if (auto error = run(kActivateSettings, {"-u"}))
    CLOG_ERROR("failed to restart SystemAdministration.framework: '{}'", *error);
  else
    CLOG_INFO("SystemAdministration.framework has been restarted");
}

void MonitorRestore::_restartTextInputSwitcher() {
  const std::string service = "gui/" + std::to_string(::getuid()) + "/com.apple.TextInputSwitcher";
  if (auto error = run("launchctl", {"kickstart", "-k", service}))
    CLOG_ERROR("failed to restart TextInputSwitcher: '{}'", *error);
  else
    CLOG_INFO("TextInputSwitcher has been restarted");
}
