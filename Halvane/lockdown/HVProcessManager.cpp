// Set-up, security levels and life cycle of the process manager.
#include "lockdown/HVProcessManager.h"

#include <signal.h>

#include <algorithm>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/clipboard.h"
#include "hv/desktop_services.h"
#include "hv/host_info.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"

using hv::lowered;

// The automation-consent query that the desktop asks for before its scripting verbs has
// no counterpart here: the workspace's verbs need no consent.
HVProcessManager::HVProcessManager() = default;

// Invalidates every timer still scheduled; their callbacks hold only weak pointers, so none
// reaches a destroyed manager.
HVProcessManager::~HVProcessManager() {
  for (auto* timer : {&periodicProcessKillerTimer_, &killbotTimer_, &hideButAllowTimer_})
    if (*timer) (*timer)->invalidate();
}

void HVProcessManager::setDefaultSecurityLevel(int32_t level) {
  // E.g. 0 gives 1, 2 stays 2, and 7 or -1 give 4; the default and current levels both take the
  // result.
  if (level == 0) level = 1;
  if (level < 1 || level > 3) level = 4;
  defaultSecurityLevel_ = currentSecurityLevel_ = level;
  HVLOG_INFO("Setting the default and current security level to '{}'", SecurityLevelDescription(level));
}

void HVProcessManager::setCurrentSecurityLevel(int32_t level) {
  // E.g. with default 2, a request for 5 gives 2 while 4 is kept.
  currentSecurityLevel_ = (level >= 1 && level <= 4) ? level : defaultSecurityLevel_;
  HVLOG_INFO("Setting the current security level to '{}'", SecurityLevelDescription(currentSecurityLevel_));
}

bool HVProcessManager::isRunning() {
  return periodicProcessKillerTimer_ != nullptr || HVSettings::settings().getIsAssementEnabled();
}

std::optional<std::string> HVProcessManager::appNotBlockedURLString() const { return appNotBlockedURLString_; }
void HVProcessManager::setAppNotBlockedURLString(std::optional<std::string> url) {
  appNotBlockedURLString_ = std::move(url);
}
std::optional<std::string> HVProcessManager::processNotBlockedURLString() const { return processNotBlockedURLString_; }
void HVProcessManager::setProcessNotBlockedURLString(std::optional<std::string> url) {
  processNotBlockedURLString_ = std::move(url);
}

void HVProcessManager::setProcessesForBlacklistEnforcement(const std::vector<std::string>& names) {
  hv::Array list;
  for (const std::string& name : names) list.emplace_back(name);
  HVSettings::settings().setProcessesToQuitOnLaunch(hv::Value(std::move(list)));
}

void HVProcessManager::post(const char* name, hv::Value userInfo) {
  // This manager is the sender, so observers can tell its notifications apart.
  hv::NotificationCenter::defaultCenter().post(name, this, std::move(userInfo));
}

std::vector<NBProcess> HVProcessManager::markedPaused(std::vector<NBProcess> list) {
  // What this manager stopped counts as stopped, also in the instant before the kernel
  // has acted on the signal.
  std::lock_guard lock(pausedMutex_);
  for (NBProcess& p : list)
    if (pausedProcesses_.contains(p) && p.processState == NBProcessStateRunning) p.processState = NBProcessStateStopped;
  return list;
}

std::vector<NBProcess> HVProcessManager::processList() {
  return markedPaused(NBProcessInfo::sharedProcessInfo().allProcesses());
}

std::vector<NBProcess> HVProcessManager::currentProcessList() {
  // Reading every process again costs several system calls a process; the steps of one
  // tick share the list, and only what was stopped in between changes.
  return cachedProcesses_ ? markedPaused(*cachedProcesses_) : processList();
}

// Must be paired with releaseInternalAllProcessesList, or every later read keeps returning this
// list.
void HVProcessManager::cacheInternalAllProcessesList() { cachedProcesses_ = processList(); }
void HVProcessManager::releaseInternalAllProcessesList() { cachedProcesses_.reset(); }

void HVProcessManager::startProcessManager() {
  HVSettings& settings = HVSettings::settings();
  // With an assessment session in force nothing starts, not even the clipboard wipe.
  if (settings.getIsAssementEnabled()) return;
  clearPasteBoardCall();
  processManagerStarted_ = true;
  // processManagerStarted_ is set before this return, so a later stop still checks the clipboard
  // when the timers already run.
  if (isRunning()) return;

  // E.g. a setting of 0.2 becomes 1 second and 5000 becomes 999.
  interval_ = static_cast<float>(std::clamp(settings.blacklistAndNonWhitelistIntervalCheck(), 1.0, 999.0));
  // Timer callbacks hold only a weak pointer; weak_from_this needs the manager owned by a
  // shared_ptr.
  std::weak_ptr<HVProcessManager> weak = weak_from_this();
  if (!hideButAllowTimer_)
    hideButAllowTimer_ = hv::RunLoop::main().scheduleTimer(interval_, true, [weak](hv::Timer&) {
      if (auto self = weak.lock()) self->hideApplicationsWithProcessID();
    });
  HVLOG_INFO("Starting process manager");
  // The killbot names are taken once, at the first start.
  if (!killbotSet_) {
    killbotSet_.emplace();
    hv::Value names = settings.killbotProcesses();
    if (const hv::Array* list = names.asArray())
      for (const hv::Value& v : *list)
        if (auto name = v.stringValue()) killbotSet_->insert(*name);
  }
  if (!killbotTimer_)
    killbotTimer_ = hv::RunLoop::main().scheduleTimer(0.5, true, [weak](hv::Timer&) {
      if (auto self = weak.lock()) self->killbotTimerFired();
    });

  // Both passes read the one list cached here, which is released right after.
  processManagerScanned_ = false;
  cacheInternalAllProcessesList();
  // Level 3 runs both passes, level 4 only the not-allowed pause, level 2 only the non-whitelisted
  // pause, and level 1 neither.
  if (currentSecurityLevel_ == 3 || currentSecurityLevel_ == 4) pauseNotAllowedProcesses();
  if (currentSecurityLevel_ == 2 || currentSecurityLevel_ == 3) pauseNonWhitelistedApps();
  releaseInternalAllProcessesList();

  if (!settings.processesToQuitOnLaunch().empty())
    startKillProcessTimer();
  else
    HVLOG_INFO("Did not start kill process timer because no processes need to be killed/monitored.");
}

void HVProcessManager::clearPasteBoardCall() {
  if (HVSettings::settings().delayAdvancedSecurityChecks() && !(delayedWipeGate_ && delayedWipeGate_())) return;
  hv::Clipboard& clipboard = hv::Clipboard::shared();
  clipboard.setText(hv::kClipboardTypePlainText, "");
  // The change count after the wipe is the baseline stopProcessManager compares against.
  initialPBChangeCount_ = clipboard.changeCount();
}

void HVProcessManager::startKillProcessTimer() {
  // A second start keeps the running timer.
  if (periodicProcessKillerTimer_) return;
  std::weak_ptr<HVProcessManager> weak = weak_from_this();
  periodicProcessKillerTimer_ = hv::RunLoop::main().scheduleTimer(interval_, true, [weak](hv::Timer&) {
    if (auto self = weak.lock()) self->periodicProcessKillerTimerFired();
  });
  HVLOG_INFO("DID START kill process timer with interval: {:f}..", interval_);
}

void HVProcessManager::stopKillProcessTimer() {
  if (periodicProcessKillerTimer_) periodicProcessKillerTimer_->invalidate();
  periodicProcessKillerTimer_.reset();
  HVLOG_INFO("DID STOP kill process timer..");
}

void HVProcessManager::resumePausedProcesses(bool spareKillbotNames) {
  // Only what this manager stopped, and only while it is still stopped: a process that
  // another program stopped stays as it is.
  std::set<NBProcess> paused;
  {
    std::lock_guard lock(pausedMutex_);
    // Copied under the lock so the signals below go out without holding it.
    paused = pausedProcesses_;
  }
  for (const NBProcess& process : processList()) {
    // E.g. a process that someone else resumed, or that this manager never paused, is left alone.
    if (process.processState != NBProcessStateStopped || !paused.contains(process)) continue;
    // On pause, processes with killbot names stay stopped; on stop, everything this manager paused
    // resumes.
    if (spareKillbotNames && killbotSet_ && killbotSet_->contains(process.name)) continue;
    if (hv::Status resumed = hv::Workspace::shared().signal(process.pid, SIGCONT); !resumed.ok()) {
      HVLOG_ERROR("Exception caught while unpausing process/app: {} - {}", process.name, resumed.error().description);
      // A failed SIGCONT is only logged; the process still leaves the paused set below.
      continue;
    }
    HVLOG_INFO("Unpausing process/app: {}", process.name);
  }
  std::lock_guard lock(pausedMutex_);
  couldntPauseProcesses_.clear();
  pausedProcesses_.clear();
}

void HVProcessManager::pauseProcessManager() {
  HVSettings& settings = HVSettings::settings();
  // With no session, the flag is set here so the wait below ends at once.
  if (!sessionActive_) disableSecurityCalled_ = true;
  if (sessionActive_) {
    sessionActive_ = false;
    assessmentSessionDidEnd();
  }
  settings.setIsAssementEnabled(false);
  // The session ends at once here; the wait is bounded all the same.
  hv::RunLoop::current().runUntil([this] { return disableSecurityCalled_; }, 30.0);
  stopKillProcessTimer();
  resumePausedProcesses(true);
}

void HVProcessManager::stopProcessManager() {
  if (processManagerStarted_) {
    processManagerStarted_ = false;
    hv::Clipboard& clipboard = hv::Clipboard::shared();
    // A change count above the one taken after the start wipe means the clipboard changed during
    // the run, so it is emptied.
    if (clipboard.changeCount() > initialPBChangeCount_) {
      clipboard.setText(hv::kClipboardTypePlainText, "");
      HVLOG_INFO("Looks like the user changed the pasteboard so we'll wipe it out");
    }
  }
  stopKillProcessTimer();
  resumePausedProcesses(false);
  // The killbot and hide timers end only here, not on pause.
  for (auto* timer : {&killbotTimer_, &hideButAllowTimer_}) {
    if (*timer) (*timer)->invalidate();
    timer->reset();
  }
}

void HVProcessManager::enableCGCaptureAllDisplays() {
  HVSettings& settings = HVSettings::settings();
  // Nothing is captured when capture is off or switching between whitelisted apps is allowed.
  if (!settings.enableCgCaptureDisplay() || settings.allowUsersToSwitchBetweenWhitelistApps()) return;
  hv::SystemLog::write(hv::WindowServer::shared().captureAllDisplays() ? "Display captured successfully."
                                                                       : "Display capture failed.");
}

void HVProcessManager::assessmentSessionWasInterrupted(const hv::Error& error) {
  HVLOG_INFO("Assessment session interrupted: {}", error.description);
  // Ignored without an active session, so the end is reported once.
  if (!sessionActive_) return;
  sessionActive_ = false;
  assessmentSessionDidEnd();
}

void HVProcessManager::enableSecurityWithAAC() {
  HVSettings& settings = HVSettings::settings();
  HVLOG_INFO("Starting Assessment");
  isAssessmentEnabled_ = settings.enableAutomaticAssessment();
  isTaskSwitchingEnabled_ = settings.allowUsersToSwitchBetweenWhitelistApps();
  const bool taskSwitchingDisabled = !isTaskSwitchingEnabled_;
  hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  // Without automatic assessment nothing starts, though the task-switching flag is still recorded.
  if (!isAssessmentEnabled_) return;
  // From major version 12 the session begins whatever the task-switching setting. From 10.15 up to
  // 11 it begins only with task switching off. Earlier versions start none.
  if (os.major >= 12) {
    settings.setIsAssementEnabled(true);
    sessionActive_ = true;
    HVLOG_INFO("{}", isTaskSwitchingEnabled_ ? "Assessment Configuration updated"
                                             : "Assessment Configuration updated and session begin");
  } else if (os.major >= 11 || (os.major == 10 && os.minor >= 15)) {
    HVLOG_INFO("Assessment Configuration In macos 10.15 above has session begin {}", taskSwitchingDisabled ? 1 : 0);
    if (!taskSwitchingDisabled) return;
    settings.setIsAssementEnabled(true);
    sessionActive_ = true;
    HVLOG_INFO("Starting Assessment session in macos 10.15 above");
  }
}

std::set<NBProcess> HVProcessManager::pausedProcesses() const {
  // Returns a copy taken under the lock, so callers never see the set while another thread changes
  // it.
  std::lock_guard lock(pausedMutex_);
  return pausedProcesses_;
}

std::set<NBProcess> HVProcessManager::couldntPauseProcesses() const {
  std::lock_guard lock(pausedMutex_);
  return couldntPauseProcesses_;
}

std::set<std::string> HVProcessManager::lowerCasePermittedNames() {
  std::set<std::string> names;
  // Lower-cased for comparison with other lower-cased names; names that differ only in case
  // collapse to one.
  for (const std::string& name : HVSettings::settings().permittedApplications()) names.insert(lowered(name));
  return names;
}
