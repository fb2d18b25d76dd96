// The process manager: one per run, created by the start-up and handed to the main window.
// It watches processes, windows and displays and reports its findings as notifications on
// the default centre with itself as object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"
#include "lockdown/NBProcessInfo.h"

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

class HVProcessManager {
 public:
  using Factory = std::function<std::shared_ptr<HVProcessManager>()>;
  virtual ~HVProcessManager() = default;

  // A new process manager from the installed factory (no watching yet).
  static std::shared_ptr<HVProcessManager> create();
  // nullptr restores the standard factory.
  static void setFactory(Factory factory);

  virtual void enableSecurityWithAAC() = 0;
  virtual void startProcessManager() = 0;
  virtual void stopProcessManager() = 0;
  virtual void setDefaultSecurityLevel(int32_t level) = 0;
  // Records of the running applications to quit at launch, each a dictionary with "appName".
  virtual std::vector<hv::Value> appsToQuitAtStartup() = 0;
  virtual void killApplication(const std::string& appName) = 0;
  virtual void displayMonitor() = 0;
  virtual void enableCGCaptureAllDisplays() = 0;
  virtual bool isRunning() = 0;
  virtual void processKillLOnExlitList() = 0;
  virtual std::vector<NBProcess> activeBlacklistProcessesRunning() = 0;
  virtual std::vector<NBProcess> nonPermittedAppsStillRunning() = 0;

  virtual bool configureExitIfBlacklistNotPaused() const = 0;
  virtual void setConfigureExitIfBlacklistNotPaused(bool value) = 0;
  virtual bool configureExitIfApplicationNotPaused() const = 0;
  virtual void setConfigureExitIfApplicationNotPaused(bool value) = 0;
  virtual bool processManagerHasScanned() const = 0;
  virtual std::optional<std::string> processNotBlockedURLString() const = 0;
  virtual void setProcessNotBlockedURLString(std::optional<std::string> url) = 0;
  virtual std::optional<std::string> appNotBlockedURLString() const = 0;
  virtual void setAppNotBlockedURLString(std::optional<std::string> url) = 0;
};
