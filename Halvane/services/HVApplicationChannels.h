// The external application family with its channels: the launch of the base class plus
// the WebSocket command channel it may require, the HTTP listener the page starts, the
// responsiveness watch with its restart, the side-by-side layout and the document steps.
#pragma once

#include <memory>
#include <string>

#include "services/HVExternalApplication.h"

class HVApplicationChannels : public HVExternalApplication {
 public:
  static constexpr double kTerminationWaitLimitSeconds = 60;

  explicit HVApplicationChannels(HVPageSession& session, EndTest endTest = {});
  ~HVApplicationChannels() override;

  void launchApplication(const std::string& name) override;
  void killApplication() override;
  bool restoreApplicationPreferences() override;
  void minimizeHalvane() override;
  void maximizeHalvane() override;
  bool isApplicationConnected() override;
  void stopWebSocketServer() override;
  bool copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) override;
  std::optional<std::string> venlaInit() override;
  void setupApplicationWindow(const std::string& width) override;
  void sendToAcrobat(const std::string& message) override;
  void pathwayNavigation(const std::string& url) override;
  bool checkAccessibilityPermission() override;
  void openSystemSettings(const std::string& pane) override;
  hv::Value getLastAcrobatHeartBeat() override;
  void restartApplication() override;
  void handleAcrobatNavigation() override;
  bool checkIfSupportedApplicationInstalled() override;
  void startAcrobatListener(int32_t port) override;
  void stopAcrobatListener() override;

  // The Restart button's restart: channel stopped, application quit, page reloaded.
  void restartAdobeApplication();

 protected:
  void willLaunch() override;
  void didLaunch(const hv::RunningApplication& app) override;
  bool handOverAtTermination() override;

 private:
  void quitApplicationNamed(const std::string& name);
  // Spins the loop until the launched application has ended, for a bounded time.
  bool waitForTermination(int pid);
  // Quits the configured process and waits for the launched application's end; false
  // when it outlasted the wait.
  bool quitLaunchedApplication();
};
