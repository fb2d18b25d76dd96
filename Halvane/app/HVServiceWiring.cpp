#include "app/HVServiceWiring.h"

#include <memory>

#include "app/HVAppDelegate.h"
#include "app/HVApplication.h"
#include "app/HVChannelServers.h"
#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVMainBrowserWindowController.h"
#include "browser/Progress.h"
#include "hv/url.h"
#include "hv/window.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/HVErrorWatchers.h"
#include "lockdown/HVLidCloseDetection.h"
#include "lockdown/NetworkInfo.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVApplicationChannels.h"
#include "services/HVLockdownControls.h"
#include "services/HVPageMediaCalls.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services/HVPageWindow.h"
#include "services/HVSystemPageServices.h"
#include "services/HVTextFieldClipboard.h"

namespace {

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
    if (!controller || controller->engine() != HVBrowserEngine::WKWebView) continue;
    controller->loadBlankPage();
    return true;
  }
  return false;
}

// What the page's lockdown controls ask of the application once the test taker accepted
// the accessibility lockdown: the floating panel and the lockdown's presentation again.
HVLockdownControls::Hooks lockdownControlHooks() {
  HVLockdownControls::Hooks hooks;
  hooks.refillTaskSwitcher = [] {
    if (auto panel = std::dynamic_pointer_cast<HVDockPanel>(DockManager::sharedInstance())) panel->taskSwitcher();
  };
  hooks.reapplyLockdownPresentation = [] {
    std::shared_ptr<HVAppDelegate> delegate = HVAppDelegate::current();
    if (!delegate) return;
    delegate->configurePresentationOptions();
    delegate->screenParametersDidChange();
    if (const auto& window = delegate->context().mainBrowserWindowController) window->reconfigureWKWebView();
    delegate->configureScreenSharingSettings();
    delegate->handleScreenShareSettings();
  };
  return hooks;
}

}  // namespace

void HVInstallApplicationSeams() {
  // Code below the application layer ends a run through the current delegate's exit path.
  HVExitPath::setProvider([]() -> std::shared_ptr<HVExitPath> {
    std::shared_ptr<HVAppDelegate> delegate = HVAppDelegate::current();
    return delegate ? std::shared_ptr<HVExitPath>(delegate, &delegate->exitPath()) : nullptr;
  });
  // The main window takes "-url" only as a valid URL whose host answers.
  HVBrowserWKWindowController::setLaunchURLCheck(
      [](const std::string& text, std::function<void(bool)> answer) {
        auto* app = dynamic_cast<HVApplication*>(hv::Application::shared());
        if (!app || !app->isValidURL(text)) return answer(false);
        std::optional<hv::Url> url = hv::Url::parse(text);
        std::optional<hv::Url> host = url ? url->hostOnly() : std::nullopt;
        if (!host) return answer(false);
        app->isHostAccessibility(*host, std::move(answer));
      },
      HVApplication::kHostCheckTimeout + HVApplication::kHostCheckHandOver);
}

void HVWireServices() {
  HVInstallApplicationSeams();
  // The program's one page session. It lives until exit: the local servers' threads and
  // the desktop's callbacks may reach it while static destructors run.
  static auto* session = new HVPageSession();
  HVPageSession::setCurrent(session);
  HVInstallLockdownWatchers();
  HVPageServices::install(HVRealPageServices(*session));
  // The program's own text fields paste what the page's clipboard holds.
  hv::TextFieldClipboard::install(std::make_shared<HVTextFieldClipboard>());
  HVInstallChannelServers(*session);
}

HVPageServices HVRealPageServices(HVPageSession& session) {
  HVPageServices services;
  // Data files, shared values, identity values and storage, with the printing's paths.
  auto data = std::make_shared<HVPagePrintingDataServices>(HVDataFileServiceHost(), session);
  services.data = data;
  // The external application with its channels and the process watch.
  services.applications = std::make_shared<HVApplicationChannels>(session);
  // Facts, clipboard, zoom and permissions.
  services.system = std::make_shared<HVSystemPageServices>(session);
  // Audio, printing and speech.
  auto media = std::make_shared<HVPageMediaCalls>();
  services.media = media;
  // The browser path is answered once the page's audio manager exists.
  std::weak_ptr<HVPageMediaCalls> weakMedia = media;
  data->setAudioPreparation([weakMedia] {
    if (auto media = weakMedia.lock()) (void)media->audio().createAudioManagerIfNeeded();
  });
  services.controls = std::make_shared<HVLockdownControls>(lockdownControlHooks());
  return services;
}

void HVInstallLockdownWatchers() {
  LidCloseDetection::setFactory([] { return std::make_shared<HVLidCloseDetection>(); });
  LidCloseDetection::setMainPageBlanker(blankMainWKWindow);
  DockManager::setShared(std::make_shared<HVDockPanel>());
  HVPageEventSources::setShared(std::make_shared<LockdownEventSources>());
}

HVDataFileService::Host HVDataFileServiceHost() {
  HVDataFileService::Host host;
  host.makeProgress = [] { return std::make_shared<Progress>(); };
  // The window current when the download starts or ends (none before the first one opens).
  host.hideBrowserWindow = [] {
    if (std::shared_ptr<HVPageWindow> window = HVJavaScriptAccessible::browserWindowController())
      window->hideBrowserWindow();
  };
  host.showBrowserWindow = [] {
    if (std::shared_ptr<HVPageWindow> window = HVJavaScriptAccessible::browserWindowController())
      window->showBrowserWindow();
  };
  return host;
}
