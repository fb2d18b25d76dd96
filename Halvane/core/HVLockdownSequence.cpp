// Stand-in until the lockdown and full-screen sequence is built: it grants the media
// permissions, starts the system lockdown and the process manager, and shows the browser
// window full-screen on the main screen, recording each step.
#include "core/HVLockdownSequence.h"

#include "browser/HVMainBrowserWindowController.h"
#include "core/HVAppDelegate.h"
#include "core/HVCallRecorder.h"
#include "core/HVOfflineStoreAccess.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "hv/application.h"
#include "hv/url.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSystemLockdown.h"

// Holds only a reference to the delegate, so the delegate must outlive the sequence; every step
// reads or writes the delegate's context.
HVLockdownSequence::HVLockdownSequence(HVAppDelegate& delegate) : delegate_(delegate) {}

void HVLockdownSequence::handleMediaPermissions() {
  // Each step first appends its own name to calls_, then records its qualified name with the
  // shared call recorder.
  calls_.push_back("handleMediaPermissions");
  HVCallRecorder::shared().record("HVLockdownSequence.handleMediaPermissions");
  // Both accesses are marked granted at once, with no prompt and no wait.
  delegate_.context().micAccessGranted = true;
  delegate_.context().cameraAccessGranted = true;
}

void HVLockdownSequence::runLockdownSequence() {
  calls_.push_back("runLockdownSequence");
  HVCallRecorder::shared().record("HVLockdownSequence.runLockdownSequence");
  HVAppDelegateContext& ctx = delegate_.context();
  HVSettings& settings = HVSettings::settings();
  // The network state picks the path: online sets up the lockdown and process manager before the
  // window, while offline skips both and goes straight to the window with the offline page text.
  const bool online = HVOfflineStoreAccess::shared().isNetworkActive();
  if (online) {
    // While the local-server address window is showing, an online run returns here, before the
    // window and before the application is activated.
    if (ctx.isShowingLocalServerAddressWindow) return;
    ctx.shouldDisplayBrowserNow = true;
    // Under automatic assessment no system lockdown is started; otherwise a newly created lockdown
    // replaces any already held in the context.
    if (!settings.enableAutomaticAssessment()) {
      ctx.systemLockdown = HVSystemLockdown::create();
      ctx.systemLockdown->startLockdown();
    }
    // The process manager starts only when security is not script-activated and a manager already
    // exists in the context.
    if (!settings.scriptActivatedSecurity() && ctx.processManager) ctx.processManager->startProcessManager();
  }
  if (ctx.shouldDisplayBrowserNow || !online) {
    std::vector<HVScreen> screens = HVSystemServices::shared().screens();
    // With no screen reported, no window is made or reconfigured, but the application is still
    // activated below.
    if (!screens.empty()) {
      // The custom default URL is replaced only when the setting holds one; otherwise the context
      // keeps its earlier value.
      if (auto url = settings.getcustomDefaultURL()) ctx.customDefaultURL = hv::Url::parse(*url);
      // Once the internet is back and a controller exists, the existing window is reused: it is
      // reconfigured, given the URL and process manager, then loads the default URL.
      if (HVStartupState::shared().internetRestored() && ctx.mainBrowserWindowController) {
        ctx.mainBrowserWindowController->reconfigureWKWebView();
        ctx.mainBrowserWindowController->setCustomDefaultURL(ctx.customDefaultURL);
        ctx.mainBrowserWindowController->setProcessManager(ctx.processManager);
        ctx.mainBrowserWindowController->loadDefaultURL();
      } else {
        auto controller =
            HVMainBrowserWindowController::create(HVMainBrowserWindowController::engineForID(settings.halvaneEngineID()));
        ctx.mainBrowserWindowController = controller;
        controller->setCustomDefaultURL(ctx.customDefaultURL);
        // The window always goes on the first screen listed; the offline page text is passed only
        // when offline.
        controller->showFullscreenWindowOnScreen(screens.front(),
                                                 online ? std::nullopt : HVStartupState::shared().offlinePageText);
        if (online) controller->setProcessManager(ctx.processManager);
      }
    }
  }
  if (hv::Application* app = hv::Application::shared()) app->activateIgnoringOtherApps(true);
}

void HVLockdownSequence::showPanel() {
  calls_.push_back("showPanel");
  HVCallRecorder::shared().record("HVLockdownSequence.showPanel");
  if (HVSettings::settings().showSystemPanel()) {
    delegate_.context().dockManager = DockManager::sharedInstance();
    // The shared dock manager is stored in the context before its panel is shown, so the context
    // keeps it afterwards.
    delegate_.context().dockManager->SystemPanel();
  }
}

void HVLockdownSequence::configurePresentationOptions() {
  calls_.push_back("configurePresentationOptions");
  HVCallRecorder::shared().record("HVLockdownSequence.configurePresentationOptions");
}

void HVLockdownSequence::handleScreenShareSettings() {
  calls_.push_back("handleScreenShareSettings");
  HVCallRecorder::shared().record("HVLockdownSequence.handleScreenShareSettings");
}

void HVLockdownSequence::configureScreenSharingSettings() {
  calls_.push_back("configureScreenSharingSettings");
  HVCallRecorder::shared().record("HVLockdownSequence.configureScreenSharingSettings");
}
