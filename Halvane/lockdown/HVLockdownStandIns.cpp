#include "lockdown/HVLockdownStandIns.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/HVCallRecorder.h"
#include "core/HVSettings.h"
#include "core/HVExitPath.h"
#include "core/HVSystemServices.h"
#include "core/MLog.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/desktop_services.h"
#include "hv/strings.h"
#include "hv/window.h"

namespace {

void record(const char* call) { HVCallRecorder::shared().record(call); }

}  // namespace

// ---- process manager

void HVStandInProcessManager::enableSecurityWithAAC() {
  record("HVProcessManager.enableSecurityWithAAC");
  HVLOG_INFO("Starting Assessment");
}

void HVStandInProcessManager::startProcessManager() {
  record("HVProcessManager.startProcessManager");
  running_ = true;
}

void HVStandInProcessManager::stopProcessManager() {
  record("HVProcessManager.stopProcessManager");
  running_ = false;
}

void HVStandInProcessManager::setDefaultSecurityLevel(int32_t level) {
  record("HVProcessManager.setDefaultSecurityLevel");
  defaultSecurityLevel_ = std::clamp(level == 0 ? 1 : level, 1, 4);
}

std::vector<hv::Value> HVStandInProcessManager::appsToQuitAtStartup() {
  record("HVProcessManager.appsToQuitAtStartup");
  std::vector<std::string> wanted;
  for (const std::string& name : HVSettings::settings().processesToQuitOnLaunch()) wanted.push_back(hv::lowered(name));
  std::vector<hv::Value> apps;
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications()) {
    if (std::find(wanted.begin(), wanted.end(), hv::lowered(app.name)) == wanted.end()) continue;
    hv::Dictionary record;
    record.set("appName", hv::Value(app.name));
    apps.emplace_back(std::move(record));
  }
  return apps;
}

void HVStandInProcessManager::killApplication(const std::string& appName) {
  record("HVProcessManager.killApplication");
  hv::Workspace& workspace = hv::Workspace::shared();
  int self = workspace.selfApplication().pid;
  for (const hv::RunningApplication& app : workspace.runningApplications())
    if (app.name == appName && app.pid != self) workspace.terminateApplication(app.pid);
}

void HVStandInProcessManager::displayMonitor() { record("HVProcessManager.displayMonitor"); }
void HVStandInProcessManager::enableCGCaptureAllDisplays() { record("HVProcessManager.enableCGCaptureAllDisplays"); }

bool HVStandInProcessManager::isRunning() { return running_; }

void HVStandInProcessManager::processKillLOnExlitList() { record("HVProcessManager.processKillLOnExlitList"); }

std::vector<NBProcess> HVStandInProcessManager::activeBlacklistProcessesRunning() { return {}; }
std::vector<NBProcess> HVStandInProcessManager::nonPermittedAppsStillRunning() { return {}; }

void HVStandInProcessManager::setConfigureExitIfBlacklistNotPaused(bool value) {
  record("HVProcessManager.setConfigureExitIfBlacklistNotPaused");
  exitIfBlacklistNotPaused_ = value;
}

void HVStandInProcessManager::setConfigureExitIfApplicationNotPaused(bool value) {
  record("HVProcessManager.setConfigureExitIfApplicationNotPaused");
  exitIfApplicationNotPaused_ = value;
}

// ---- lid watcher

void HVStandInLidCloseDetection::setupLidNotifications() {
  record("LidCloseDetection.setupLidNotifications");
  armed_ = true;
}

void HVStandInLidCloseDetection::teardownLidNotifications() {
  record("LidCloseDetection.teardownLidNotifications");
  armed_ = false;
}

void HVStandInLidCloseDetection::handleLidClosedWithSingleDisplay() {
  record("LidCloseDetection.handleLidClosedWithSingleDisplay");
  if (std::shared_ptr<HVExitPath> exit = HVExitPath::current()) exit->exitWithCode(80);
}

// ---- snapshot manager and floating panel

void HVStandInSnapshotManager::startWatching() { record("HVSnapshotManager.startWatching"); }
void HVStandInSnapshotManager::stopWatching() { record("HVSnapshotManager.stopWatching"); }
void HVStandInDockManager::SystemPanel() { record("DockManager.SystemPanel"); }

// ---- blackout windows

HVStandInBlackoutWindowController::~HVStandInBlackoutWindowController() {
  if (window_) window_->close();
}

void HVStandInBlackoutWindowController::displayOnScreen(const HVScreen& screen) {
  record("HVBlackoutWindowController.displayOnScreen");
  if (!window_) window_ = hv::Window::create("Blackout", screen.frame);
  window_->setFrame(screen.frame);
  window_->makeKeyAndOrderFront();
}

void HVStandInBlackoutWindowController::hideBlackoutWindow() {
  record("HVBlackoutWindowController.hideBlackoutWindow");
  if (window_) window_->orderOut();
}

// ---- non-permitted applications

HVStandInNonPermittedAppWindowController::HVStandInNonPermittedAppWindowController(
    std::shared_ptr<HVProcessManager> processManager)
    : processManager_(std::move(processManager)) {}

void HVStandInNonPermittedAppWindowController::displayModalWindow() {
  record("HVNonPermittedAppWindowController.displayModalWindow");
  if (!processManager_) return;
  for (const hv::Value& app : processManager_->appsToQuitAtStartup())
    if (const hv::Dictionary* dict = app.asDictionary())
      if (auto name = dict->get("appName").stringValue()) processManager_->killApplication(*name);
  terminated_ = processManager_->appsToQuitAtStartup().empty();
}

bool HVStandInNonPermittedAppWindowController::allNonPermittedApplicationsTerminated() { return terminated_; }
