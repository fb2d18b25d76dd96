#include "support/lockdown_doubles.h"

#include <algorithm>
#include <cctype>

#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "support/call_recorder.h"

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

void HVStandInProcessManager::enableSecurityWithAAC() { recordCall("HVProcessManager.enableSecurityWithAAC"); }

void HVStandInProcessManager::startProcessManager() {
  recordCall("HVProcessManager.startProcessManager");
  running_ = true;
}

void HVStandInProcessManager::stopProcessManager() {
  recordCall("HVProcessManager.stopProcessManager");
  running_ = false;
}

void HVStandInProcessManager::setDefaultSecurityLevel(int32_t level) {
  recordCall("HVProcessManager.setDefaultSecurityLevel");
  // After recording, the level is still passed on to the base class's own setDefaultSecurityLevel.
  HVProcessManager::setDefaultSecurityLevel(level);
}

std::optional<std::vector<NBProcess>> HVStandInProcessManager::appsToQuitAtStartup() {
  recordCall("HVProcessManager.appsToQuitAtStartup");
  std::vector<std::string> wanted;
  // Both sides are lowered, so names compare case-insensitively: a setting "Editor" matches a
  // running app "editor".
  for (const std::string& name : HVSettings::settings().processesToQuitOnLaunch()) wanted.push_back(lowered(name));
  std::vector<NBProcess> apps;
  for (const hv::SimApplication& app : hv::SimDesktop::shared().runningApplications()) {
    if (std::find(wanted.begin(), wanted.end(), lowered(app.name)) == wanted.end()) continue;
    apps.push_back(NBProcess{app.name, app.name, app.pid, false});
  }
  // Always returns a value, an empty vector when nothing matches, never nullopt.
  return apps;
}

void HVStandInProcessManager::killApplication(const std::string& appName) {
  recordCall("HVProcessManager.killApplication");
  auto& desktop = hv::SimDesktop::shared();
  int self = desktop.selfApplication().pid;
  // The program's own simulated app is skipped, even when it carries the requested name.
  for (const hv::SimApplication& app : desktop.runningApplications())
    if (app.name == appName && app.pid != self) desktop.removeRunningApplication(app.pid);
}

void HVStandInProcessManager::displayMonitor() { recordCall("HVProcessManager.displayMonitor"); }
void HVStandInProcessManager::enableCGCaptureAllDisplays() {
  recordCall("HVProcessManager.enableCGCaptureAllDisplays");
}
void HVStandInProcessManager::processKillLOnExlitList() { recordCall("HVProcessManager.processKillLOnExlitList"); }

void HVStandInProcessManager::setConfigureExitIfBlacklistNotPaused(bool value) {
  recordCall("HVProcessManager.setConfigureExitIfBlacklistNotPaused");
  // As with the security level, the recorded call still reaches the base class's setter.
  HVProcessManager::setConfigureExitIfBlacklistNotPaused(value);
}

void HVStandInProcessManager::setConfigureExitIfApplicationNotPaused(bool value) {
  recordCall("HVProcessManager.setConfigureExitIfApplicationNotPaused");
  HVProcessManager::setConfigureExitIfApplicationNotPaused(value);
}

void HVStandInSnapshotManager::startWatching() { recordCall("HVSnapshotManager.startWatching"); }
void HVStandInSnapshotManager::stopWatching() { recordCall("HVSnapshotManager.stopWatching"); }

HVStandInBlackoutWindowController::~HVStandInBlackoutWindowController() {
  if (window_) window_->close();
}

void HVStandInBlackoutWindowController::displayOnScreen(const HVScreen& screen) {
  recordCall("HVBlackoutWindowController.displayOnScreen");
  // The window is created on the first display and reused after that; later calls only move it to
  // the new screen's frame and bring it to the front.
  if (!window_) window_ = hv::Window::create("Blackout", screen.frame);
  window_->setFrame(screen.frame);
  window_->makeKeyAndOrderFront();
}

void HVStandInBlackoutWindowController::hideBlackoutWindow() {
  recordCall("HVBlackoutWindowController.hideBlackoutWindow");
  // Hiding before any display only records the call.
  if (window_) window_->orderOut();
}

HVStandInNonPermittedAppWindowController::HVStandInNonPermittedAppWindowController(
    std::shared_ptr<HVProcessManager> processManager)
    : processManager_(std::move(processManager)) {}

void HVStandInNonPermittedAppWindowController::displayModalWindow() {
  recordCall("HVNonPermittedAppWindowController.displayModalWindow");
  // Without a process manager only the call is recorded and terminated_ is left as it was.
  if (!processManager_) return;
  for (const NBProcess& app : processManager_->appsToQuitAtStartup().value_or(std::vector<NBProcess>{}))
    processManager_->killApplication(app.appName);
  // Asks again after the kills: terminated_ is true only if no matching app is left running.
  terminated_ = processManager_->appsToQuitAtStartup().value_or(std::vector<NBProcess>{}).empty();
}

void installLockdownDoubles() {
  HVProcessManager::setFactory([] { return std::make_shared<HVStandInProcessManager>(); });
  HVSnapshotManager::setFactory([] { return std::make_shared<HVStandInSnapshotManager>(); });
  HVBlackoutWindowController::setFactory([] { return std::make_shared<HVStandInBlackoutWindowController>(); });
  HVNonPermittedAppWindowController::setFactory([](std::shared_ptr<HVProcessManager> manager) {
    return std::make_shared<HVStandInNonPermittedAppWindowController>(std::move(manager));
  });
}
