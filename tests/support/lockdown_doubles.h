// Recording doubles of the lockdown objects for the core's tests: each does the least the
// core relies on, acts on the simulated desktop only, and records every call in
// HVCallRecorder as "Class.operation".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSnapshotManager.h"

class HVStandInProcessManager : public HVProcessManager {
 public:
  void enableSecurityWithAAC() override;
  void startProcessManager() override;
  void stopProcessManager() override;
  void setDefaultSecurityLevel(int32_t level) override;
  // The running applications named in the settings' quit-at-launch list.
  std::optional<std::vector<NBProcess>> appsToQuitAtStartup() override;
  // Removes the application from the simulated desktop.
  void killApplication(const std::string& appName) override;
  void displayMonitor() override;
  void enableCGCaptureAllDisplays() override;
  bool isRunning() override { return running_; }
  void processKillLOnExlitList() override;
  std::vector<NBProcess> activeBlacklistProcessesRunning() override { return {}; }
  std::vector<NBProcess> nonPermittedAppsStillRunning() override { return {}; }
  void setConfigureExitIfBlacklistNotPaused(bool value) override;
  void setConfigureExitIfApplicationNotPaused(bool value) override;
  bool processManagerHasScanned() const override { return running_; }

 private:
  bool running_ = false;
};

class HVStandInSnapshotManager : public HVSnapshotManager {
 public:
  void startWatching() override;
  void stopWatching() override;
};

// One window for whatever screen it was last shown on.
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
  bool allNonPermittedApplicationsTerminated() override { return terminated_; }

 private:
  std::shared_ptr<HVProcessManager> processManager_;
  bool terminated_ = false;
};

// Makes the factories of the four objects above answer the doubles.
void installLockdownDoubles();
