// Stand-ins for the lockdown objects until their own subsystem builds them: each does the
// least the core relies on and records every call in HVCallRecorder as "Class.operation".
// They act on the simulated desktop only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockdown/DockManager.h"
#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSnapshotManager.h"
#include "lockdown/LidCloseDetection.h"

namespace hv {
class Window;
}

class HVStandInProcessManager : public HVProcessManager {
 public:
  void enableSecurityWithAAC() override;
  void startProcessManager() override;
  void stopProcessManager() override;
  void setDefaultSecurityLevel(int32_t level) override;
  // The running applications named in the settings' quit-at-launch list.
  std::vector<hv::Value> appsToQuitAtStartup() override;
  // Removes the application from the simulated desktop.
  void killApplication(const std::string& appName) override;
  void displayMonitor() override;
  void enableCGCaptureAllDisplays() override;
  bool isRunning() override;
  void processKillLOnExlitList() override;
  std::vector<NBProcess> activeBlacklistProcessesRunning() override;
  std::vector<NBProcess> nonPermittedAppsStillRunning() override;

  bool configureExitIfBlacklistNotPaused() const override { return exitIfBlacklistNotPaused_; }
  void setConfigureExitIfBlacklistNotPaused(bool value) override;
  bool configureExitIfApplicationNotPaused() const override { return exitIfApplicationNotPaused_; }
  void setConfigureExitIfApplicationNotPaused(bool value) override;
  bool processManagerHasScanned() const override { return running_; }
  std::optional<std::string> processNotBlockedURLString() const override { return processNotBlockedURL_; }
  void setProcessNotBlockedURLString(std::optional<std::string> url) override { processNotBlockedURL_ = std::move(url); }
  std::optional<std::string> appNotBlockedURLString() const override { return appNotBlockedURL_; }
  void setAppNotBlockedURLString(std::optional<std::string> url) override { appNotBlockedURL_ = std::move(url); }

  int32_t defaultSecurityLevel() const { return defaultSecurityLevel_; }

 private:
  bool running_ = false;
  bool exitIfBlacklistNotPaused_ = false;
  bool exitIfApplicationNotPaused_ = false;
  int32_t defaultSecurityLevel_ = 1;
  std::optional<std::string> processNotBlockedURL_;
  std::optional<std::string> appNotBlockedURL_;
};

class HVStandInLidCloseDetection : public LidCloseDetection {
 public:
  void setupLidNotifications() override;
  void teardownLidNotifications() override;
  // Ends the run with exit code 80 through the delegate's exit steps.
  void handleLidClosedWithSingleDisplay() override;
  bool isArmed() const { return armed_; }

 private:
  bool armed_ = false;
};

class HVStandInSnapshotManager : public HVSnapshotManager {
 public:
  void startWatching() override;
  void stopWatching() override;
};

class HVStandInDockManager : public DockManager {
 public:
  void SystemPanel() override;
};

// Covers its screen with a window on the simulated desktop.
class HVStandInBlackoutWindowController : public HVBlackoutWindowController {
 public:
  ~HVStandInBlackoutWindowController() override;
  void displayOnScreen(const HVScreen& screen) override;
  void hideBlackoutWindow() override;
  std::shared_ptr<hv::Window> window() const { return window_; }

 private:
  std::shared_ptr<hv::Window> window_;
};

// Quits the listed applications at once and reports success.
class HVStandInNonPermittedAppWindowController : public HVNonPermittedAppWindowController {
 public:
  explicit HVStandInNonPermittedAppWindowController(std::shared_ptr<HVProcessManager> processManager);
  void displayModalWindow() override;
  bool allNonPermittedApplicationsTerminated() override;

 private:
  std::shared_ptr<HVProcessManager> processManager_;
  bool terminated_ = false;
};
