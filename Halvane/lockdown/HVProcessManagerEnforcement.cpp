// The periodic enforcement: screen recorders, displays, blacklisted processes and
// applications that are not permitted.
#include <signal.h>

#include <algorithm>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/desktop_services.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/HVProcessManager.h"

using hv::lowered;

void HVProcessManager::periodicProcessKillerTimerFired() {
  HVSettings& settings = HVSettings::settings();
  // The tick posts only when both the setting is on and a screen watcher is present; either way it
  // goes on to the display check and the process steps.
  if (settings.exitOnScreenCapturesAndRecordings() && hv::WindowServer::shared().screenWatcherPresent())
    post(HVProcessManagerScreenCaptureApplicationRunningNotification);
  // The steps run in a fixed order: display check, caching the process list, pausing by level,
  // then either the hiding path or the pause path. Both paths end in performSecurityChecks, which
  // releases the list and sets processManagerScanned_.
  displayMonitor();
  cacheInternalAllProcessesList();
  // Levels 3 and 4 pause the quit-on-launch names, and levels 2 and 3 deal with non-whitelisted
  // apps further down. Level 3 therefore gets both.
  if (currentSecurityLevel_ == 3 || currentSecurityLevel_ == 4) pauseNotAllowedProcesses();
  // When switching between whitelisted apps is allowed, non-permitted apps are hidden instead of
  // paused. On that path pauseNonWhitelistedApps is never called.
  if (settings.allowUsersToSwitchBetweenWhitelistApps()) {
    std::vector<NBProcess> apps = nonPermittedAppsStillRunning();
    if (apps.empty()) {
      performSecurityChecks(false);
      return;
    }
    // The checks run after the hiding: they read the list afresh.
    releaseInternalAllProcessesList();
    std::weak_ptr<HVProcessManager> weak = weak_from_this();
    // The checks run from the completion, once every app has been handled. The weak pointer lets
    // the manager go away meanwhile, and then the checks are not run at all. Passing hidden
    // through means a successful hide suppresses the non-whitelist notification.
    hideNonPermittedRunningApps(apps, [weak](bool hidden) {
      if (auto self = weak.lock()) self->performSecurityChecks(hidden);
    });
    return;
  }
  if (currentSecurityLevel_ == 2 || currentSecurityLevel_ == 3) pauseNonWhitelistedApps();
  performSecurityChecks(false);
}

// nonPermittedAppsHidden only skips the whitelist check; the blacklist check runs regardless. The
// list is released after both checks, so both can read the tick's cache.
void HVProcessManager::performSecurityChecks(bool nonPermittedAppsHidden) {
  if (currentSecurityLevel_ == 3 || currentSecurityLevel_ == 4) checkIfBlacklistProcessRunning();
  if ((currentSecurityLevel_ == 2 || currentSecurityLevel_ == 3) && !nonPermittedAppsHidden)
    checkIfNonWhitelistAppRunning();
  releaseInternalAllProcessesList();
  processManagerScanned_ = true;
}

void HVProcessManager::checkIfBlacklistProcessRunning() {
  // The level test repeats the caller's, so a direct call at level 2 or below posts nothing.
  if (currentSecurityLevel_ >= 3 && isActiveBlacklistProcessRunning())
    post(HVProcessManagerBlacklistProcessRunningNotification);
}

void HVProcessManager::checkIfNonWhitelistAppRunning() {
  // Level 0 never posts. An empty permitted-applications list makes every application count as
  // non-permitted.
  if (currentSecurityLevel_ != 0 && !nonPermittedAppsStillRunning().empty())
    post(HVProcessManagerNonWhitelistApplicationRunningNotification);
}

std::vector<NBProcess> HVProcessManager::blacklistProcessesRunning() {
  // Always a fresh list; within a tick it also serves the steps after this one.
  std::vector<NBProcess> list = processList();
  // The cache is replaced only when it already holds a list; an empty optional stays empty, so
  // calls made outside a caching tick leave no cache behind.
  if (cachedProcesses_) cachedProcesses_ = list;
  std::set<std::string> permitted = lowerCasePermittedNames();
  std::vector<std::string> entries = HVSettings::settings().processesToQuitOnLaunch();
  std::set<std::string> blacklist(entries.begin(), entries.end());
  std::vector<NBProcess> out;
  for (const NBProcess& p : list) {
    std::string lower = lowered(p.name);
    // Names containing "notificationcent" and permitted names are never reported, even when they
    // are blacklisted.
    if (lower.find("notificationcent") != std::string::npos || permitted.contains(lower)) continue;
    // The exact test uses the trimmed, original-case name against the raw entries, while the
    // wildcard test uses the lower-cased name. For example, the entry "*record*" matches
    // "ScreenRecorder" through "screenrecorder".
    bool listed = blacklist.contains(hv::trimmed(p.name)) || matchesProcessName(lower, blacklist);
    // Only running processes are returned, so a process already stopped by SIGSTOP is not reported
    // again.
    if (listed && p.processState == NBProcessStateRunning) out.push_back(p);
  }
  return out;
}

std::vector<NBProcess> HVProcessManager::activeBlacklistProcessesRunning() {
  std::vector<NBProcess> out;
  for (const NBProcess& p : blacklistProcessesRunning())
    if (isProcessActive(p)) out.push_back(p);
  return out;
}

bool HVProcessManager::isProcessActive(const NBProcess& process) {
  // A process must be owned by the current user or the system user and be running; a stopped one
  // is not active.
  return (process.isOwnedByCurrentUser() || process.isOwnedBySystemUser()) &&
         process.processState == NBProcessStateRunning;
}

void HVProcessManager::pauseNotAllowedProcesses() {
  std::set<std::string> permitted = lowerCasePermittedNames();
  std::set<std::string> names;
  for (const std::string& entry : HVSettings::settings().processesToQuitOnLaunch()) {
    std::string lower = lowered(entry);
    // Entries are lower-cased and permitted ones are dropped here. pauseProcessesWithNames
    // compares them against lower-cased process names.
    if (!permitted.contains(lower)) names.insert(lower);
  }
  pauseProcessesWithNames(names);
}

// Each process is stopped at most once. Those already paused, and those whose SIGSTOP failed
// before, are skipped under pausedMutex_, so a failed pause is never retried.
void HVProcessManager::pauseProcessesWithNames(const std::set<std::string>& names) {
  if (names.empty()) {
    HVLOG_INFO("No processes to kill so nothing to do.");
    return;
  }
  // The tick's cached list is used when present; otherwise a fresh list is read.
  std::vector<NBProcess> list = cachedProcesses_ ? *cachedProcesses_ : processList();
  std::set<std::string> permitted = lowerCasePermittedNames();
  for (const NBProcess& p : list) {
    std::string lower = lowered(p.name);
    if (!names.contains(lower) && !matchesProcessName(lower, names)) continue;
    if (p.processState == NBProcessStateStopped) continue;
    {
      std::lock_guard lock(pausedMutex_);
      if (couldntPauseProcesses_.contains(p) || pausedProcesses_.contains(p)) continue;
    }
    // Permitted names are skipped, except while handleAccessibilityProcesses is under way and has
    // set handlingAccessibilityProcesses_.
    if (permitted.contains(lower) && !handlingAccessibilityProcesses_) continue;
    if (hv::Status stopped = hv::Workspace::shared().signal(p.pid, SIGSTOP); !stopped.ok()) {
      HVLOG_INFO("Pausing process '{}' FAILED w/ error: {}", p.name, -1);
      std::lock_guard lock(pausedMutex_);
      couldntPauseProcesses_.insert(p);
      continue;
    }
    HVLOG_INFO("Paused process '{}'", p.name);
    {
      std::lock_guard lock(pausedMutex_);
      pausedProcesses_.insert(p);
    }
    // One notification is posted per paused process, carrying its name under "ProcessName".
    post(HVProcessManagerApplicationPausedNotification, hv::Value(hv::Dictionary{{"ProcessName", p.name}}));
  }
}

// Unlike pauseProcessesWithNames, this holds pausedMutex_ for the whole of each iteration,
// including the signal call.
void HVProcessManager::pauseNonWhitelistedApps() {
  std::vector<NBProcess> apps = nonPermittedAppsStillRunning();
  if (apps.empty()) HVLOG_INFO("Did not quit any apps because list was empty");
  for (NBProcess& app : apps) {
    if (app.processState == NBProcessStateStopped) continue;
    std::lock_guard lock(pausedMutex_);
    if (couldntPauseProcesses_.contains(app)) {
      hv::SystemLog::log("didn't try to pause process '{}' because it already failed", app.name);
      continue;
    }
    if (pausedProcesses_.contains(app)) continue;
    if (hv::Status stopped = hv::Workspace::shared().signal(app.pid, SIGSTOP); !stopped.ok()) {
      HVLOG_INFO("Pausing app process '{}' FAILED w/ error: {}", app.name, -1);
      couldntPauseProcesses_.insert(app);
      continue;
    }
    HVLOG_INFO("Paused app process '{}'", app.appName);
    // This changes only the local copy, so the entry stored in pausedProcesses_ carries the
    // stopped state.
    app.processState = NBProcessStateStopped;
    pausedProcesses_.insert(app);
  }
}

void HVProcessManager::displayMonitor() {
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  const bool mainMirrored = !screens.empty() && screens.front().mirrored;
  // Nothing is reported unless there are at least two screens or the first one is mirrored.
  if (screens.size() < 2 && !mainMirrored) return;
  HVSettings& settings = HVSettings::settings();
  const char* event = nullptr;
  const char* text = nullptr;
  // Config 3 reports any such setup as "Multiple", config 2 reports only mirroring as "Duplicate",
  // and any other value does nothing. For example, two unmirrored screens under config 2 return
  // early.
  switch (settings.getDisplayConfig()) {
    case 3:
      event = "Multiple";
      text = "Multiple screen is Detected";
      break;
    case 2:
      if (!mainMirrored) return;
      event = "Duplicate";
      text = "Duplicate screen is Detected";
      break;
    default: return;
  }
  // The error goes to the service only when an error URL is set; the notification is posted either
  // way.
  if (std::optional<std::string> errorURL = settings.errorURL().stringValue()) {
    HVServiceInterface& service = HVServiceInterface::sharedInstance();
    service.setErrorURL(*errorURL);
    service.reportError(text, "2", "17", true, hv::Dictionary());
  }
  post(HVProcessManagerDisplayConfigNotification, hv::Value(hv::Dictionary{{"displayEvent", event}}));
}
