// Partial real services of the application family under test, with the rest of the family
// answered by the recording stand-in (the program wires only the whole HVApplicationChannels).
#pragma once

#include "services/HVExternalApplication.h"
#include "services/HVProcessWatchServices.h"
#include "support/page_service_stand_ins.h"

// The channel half of the family (HVApplicationChannels' own) from the stand-in, over `Base`.
template <typename Base>
class HVChannelsFromStandIn : public Base {
 public:
  using Base::Base;
  void killApplication() override { return standIn_.killApplication(); }
  bool restoreApplicationPreferences() override { return standIn_.restoreApplicationPreferences(); }
  void minimizeHalvane() override { return standIn_.minimizeHalvane(); }
  void maximizeHalvane() override { return standIn_.maximizeHalvane(); }
  bool isApplicationConnected() override { return standIn_.isApplicationConnected(); }
  void stopWebSocketServer() override { return standIn_.stopWebSocketServer(); }
  // The bool parameter named `override` is legal because that word is only a contextual keyword;
  // it is passed on unchanged.
  bool copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) override {
    return standIn_.copyAcrobatDocumentsFrom(from, to, override);
  }
  std::optional<std::string> venlaInit() override { return standIn_.venlaInit(); }
  void setupApplicationWindow(const std::string& details) override { return standIn_.setupApplicationWindow(details); }
  void sendToAcrobat(const std::string& message) override { return standIn_.sendToAcrobat(message); }
  void pathwayNavigation(const std::string& url) override { return standIn_.pathwayNavigation(url); }
  bool checkAccessibilityPermission() override { return standIn_.checkAccessibilityPermission(); }
  void openSystemSettings(const std::string& pane) override { return standIn_.openSystemSettings(pane); }
  hv::Value getLastAcrobatHeartBeat() override { return standIn_.getLastAcrobatHeartBeat(); }
  void restartApplication() override { return standIn_.restartApplication(); }
  void handleAcrobatNavigation() override { return standIn_.handleAcrobatNavigation(); }
  bool checkIfSupportedApplicationInstalled() override { return standIn_.checkIfSupportedApplicationInstalled(); }
  void startAcrobatListener(int32_t port) override { return standIn_.startAcrobatListener(port); }
  void stopAcrobatListener() override { return standIn_.stopAcrobatListener(); }

 protected:
  HVStandInPageApplications standIn_;
};

// The launch half (HVExternalApplication) under test.
using HVLaunchUnderTest = HVChannelsFromStandIn<HVExternalApplication>;

// The process watch and automation scripts (HVProcessWatchServices) under test.
class HVProcessWatchUnderTest : public HVChannelsFromStandIn<HVProcessWatchServices> {
 public:
  void launchApplication(const std::string& details) override { return standIn_.launchApplication(details); }
  void readinessLaunch(const std::string& details, const std::string& appName) override {
    return standIn_.readinessLaunch(details, appName);
  }
  void monitorApplication(const std::string& appName) override { return standIn_.monitorApplication(appName); }
  void activateApplication(const std::string& appName) override { return standIn_.activateApplication(appName); }
  int32_t environmentCheck(const std::string& details, const std::string& appName) override {
    return standIn_.environmentCheck(details, appName);
  }
  LaunchState launchState() override { return standIn_.launchState(); }
  bool checkForRunningApplication(const std::string& name) override {
    return standIn_.checkForRunningApplication(name);
  }
  bool launchScript(const std::string& path, std::string& errorCode, bool isReadiness) override {
    return standIn_.launchScript(path, errorCode, isReadiness);
  }
  void restoreAcrobatOpenDefaultFolderScript() override { return standIn_.restoreAcrobatOpenDefaultFolderScript(); }
};
