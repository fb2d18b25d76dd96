// Bringing a named application to the front, holding it there, and launching it
// maximised, through AppleScript texts shipped as bundle resources and run by the
// desktop's script tool with the name escaped into them. The scripts run off the main loop
// (core/HVChildProcesses.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hv/run_loop.h"

class HVApplicationControl {
 public:
  static constexpr double kMonitorInterval = 0.25;

  ~HVApplicationControl();

  // Permits the application, then runs "ActivateApp" for it; failures are shown in an alert.
  void activateApplication(const std::string& name);
  // Permits the application and keeps it in front; the first call starts the timer.
  void monitorApplication(const std::string& name);
  void launchAndMaximizeApplication(const std::string& name);
  // One tick of the monitor timer: starts the script that keeps the application in front
  // unless the last tick's still runs, and returns before its end.
  void monitorApplicationTimerFired();
  // Quits Finder and hides its windows (before the accessibility settings open).
  static void hideFinder();

  std::optional<std::string> appToMonitor() const;
  bool monitoring() const { return monitorApplicationTimer_ && monitorApplicationTimer_->isValid(); }
  void stopMonitoring();

  // The resource's text with every placeholder replaced (values escaped for a script string).
  static std::optional<std::string> preparedScript(const std::string& resource,
                                                   const std::vector<std::pair<std::string, std::string>>& values);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> appToMonitor_;
  std::optional<std::string> monitorAppScript_;
  std::shared_ptr<hv::Timer> monitorApplicationTimer_;
  // Shared with the script's end, which may come after this object went.
  std::shared_ptr<std::atomic<bool>> monitorScriptRunning_ = std::make_shared<std::atomic<bool>>(false);
};
