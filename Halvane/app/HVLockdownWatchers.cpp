/*
 * Installs the lockdown's concrete watchers behind static seams that lower layers call: a factory
 * for the lid-close detector, a page blanker, the dock panel as the shared dock manager, and a set
 * of page event sources. Each call in HVInstallLockdownWatchers replaces what those layers get
 * from the seam afterwards.
 */
#include "app/HVLockdownWatchers.h"

#include <memory>

#include "browser/HVMainBrowserWindowController.h"
#include "hv/window.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/HVErrorWatchers.h"
#include "lockdown/HVLidCloseDetection.h"
#include "lockdown/NetworkInfo.h"
#include "services/HVPageServices.h"

namespace {

// Forwards the page's error-watcher, network and battery registrations to the lockdown's shared
// singletons; the network result is wrapped in a value, while the battery result is passed through
// unchanged.
class LockdownEventSources : public HVPageEventSources {
 public:
  void startErrorWatchers() override { HVErrorWatchers::startAll(); }
  std::optional<hv::Value> startRegisterNetworkCallBack() override {
    return hv::Value(NetworkInfo::sharedInstance().startRegisterNetworkCallBack());
  }
  std::optional<hv::Value> registerBatteryNotifications() override {
    return DockManager::sharedInstance()->registerBatteryNotifications();
  }
};

// The first window, in order, whose controller is a WKWebView main window; the legacy
// engine's window is never taken.
bool blankMainWKWindow() {
  for (const std::shared_ptr<hv::Window>& window : hv::Window::windows()) {
    auto controller = std::dynamic_pointer_cast<HVMainBrowserWindowController>(window->windowController());
    // Windows with no main browser controller, or with another engine, are skipped. Only the first
    // match is blanked, so any later matching window keeps its page, and false means nothing was
    // blanked.
    if (!controller || controller->engine() != HVBrowserEngine::WKWebView) continue;
    controller->loadBlankPage();
    return true;
  }
  return false;
}

}  // namespace

void HVInstallLockdownWatchers() {
  LidCloseDetection::setFactory([] { return std::make_shared<HVLidCloseDetection>(); });
  LidCloseDetection::setMainPageBlanker(blankMainWKWindow);
  DockManager::setShared(std::make_shared<HVDockPanel>());
  HVPageEventSources::setShared(std::make_shared<LockdownEventSources>());
}
