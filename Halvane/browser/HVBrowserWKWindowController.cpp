// Construction, the web view and its scripts, the window, the home and loading pages.
#include "browser/HVBrowserWKWindowController.h"

#include <fmt/format.h>

#include <mutex>

#include "browser/HVBrowserExit.h"
#include "browser/HVHomePage.h"
#include "browser/HVMainWindowPair.h"
#include "browser/HVWKViolationPage.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/clipboard.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/main_thread.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/WebViewJavascriptBridge.h"
#include "services/HVPageServices.h"

namespace {

// The application object's key commands (posted with the application as object).
constexpr const char* kAdminQuitKeysPressedNotification = "HVApplicationAdminQuitKeysPressedNotification";
constexpr const char* kRefreshWebViewNotification = "HVRefreshWebViewNotification";
constexpr const char* kZoomInNotification = "HVZoomIn";
constexpr const char* kZoomOutNotification = "HVZoomOut";
constexpr const char* kResetZoomLevelNotification = "HVResetZoomLevel";

// Process-wide: the bundle scripts, the hidden web view, the "-url" answer.
struct ProcessState {
  std::mutex mutex;
  bool scriptsRead = false;
  std::string clipboardHandlers;
  std::shared_ptr<hv::WKWebView> hiddenWebView;
  std::optional<bool> launchURLAccepted;
  std::function<bool(const std::string&)> launchURLCheck;
};
ProcessState& state() {
  static auto* s = new ProcessState;
  return *s;
}

std::string readBundleScript(const char* name) {
  std::optional<std::string> path = hv::Bundle::main().pathForResource(name, "js");
  if (!path) {
    HVLOG_WARNING("No {}.js in the bundle's resources", name);
    return {};
  }
  hv::Result<std::string> text = hv::files::readText(*path);
  return text.ok() ? *text : std::string();
}

void readBundleScriptsOnce() {
  ProcessState& s = state();
  if (s.scriptsRead) return;
  s.clipboardHandlers = readBundleScript("ClipboardHandlers");
  s.scriptsRead = true;
}

bool lockedMode() {
  HVSettings& settings = HVSettings::settings();
  return !settings.allowUsersToSwitchBetweenWhitelistApps() &&
         (HVJavaScriptAccessible::accessibilityLockdownOn() || settings.accessibilityProcessesList().empty());
}

// Only logs the page's settings messages.
class SettingsMessageLogger : public hv::WKScriptMessageHandler {
 public:
  void didReceiveScriptMessage(hv::WKWebView&, const hv::ScriptMessage& message) override {
    HVLOG_INFO("Script message '{}' received", message.name);
  }
};

}  // namespace

// ---- construction

std::shared_ptr<HVBrowserWKWindowController> HVBrowserWKWindowController::create() {
  HV_ASSERT_MAIN_THREAD("the main browser window");
  std::shared_ptr<HVBrowserWKWindowController> controller(new HVBrowserWKWindowController());
  controller->init();
  return controller;
}

HVBrowserWKWindowController::HVBrowserWKWindowController() = default;

HVBrowserWKWindowController::~HVBrowserWKWindowController() {
  for (auto id : observers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  if (pendingPageLoad_) pendingPageLoad_->invalidate();
  violations_.reset();
  windowControllerHandler_->closeAll();
  if (fullScreenWindow_) {
    fullScreenWindow_->setDelegate(nullptr);
    fullScreenWindow_->close();
  }
  if (undercoverWindow_) undercoverWindow_->close();
}

void HVBrowserWKWindowController::setLaunchURLCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(state().mutex);
  state().launchURLCheck = std::move(check);
  state().launchURLAccepted.reset();
}

void HVBrowserWKWindowController::resetProcessState() {
  ProcessState& s = state();
  std::lock_guard lock(s.mutex);
  s.scriptsRead = false;
  s.hiddenWebView.reset();
  s.launchURLAccepted.reset();
}

const std::shared_ptr<hv::WKWebView>& HVBrowserWKWindowController::hiddenWebView() const {
  return state().hiddenWebView;
}

void HVBrowserWKWindowController::observe(const char* name, std::function<void()> handler) {
  observers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
      name, nullptr, [handler = std::move(handler)](const hv::Notification&) { handler(); }));
}

void HVBrowserWKWindowController::init() {
  HVSettings& settings = HVSettings::settings();
  // Device facts for the service client, read from a page object of their own.
  {
    HVJavaScriptAccessible facts;
    HVServiceInterface& client = HVServiceInterface::sharedInstance();
    client.setUUID(facts.getUUID());
    client.setFingerPrint(facts.getFingerprint());
    client.setActiveMacAddress(facts.getActiveMACAddress());
    client.setMacAddress(facts.getMACAddress());
    client.setModel(facts.getModel());
    client.setSerial(facts.getSerial());
    client.setHalvaneType(facts.getHalvaneType());
    client.setHalvaneVersion(facts.getHalvaneVersion());
    client.setSystemMemory(facts.getSystemMemory());
    client.setOSVersion(facts.getOSVersion());
    client.setNetworkname(facts.getNetworkName());
    client.setMachineID(facts.getMachineID());
    client.setProcessorDetails(facts.getProcessor());
    client.setIsVirtualMachineDetected(std::string("NO"));
    client.setGetSessionProperty(facts.getSessionProperties());
  }

  setupWKWebView();
  violationPage_ = std::make_shared<HVWKViolationPage>(contentView_, [this] { return processManager_; });
  violations_ = std::make_unique<HVViolationHandler>(*this, violationPage_);

  std::weak_ptr<HVBrowserWKWindowController> weak = weak_from_this();
  const auto whenAlive = [weak](void (HVBrowserWKWindowController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };
  observe(kAdminQuitKeysPressedNotification, whenAlive(&HVBrowserWKWindowController::quitKeyPressed));
  domainManager_.addDomainsToWhitelist(HVDomainManager::namesFromValue(settings.domainsToWhitelist()));
  domainManager_.setDomainsToBlacklist(HVDomainManager::namesFromValue(settings.domainsToBlacklist()));

  if (std::optional<std::string> home = settings.homePage(); home && hvIsHTTPAddress(*home))
    domainManager_.addToWhitelistUsingURL(hvParseEscapingWhenNeeded(*home));

  const auto& internetActive = HVSettings::host().isInternetActive;  // the offline store's flag
  if (!(internetActive && internetActive())) {
    fullscreenWindowLevel_ = kLockedLevel;
  } else {
    if (!settings.hasSettings()) {
      std::string text = hv::Bundle::main().localizedString("ConfigNotLoaded", " ");
      HVLOG_INFO("{}", hv::trimmed(text));
      shutdownApplImmediately_ = true;
      hvbrowser::setExitCodeAndNotify(1);
      hvbrowser::exitWait(3.0);
      hvbrowser::terminate();
    }
    fullscreenWindowLevel_ = lockedMode() ? kLockedLevel : kSwitchingLevel;
  }
  undercoverWindowLevel_ = fullscreenWindowLevel_ == kLockedLevel ? kLockedCoverLevel : kSwitchingCoverLevel;
  browserJavaScriptObject_->setMainBrowserWindowLevel(fullscreenWindowLevel_);

  observe(kRefreshWebViewNotification, whenAlive(&HVBrowserWKWindowController::refreshWKWebView));
  observe(kZoomOutNotification, whenAlive(&HVBrowserWKWindowController::zoomOutWKWebView));
  observe(kZoomInNotification, whenAlive(&HVBrowserWKWindowController::zoomInWKWebView));
  observe(kResetZoomLevelNotification, whenAlive(&HVBrowserWKWindowController::resetZoomLevelInWKWebView));
}

// ---- the web view

void HVBrowserWKWindowController::setupWKWebView() {
  readBundleScriptsOnce();
  HVSettings& settings = HVSettings::settings();
  hv::WKWebViewConfiguration configuration;
  browserJavaScriptObject_ = std::make_shared<HVJavaScriptAccessible>();
  HVJavaScriptAccessible::setBrowserWindowController(shared_from_this());
  HVJavaScriptAccessible::setJSAccessible(browserJavaScriptObject_);
  // Page commands are honoured only from frames this window's filter allows.
  std::weak_ptr<HVBrowserWKWindowController> weak = weak_from_this();
  browserJavaScriptObject_->setDomainManager([weak](const std::string& frameURL) {
    auto self = weak.lock();
    return self && self->domainManager_.allowURL(frameURL);
  });
  auto logger = std::make_shared<SettingsMessageLogger>();
  configuration.userContentController->addScriptMessageHandler(logger, "openSettings");
  configuration.userContentController->addScriptMessageHandler(logger, "closeSettings");
  addUserScripts(*configuration.userContentController, nullptr);
  configuration.nonPersistentDataStore = settings.privateBrowsingMode();
  configuration.applicationNameForUserAgent = applicationNameForUserAgent(browserJavaScriptObject_.get());

  contentView_ = std::make_shared<hv::WKWebView>(hv::Rect(), std::move(configuration));
  contentView_->setFillsParent(true);
  applyPreferences();
  // The attachment takes the bridge's own navigations and hands every other one to this window.
  pageAttachment_ =
      WebViewJavascriptBridge::bridge(browserJavaScriptObject_, *contentView_,
                                      std::static_pointer_cast<hv::WKNavigationDelegate>(shared_from_this()))
          .wk;
  contentView_->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(shared_from_this()));
  browserJavaScriptObject_->startSetTickCountTimer();
}

void HVBrowserWKWindowController::addUserScripts(hv::WKUserContentController& controller, hv::WKWebView* webView) {
  HVWKPageAttachment::addPromptWrapper(controller);
  addClipboardScripts(controller, webView);
  if (!HVSettings::settings().isDebuggingEnabled()) {
    controller.addUserScript({"document.addEventListener('contextmenu', event => event.preventDefault());",
                              hv::UserScriptInjectionTime::AtDocumentEnd, false});
    if (webView) HVLOG_INFO("Context menu disabled (inspect element blocked)");
  }
}

void HVBrowserWKWindowController::addClipboardScripts(hv::WKUserContentController& controller, hv::WKWebView* webView) {
  HVSettings& settings = HVSettings::settings();
  if (!settings.internalClipBoard()) return;
  const auto addAndRun = [&](const std::string& script, const char* failure) {
    controller.addUserScript({script, hv::UserScriptInjectionTime::AtDocumentStart, false});
    if (!webView) return;
    webView->evaluateJavaScript(script, [failure = std::string(failure)](hv::Result<hv::Value> result) {
      if (!result.ok()) HVLOG_INFO("{}{}", failure, result.error().description);
    });
  };
  addAndRun(state().clipboardHandlers, "Clipboard: error injecting handler: ");
  const bool delayed = settings.delayAdvancedSecurityChecks();
  addAndRun(fmt::format("window.__hvClipboardEnabled = true; window.__hvDelayedSecurityMode = {};",
                        delayed ? "true" : "false"),
            "Clipboard: error injecting init code: ");
  if (delayed) {
    // The page starts with what the desktop's clipboard holds.
    hv::Clipboard& clipboard = hv::Clipboard::shared();
    std::optional<std::string> text = clipboard.text(hv::kClipboardTypeLegacyString);
    if (!text || text->empty()) text = clipboard.text(hv::kClipboardTypePlainText);
    if (text && !text->empty() && browserJavaScriptObject_ && browserJavaScriptObject_->services().system) {
      browserJavaScriptObject_->services().system->setClipboard(*text);
      HVLOG_INFO("Copied system pasteboard to internal clipboard: {} bytes (delayedSecurity=enabled)", text->size());
    } else {
      HVLOG_INFO("No system pasteboard is empty");
    }
  } else {
    addAndRun("initializeClipboard('');", "Clipboard: error initializing empty clipboard: ");
    HVLOG_INFO("Initialized internal clipboard empty");
  }
}

std::string HVBrowserWKWindowController::applicationNameForUserAgent(HVJavaScriptAccessible* page) {
  std::string name = fmt::format("{}/WKWebView", hvApplicationNameWithVersion());
  const hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  if (os.atLeast(11, 4)) name = fmt::format("{}/WebRTC", name);
  if (page && page->services().system && page->services().system->isWireless())
    name = fmt::format("{} wifi", hv::trimmed(name));
  return hvUserAgentApplicationName(name);
}

void HVBrowserWKWindowController::applyPreferences() {
  // Tab focus, background printing, plug-ins and developer extras have no switch in this
  // engine; the context menu follows the debugging setting.
  contentView_->setAllowsContextMenu(HVSettings::settings().isDebuggingEnabled());
}

void HVBrowserWKWindowController::reconfigureWKWebView() {
  HVLOG_INFO("Updating WKWebView properties with refreshed settings");
  readBundleScriptsOnce();
  auto& controller = *contentView_->configuration().userContentController;
  controller.removeAllUserScripts();
  addUserScripts(controller, contentView_.get());
  applyPreferences();
  applyLevels(true);
  HVLOG_INFO("WKWebView properties reconfigured");
}

void HVBrowserWKWindowController::applyLevels(bool log) {
  if (lockedMode()) {
    fullscreenWindowLevel_ = kLockedLevel;
    undercoverWindowLevel_ = kLockedCoverLevel;
    if (log) HVLOG_INFO("Window levels set for locked mode");
  } else {
    fullscreenWindowLevel_ = kSwitchingLevel;
    undercoverWindowLevel_ = kSwitchingCoverLevel;
    if (log) HVLOG_INFO("Window levels set for task switching mode");
  }
  browserJavaScriptObject_->setMainBrowserWindowLevel(fullscreenWindowLevel_);
  if (fullScreenWindow_) {
    fullScreenWindow_->setLevel(fullscreenWindowLevel_);
    HVLOG_INFO("Updated fullscreen window level to {}", fullscreenWindowLevel_);
  }
  if (undercoverWindow_) {
    undercoverWindow_->setLevel(undercoverWindowLevel_);
    HVLOG_INFO("Updated undercover window level to {}", undercoverWindowLevel_);
  }
}

// ---- the window

hv::Rect HVBrowserWKWindowController::usableRect(const HVScreen& screen) const {
  // No display here reports a notch: the usable part is the whole screen.
  HVLOG_INFO("The display has a notch {}", hvbrowser::describeFrame(screen.frame));
  HVLOG_INFO("The display has no notch.");
  return screen.frame;
}

void HVBrowserWKWindowController::setWindowLevelForMode() {
  hvbrowser::setMainWindowLevelForMode(fullScreenWindow_.get(), fullscreenWindowLevel_);
}

void HVBrowserWKWindowController::showFullscreenWindowOnScreen(const HVScreen& screen,
                                                               std::optional<std::string> html) {
  HVSettings& settings = HVSettings::settings();
  const bool fullScreen = settings.fullScreenBrowserWindow();
  if (!fullScreenWindow_) {
    fullScreenWindow_ = hv::Window::make<HVBrowserWindow>(screen.frame);
    fullScreenWindow_->setDelegate(shared_from_this());
    fullScreenWindow_->setWindowController(shared_from_this());
    fullScreenWindow_->setFirstResponderKind(hv::ResponderKind::WebView);
    fullScreenWindow_->contentView()->addSubview(contentView_);
  }
  hv::Rect rect = usableRect(screen);
  HVLOG_INFO("The Screen frame in wkWebView is {}", hvbrowser::describeFrame(rect));
  // The web view fills the window's content: a title bar here is the desktop's, outside it.
  if (fullScreen && !undercoverWindow_) {
    undercoverWindow_ = hv::Window::make<NBBlackBackgroundCoverWindow>(screen.frame);
    undercoverWindow_->setLevel(undercoverWindowLevel_);
    undercoverWindow_->orderFront();
  }
  fullScreenWindow_->setFrame(screen.frame);
  fullScreenWindow_->setTitle(settings.realAppName());
  setWindowLevelForMode();
  fullScreenWindow_->makeKeyAndOrderFront();
  fullScreenWindow_->makeFirstResponder(contentView_);

  if (html && !html->empty()) {
    hasLoadedMainPage_ = true;
    contentView_->loadHTMLString(*html, "");
  } else {
    loadLoadingPageAndThenPage(hv::Url::parse(homePageURLString()));
  }
  setWindowLevelForMode();
}

void HVBrowserWKWindowController::resizeFullscreenWindowForScreen(const HVScreen& screen) {
  if (!fullScreenWindow_) return showFullscreenWindowOnScreen(screen, std::nullopt);
  const bool fullScreen = HVSettings::settings().fullScreenBrowserWindow();
  hv::Rect windowRect = usableRect(screen);
  const hv::Rect viewRect{0, 0, windowRect.width, windowRect.height};
  if (undercoverWindow_) undercoverWindow_->setFrame(windowRect);
  if (!fullScreen) hvbrowser::removeCloseAndMiniaturize(*fullScreenWindow_);
  setWindowLevelForMode();
  fullScreenWindow_->setFrame(windowRect);
  HVLOG_INFO("Resized fullscreen window to fit screen: {}", hvbrowser::describeFrame(windowRect));
  HVLOG_INFO("Webview screen size: {}", hvbrowser::describeFrame(viewRect));
}

void HVBrowserWKWindowController::hideBrowserWindow() {
  hvbrowser::hideMainWindows(fullScreenWindow_.get(), undercoverWindow_.get());
}

void HVBrowserWKWindowController::showBrowserWindow() {
  hvbrowser::showMainWindows(fullScreenWindow_.get(), undercoverWindow_.get());
}

void HVBrowserWKWindowController::setSharingType(SharingType type) {
  hvbrowser::setMainWindowSharing(fullScreenWindow_.get(), type);
}

void HVBrowserWKWindowController::close() {
  closeAllSecondaryBrowserWindows();
  hvbrowser::closeMainWindow(fullScreenWindow_.get());
}

void HVBrowserWKWindowController::windowWillClose(hv::Window&) {
  hvbrowser::mainWindowWillClose(undercoverWindow_.get());
}

void HVBrowserWKWindowController::setProcessManager(std::shared_ptr<HVProcessManager> processManager) {
  processManager_ = std::move(processManager);
  browserJavaScriptObject_->setProcessManager(processManager_);
  violations_->observe(processManager_, false);
}

void HVBrowserWKWindowController::closeAllSecondaryBrowserWindows() { windowControllerHandler_->closeAll(); }

// ---- home page and loading page

std::string HVBrowserWKWindowController::homePageURLString() {
  if (customDefaultURL_) return customDefaultURL_->absoluteString();

  if (std::optional<std::string> value = hvLaunchURLArgument()) {
    ProcessState& s = state();
    std::optional<bool> accepted;
    std::function<bool(const std::string&)> check;
    {
      std::lock_guard lock(s.mutex);
      accepted = s.launchURLAccepted;
      check = s.launchURLCheck;
    }
    if (!accepted) {
      std::optional<hv::Url> url = hv::Url::parse(*value);
      accepted = check ? check(*value) : (url && url->host() && !url->host()->empty());
      std::lock_guard lock(s.mutex);
      s.launchURLAccepted = accepted;
    }
    if (*accepted) return hv::percentEncode(*value, hv::CharSet::legacyUrlAllowed());
  }
  return hvSettingsHomePageWithLocalServerAddress();
}

void HVBrowserWKWindowController::loadDefaultURL() {
  closeAllSecondaryBrowserWindows();
  isLoadingAlternateHomePage_ = false;
  const std::string home = homePageURLString();
  HVLOG_INFO("loading default url: {}", home);
  std::optional<hv::Url> url = hv::Url::parse(home);
  if (!url) hv::SystemLog::log("could not convert home page ({}) to a URL.", home);
  loadPage(url);
}

void HVBrowserWKWindowController::loadAlternateURL() {
  std::optional<std::string> alternate = HVSettings::settings().alternateHomePage();
  if (!alternate || hv::trimmed(*alternate).empty()) return loadDefaultURL();
  closeAllSecondaryBrowserWindows();
  isLoadingAlternateHomePage_ = true;
  std::optional<hv::Url> url = hv::Url::parse(*alternate);
  domainManager_.addToWhitelistUsingURL(url);
  loadPage(url);
}

void HVBrowserWKWindowController::loadLoadingPage() { loadLoadingPageAndThenPage(std::nullopt); }

void HVBrowserWKWindowController::loadLoadingPageAndThenPage(std::optional<hv::Url> url) {
  std::optional<HVLoadingPage> loading = hvLoadingPage();
  if (!loading) {
    // Without a loading page the page itself still loads.
    if (url) loadPage(url);
    return;
  }
  isDisplayingLoadingPage_ = true;
  startDateTimer_ = hv::Clock::shared().now();
  contentView_->loadHTMLString(loading->html, loading->baseURL);
  if (!url) return;
  if (pendingPageLoad_) pendingPageLoad_->invalidate();
  std::weak_ptr<HVBrowserWKWindowController> weak = weak_from_this();
  pendingPageLoad_ = hv::RunLoop::main().scheduleTimer(1.0, false, [weak, url](hv::Timer&) {
    if (auto self = weak.lock()) self->loadPage(url);
  });
}

void HVBrowserWKWindowController::loadPage(const std::optional<hv::Url>& url) {
  startDateTimer_ = hv::Clock::shared().now();
  HVLOG_INFO("Loading url: '{}'", url ? url->absoluteString() : std::string("(null)"));
  isDisplayingLoadingPage_ = false;
  if (url) contentView_->loadRequest(hv::URLRequest(url->absoluteString()));
}

// ---- tabs

void HVBrowserWKWindowController::startTabUI(const hv::Dictionary& options) {
  HVLOG_INFO("start Tab UI in tab HV Browser Window WK Controller called");
  tabHost_.startTabUI(options);
}

hv::Dictionary HVBrowserWKWindowController::addTab(const hv::Dictionary& request, HVTabPageObject* tab) {
  HVLOG_INFO("Add Tab in HV Browser Window Controller called");
  return tabHost_.addTab(request, tab);
}

void HVBrowserWKWindowController::closeTab(const std::string& tabID) {
  HVLOG_INFO("Close Tab in HV Browser Window WK Controller called");
  tabHost_.closeTab(tabID);
}

hv::Array HVBrowserWKWindowController::getTabs() {
  HVLOG_INFO("GetTabs in HV Browser Window Controller WK called");
  return tabHost_.getTabs();
}

void HVBrowserWKWindowController::endTabUI() {
  HVLOG_INFO("End Tab UI in tab HV Browser Window WK Controller called");
  tabHost_.endTabUI();
}

void HVBrowserWKWindowController::startHiddenURL(const std::string& address) {
  ProcessState& s = state();
  if (s.hiddenWebView) {
    HVLOG_INFO("StartHiddenURL Ignored - {}", address);
    return;
  }
  readBundleScriptsOnce();
  hv::WKWebViewConfiguration configuration;
  HVWKPageAttachment::addPromptWrapper(*configuration.userContentController);
  configuration.nonPersistentDataStore = HVSettings::settings().privateBrowsingMode();
  s.hiddenWebView = std::make_shared<hv::WKWebView>(hv::Rect(), std::move(configuration));
  s.hiddenWebView->setNavigationDelegate(std::static_pointer_cast<hv::WKNavigationDelegate>(shared_from_this()));
  s.hiddenWebView->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(shared_from_this()));
  s.hiddenWebView->loadRequest(hv::URLRequest(address));
  HVLOG_INFO("StartHiddenURL navigated - {}", address);
}
