// The process manager: one per run, created by the start-up and handed to the main window
// and the page object. By security level it pauses, hides or quits the applications that
// may not run during the test, runs the killbot, watches the windows above the browser and
// the displays, and reports its findings as notifications on the default centre with
// itself as object. Timers and notifications run on the main run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"
#include "lockdown/NBProcessInfo.h"

namespace hv {
class Timer;
struct WindowInfo;
}  // namespace hv

inline constexpr const char* HVProcessManagerBlacklistProcessRunningNotification =
    "HVProcessManagerBlacklistProcessRunningNotification";
inline constexpr const char* HVProcessManagerNonWhitelistApplicationRunningNotification =
    "HVProcessManagerNonWhitelistApplicationRunningNotification";
// User info {"ProcessName": name}.
inline constexpr const char* HVProcessManagerApplicationPausedNotification =
    "HVProcessManagerApplicationPausedNotification";
// User info {"displayEvent": "Multiple" | "Duplicate"}.
inline constexpr const char* HVProcessManagerDisplayConfigNotification = "HVProcessManagerDisplayConfigNotification";
inline constexpr const char* HVProcessManagerScreenCaptureApplicationRunningNotification =
    "HVProcessManagerScreenCaptureApplicationRunningNotification";

class HVProcessManager : public std::enable_shared_from_this<HVProcessManager> {
 public:
  using Factory = std::function<std::shared_ptr<HVProcessManager>()>;
  using Completion = std::function<void(bool)>;

  HVProcessManager();
  virtual ~HVProcessManager();
  HVProcessManager(const HVProcessManager&) = delete;
  HVProcessManager& operator=(const HVProcessManager&) = delete;

  // A new process manager from the installed factory (no watching yet).
  static std::shared_ptr<HVProcessManager> create();
  // nullptr restores the standard factory.
  static void setFactory(Factory factory);

  // ---- set-up, levels and life cycle ----------------------------------------------------
  // 0 becomes 1, 1-3 stay, anything else becomes 4; sets the default and current level.
  virtual void setDefaultSecurityLevel(int32_t level);
  // 1-4 are kept; anything else falls back to the default level.
  void setCurrentSecurityLevel(int32_t level);
  int32_t currentSecurityLevel() const { return currentSecurityLevel_; }
  int32_t defaultSecurityLevel() const { return defaultSecurityLevel_; }
  // The kill timer runs, or the assessment session is in force.
  virtual bool isRunning();
  virtual bool processManagerHasScanned() const { return processManagerScanned_; }

  virtual void startProcessManager();
  void unpauseProcessManager() { startProcessManager(); }
  // The page disabled security: the kill timer stops and what this manager paused resumes.
  void pauseProcessManager();
  // At termination: timers stop and what this manager paused resumes.
  virtual void stopProcessManager();
  virtual void enableCGCaptureAllDisplays();
  virtual void enableSecurityWithAAC();
  // The assessment session ended.
  void assessmentSessionDidEnd() { disableSecurityCalled_ = true; }
  // The system interrupted the assessment session: it is ended (which reports its end).
  void assessmentSessionWasInterrupted(const hv::Error& error);
  // Empties the clipboard and remembers its change count; with "DelayedOptions" on only
  // once the gate below allows it.
  void clearPasteBoardCall();
  // Whether the page has reached the point where the delayed wipe may happen (result id
  // or session properties set); without a gate the delayed mode never wipes at start.
  void setDelayedClipboardWipeGate(std::function<bool()> gate) { delayedWipeGate_ = std::move(gate); }

  virtual std::optional<std::string> appNotBlockedURLString() const;
  virtual void setAppNotBlockedURLString(std::optional<std::string> url);
  virtual std::optional<std::string> processNotBlockedURLString() const;
  virtual void setProcessNotBlockedURLString(std::optional<std::string> url);
  virtual bool configureExitIfBlacklistNotPaused() const { return configureExitIfBlacklistNotPaused_; }
  virtual void setConfigureExitIfBlacklistNotPaused(bool value) { configureExitIfBlacklistNotPaused_ = value; }
  virtual bool configureExitIfApplicationNotPaused() const { return configureExitIfApplicationNotPaused_; }
  virtual void setConfigureExitIfApplicationNotPaused(bool value) { configureExitIfApplicationNotPaused_ = value; }
  // Replaces the settings' blacklist (ProcessesToQuitOnLaunch).
  void setProcessesForBlacklistEnforcement(const std::vector<std::string>& names);

  // ---- quitting and killing ---------------------------------------------------------------
  // Running applications that are not permitted (all of them when nothing is permitted).
  virtual std::vector<NBProcess> nonPermittedAppsStillRunning();
  // Nothing when QuitAllAppsOnLaunch is off; Finder only when QuitFinderOnLaunch is on.
  virtual std::optional<std::vector<NBProcess>> appsToQuitAtStartup();
  void quitNonPermittedAppsStillRunning(const std::vector<NBProcess>& apps);
  // Entries are application names (through the settings' name table) or decimal pids.
  void quitNonPermittedAppNamesStillRunning(const std::vector<std::string>& entries);
  void killRunningApp(const std::string& appName);
  virtual void killApplication(const std::string& appName);
  virtual void processKillLOnExlitList();
  bool checkForRunningApplication(const std::string& name);
  // Patterns with a star at one or both ends and a core of 3 characters or more; `name`
  // is lower-case.
  static bool matchesProcessName(const std::string& name, const std::set<std::string>& patterns);
  static std::vector<NBProcess> allApplicationsFromProcesses(const std::vector<NBProcess>& processes);
  // Counts the applications still visible above the browser, reports one on its fourth
  // sighting and asks them to quit.
  bool killNonWhitelistedApps(const std::vector<NBProcess>& apps);
  // Killbot tick (every half second while running): a pass on a background queue.
  void killbotTimerFired();
  // One killbot pass: every process whose application name matches a KilledProcesses
  // pattern is terminated. Passes never overlap.
  void killNotAllowedProcesses();
  void killProcessesMatching(const std::vector<std::string>& patterns);

  // ---- periodic enforcement ------------------------------------------------------------------
  void periodicProcessKillerTimerFired();
  void performSecurityChecks(bool nonPermittedAppsHidden);
  void checkIfBlacklistProcessRunning();
  void checkIfNonWhitelistAppRunning();
  std::vector<NBProcess> blacklistProcessesRunning();
  virtual std::vector<NBProcess> activeBlacklistProcessesRunning();
  bool isBlacklistProcessRunning() { return !blacklistProcessesRunning().empty(); }
  bool isActiveBlacklistProcessRunning() { return !activeBlacklistProcessesRunning().empty(); }
  static bool isProcessActive(const NBProcess& process);
  void pauseNotAllowedProcesses();
  void pauseProcessesWithNames(const std::set<std::string>& names);
  void pauseNonWhitelistedApps();
  virtual void displayMonitor();

  // ---- windows above the browser and hiding -----------------------------------------------
  void hideApplicationsWithProcessID();
  void hideNonPermittedRunningApps(const std::vector<NBProcess>& apps, Completion completion);
  void bringHalvaneToFront(const std::vector<NBProcess>& apps, Completion completion);
  std::vector<NBProcess> checkNonPermittedAppsVisibility(const std::vector<NBProcess>& apps);
  std::vector<NBProcess> checkHideButAllowAppsVisibility();
  // The browser's main window among the on-screen windows (0 when none); its windows are
  // appended to `hvWindows`.
  static uint32_t findHalvaneWindowID(const std::vector<hv::WindowInfo>& windows,
                                      std::vector<hv::WindowInfo>& hvWindows);
  std::vector<NBProcess> checkWindowsAboveHalvane(uint32_t windowNumber,
                                                  const std::map<int32_t, NBProcess>& processMap);
  void hideProcessesByNames(const std::vector<std::string>& names, Completion completion);
  void handleAccessibilityProcesses();
  bool handlingAccessibilityProcesses() const { return handlingAccessibilityProcesses_; }

  // ---- state for tests and callers -------------------------------------------------------------
  std::set<NBProcess> pausedProcesses() const;
  std::set<NBProcess> couldntPauseProcesses() const;
  float interval() const { return interval_; }
  bool hasHideTimer() const { return hideButAllowTimer_ != nullptr; }
  bool hasKillbotTimer() const { return killbotTimer_ != nullptr; }
  bool assessmentSessionActive() const { return sessionActive_; }

 private:
  std::vector<NBProcess> processList();
  // Within a tick, the list read at its start (what this manager has stopped since counts as
  // stopped); else a fresh one.
  std::vector<NBProcess> currentProcessList();
  std::vector<NBProcess> markedPaused(std::vector<NBProcess> list);
  void cacheInternalAllProcessesList();
  void releaseInternalAllProcessesList();
  void startKillProcessTimer();
  void stopKillProcessTimer();
  void resumePausedProcesses(bool spareKillbotNames);
  void post(const char* name, hv::Value userInfo = hv::Value());
  std::set<std::string> lowerCasePermittedNames();
  // Quits the running applications with that application name; false when none quit.
  bool quitApplicationsNamed(const std::string& name);

  std::shared_ptr<hv::Timer> periodicProcessKillerTimer_;
  std::shared_ptr<hv::Timer> killbotTimer_;
  std::shared_ptr<hv::Timer> hideButAllowTimer_;
  std::optional<std::vector<NBProcess>> cachedProcesses_;
  bool disableSecurityCalled_ = false;
  std::map<std::string, int> appNameCountDictionary_;
  std::set<std::string> reportedApps_;
  mutable std::mutex pausedMutex_;
  std::set<NBProcess> pausedProcesses_;
  std::set<NBProcess> couldntPauseProcesses_;
  std::optional<std::string> appNotBlockedURLString_;
  std::optional<std::string> processNotBlockedURLString_;
  bool configureExitIfBlacklistNotPaused_ = false;
  bool configureExitIfApplicationNotPaused_ = false;
  int32_t defaultSecurityLevel_ = 0;
  int32_t currentSecurityLevel_ = 0;
  bool processManagerScanned_ = false;
  bool processManagerStarted_ = false;
  int64_t initialPBChangeCount_ = 0;
  std::function<bool()> delayedWipeGate_;
  bool isAssessmentEnabled_ = false;
  bool isTaskSwitchingEnabled_ = false;
  bool sessionActive_ = false;
  float interval_ = 5;
  std::atomic<bool> handlingAccessibilityProcesses_{false};
  std::atomic<bool> killbotPassRunning_{false};
  std::optional<std::set<std::string>> killbotSet_;
};
