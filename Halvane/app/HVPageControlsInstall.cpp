/*
 * Wraps the installed page controls in HVLockdownControls, which receives the previous controls
 * and two application hooks: refilling the dock panel's task switcher, and reapplying the lockdown
 * presentation on the current delegate. The services are then installed again with the wrapper in
 * place.
 */
#include "app/HVPageControlsInstall.h"

#include <memory>

#include "app/HVAppDelegate.h"
#include "browser/HVMainBrowserWindowController.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVDockPanel.h"
#include "services/HVPageServices.h"
#include "services/HVLockdownControls.h"

void HVInstallPageControls() {
  HVLockdownControls::Hooks hooks;
  hooks.refillTaskSwitcher = [] {
    // Does nothing when the shared dock manager is not an HVDockPanel.
    if (auto panel = std::dynamic_pointer_cast<HVDockPanel>(DockManager::sharedInstance())) panel->taskSwitcher();
  };
  hooks.reapplyLockdownPresentation = [] {
    std::shared_ptr<HVAppDelegate> delegate = HVAppDelegate::current();
    // With no current delegate, the whole reapply is skipped.
    if (!delegate) return;
    delegate->configurePresentationOptions();
    delegate->screenParametersDidChange();
    if (const auto& window = delegate->context().mainBrowserWindowController) window->reconfigureWKWebView();
    delegate->configureScreenSharingSettings();
    delegate->handleScreenShareSettings();
  };
  HVPageServices services = HVPageServices::installed();
  services.controls = std::make_shared<HVLockdownControls>(services.controls, std::move(hooks));
  HVPageServices::install(services);
}
