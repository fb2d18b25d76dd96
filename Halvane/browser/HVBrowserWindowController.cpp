// Construction, the web view and its window objects, the window, the home and loading
// pages, the page's panels and the keys.
#include "browser/HVBrowserWindowController.h"

#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVCursor.h"
#include "browser/HVHomePage.h"
#include "browser/HVMainWindowPair.h"
#include "browser/HVPagePanels.h"
#include "browser/HVWKViolationPage.h"
#include "core/ExitCode.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/main_thread.h"
#include "hv/server_trust.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVJavaScriptAccessibleDeprecated.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "scripting/HVTextToSpeechScriptObject.h"
#include "scripting/WebViewJavascriptBridge.h"
#include "services/HVApplicationWindowLayout.h"
#include "services/HVJavaScriptTextToSpeech.h"

namespace {

constexpr const char* kAdminQuitKeysPressedNotification = "HVApplicationAdminQuitKeysPressedNotification";
constexpr const char* kRefreshWebViewNotification = "HVRefreshWebViewNotification";
constexpr const char* kWindowCloseScript = "window.close = function() {external.CloseBrowser();};";
// The title bar the non-full-screen window keeps above the page.
constexpr double kTitleBarHeight = 23.0;

std::shared_ptr<hv::LegacyWebView>& hiddenView() {
  static auto* view = new std::shared_ptr<hv::LegacyWebView>;
  return *view;
}

}  // namespace

// ---- construction

std::shared_ptr<HVBrowserWindowController> HVBrowserWindowController::create() {
  HV_ASSERT_MAIN_THREAD("the main browser window");
  std::shared_ptr<HVBrowserWindowController> controller(new HVBrowserWindowController());
  controller->init();
  return controller;
}

HVBrowserWindowController::HVBrowserWindowController() = default;

HVBrowserWindowController::~HVBrowserWindowController() {
  for (auto id : observers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  if (pendingPageLoad_) pendingPageLoad_->invalidate();
  violations_.reset();
  if (fullScreenWindow_) {
    fullScreenWindow_->setDelegate(nullptr);
    fullScreenWindow_->close();
  }
  if (undercoverWindow_) undercoverWindow_->close();
}

void HVBrowserWindowController::resetProcessState() { hiddenView().reset(); }

const std::shared_ptr<hv::LegacyWebView>& HVBrowserWindowController::hiddenWebView() { return hiddenView(); }

std::shared_ptr<HVJavaScriptAccessible> HVBrowserWindowController::jsController() const {
  hv::SystemLog::log("HVBrowserWindowController jsObject - {}", browserJavaScriptObject_ ? "set" : "(null)");
  return browserJavaScriptObject_;
}

void HVBrowserWindowController::observe(const char* name, std::function<void()> handler) {
  observers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
      name, nullptr, [handler = std::move(handler)](const hv::Notification&) { handler(); }));
}

void HVBrowserWindowController::init() {
  HVSettings& settings = HVSettings::settings();
  browserJavaScriptObject_ = std::make_shared<HVJavaScriptAccessible>();
  HVServiceInterface& client = HVServiceInterface::sharedInstance();
  client.setUUID(browserJavaScriptObject_->getUUID());
  client.setFingerPrint(browserJavaScriptObject_->getFingerprint());

  setupWebView();
  browserJavaScriptObjectDeprecated_ = std::make_shared<HVJavaScriptAccessibleDeprecated>(webView_);
  browserJavaScriptObjectDeprecated_->setJSAccessible(browserJavaScriptObject_);
  violationPage_ = std::make_shared<HVWKViolationPage>(std::weak_ptr<hv::LegacyWebView>(webView_),
                                                       [this] { return processManager_; });
  violations_ = std::make_unique<HVViolationHandler>(*this, violationPage_);

  if (!settings.hasSettings()) {
    HVLOG_INFO("{}", hv::trimmed(hv::Bundle::main().localizedString("ConfigNotLoaded", " ")));
    shutdownApplImmediately_ = true;
    hvbrowser::setExitCodeAndNotify(1);
    hvbrowser::terminate();
  }

  fullscreenWindowLevel_ = settings.allowUsersToSwitchBetweenWhitelistApps() ? kSwitchingLevel : kLockedLevel;
  browserJavaScriptObject_->setMainBrowserWindowLevel(fullscreenWindowLevel_);
  HVJavaScriptAccessible::setBrowserWindowController(shared_from_this());
  javaScriptTextToSpeech_ = std::make_shared<HVJavaScriptTextToSpeech>();
  textToSpeechObject_ = std::make_shared<HVTextToSpeechScriptObject>(javaScriptTextToSpeech_);

  domainManager_.addDomainsToWhitelist(HVDomainManager::namesFromValue(settings.domainsToWhitelist()));
  domainManager_.setDomainsToBlacklist(HVDomainManager::namesFromValue(settings.domainsToBlacklist()));

  const std::string home = settings.homePage().value_or("");
  if (!hvIsHTTPAddress(home)) {
    hvbrowser::setExitCodeAndNotify(1);
    hv::Alert alert;
    alert.messageText = hv::Bundle::main().localizedString("Critical Error");
    alert.informativeText = hv::Bundle::main().localizedString("Invalid URL, unable to continue");
    alert.addButton(hv::Bundle::main().localizedString("OK"));
    (void)hvbrowser::runExitAlert(alert);  // one button
    shutdownApplImmediately_ = true;
    hvbrowser::exitWait(3.0);
    hvbrowser::terminate();
    return;
  }
  domainManager_.addToWhitelistUsingURL(hvParseEscapingWhenNeeded(home));

  std::weak_ptr<HVBrowserWindowController> weak = weak_from_this();
  const auto whenAlive = [weak](void (HVBrowserWindowController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };
  observe(kAdminQuitKeysPressedNotification, whenAlive(&HVBrowserWindowController::quitKeyPressed));
  observe(kRefreshWebViewNotification, whenAlive(&HVBrowserWindowController::refreshWebView));
}

// ---- the web view

void HVBrowserWindowController::setupWebView() {
  webView_ = std::make_shared<hv::LegacyWebView>(hv::Rect(), HVSettings::settings().privateBrowsingMode());
  webView_->setFillsParent(true);
  webView_->setApplicationNameForUserAgent(applicationNameForUserAgent());
  webView_->setAllowsContextMenu(HVSettings::settings().isDebuggingEnabled());
  if (HVSettings::settings().privateBrowsingMode()) hv::SystemLog::log("{}", "setting private mode");

  // Page commands are honoured only from frames this window's filter allows.
  std::weak_ptr<HVBrowserWindowController> weak = weak_from_this();
  browserJavaScriptObject_->setDomainManager([weak](const std::string& frameURL) {
    auto self = weak.lock();
    return self && self->domainManager_.allowURL(frameURL);
  });
  pageObject_ = WebViewJavascriptBridge::bridge(browserJavaScriptObject_, *webView_).legacy;
  const auto self = shared_from_this();
  webView_->setFrameLoadDelegate(std::static_pointer_cast<hv::WebFrameLoadDelegate>(self));
  webView_->setPolicyDelegate(std::static_pointer_cast<hv::WebPolicyDelegate>(self));
  webView_->setResourceLoadDelegate(std::static_pointer_cast<hv::WebResourceLoadDelegate>(self));
  webView_->setUIDelegate(std::static_pointer_cast<hv::WebUIDelegate>(self));
}

std::string HVBrowserWindowController::applicationNameForUserAgent() const {
  std::string name = fmt::format("{}/WebView", hvApplicationNameWithVersion());
  if (browserJavaScriptObject_ && browserJavaScriptObject_->services().system &&
      browserJavaScriptObject_->services().system->isWireless())
    name = fmt::format("{} wifi", hv::trimmed(name));
  return hvUserAgentApplicationName(name);
}

void HVBrowserWindowController::installWindowObjects(hv::LegacyWebView& view) {
  view.setWindowScriptObject("external", pageObject_);
  if (&view != webView_.get()) return;
  view.setWindowScriptObject("Halvane", browserJavaScriptObjectDeprecated_);
  view.setWindowScriptObject("TextToSpeech", textToSpeechObject_);
  if (hiddenView()) hiddenView()->setWindowScriptObject("external", pageObject_);
}

void HVBrowserWindowController::didClearWindowObject(hv::LegacyWebView& view, hv::WebFrame&) {
  view.evaluateJavaScript(kWindowCloseScript, [](hv::Result<hv::Value>) {});
  if (&view == webView_.get() && (isDisplayingAlert_ || isDisplayingWarningAlert_)) {
    // The error page gets only its answer object.
    for (const char* name : {"external", "Halvane", "TextToSpeech"}) view.removeWindowScriptObject(name);
    auto callback = std::make_shared<HVBrowserWindowAlertJSObject>(weak_from_this());
    callback->setDisplayingAlert(isDisplayingAlert_);
    view.setWindowScriptObject("Callback", callback);
    return;
  }
  view.removeWindowScriptObject("Callback");
  installWindowObjects(view);
}

// ---- the window

hv::Rect HVBrowserWindowController::notchDetection(const HVScreen& screen) const {
  // No display here reports a safe-area inset: the usable part is the whole screen.
  return screen.frame;
}

void HVBrowserWindowController::setWindowLevelForMode() {
  hvbrowser::setMainWindowLevelForMode(fullScreenWindow_.get(), fullscreenWindowLevel_);
}

void HVBrowserWindowController::showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string>) {
  HVSettings& settings = HVSettings::settings();
  const bool fullScreen = settings.fullScreenBrowserWindow();
  if (!fullScreenWindow_) {
    fullScreenWindow_ = hv::Window::make<HVBrowserWindow>(screen.frame);
    fullScreenWindow_->setDelegate(shared_from_this());
    fullScreenWindow_->setWindowController(shared_from_this());
    fullScreenWindow_->setFirstResponderKind(hv::ResponderKind::LegacyWebView);
    fullScreenWindow_->contentView()->addSubview(webView_);
  }
  const hv::Rect rect = notchDetection(screen);
  if (fullScreen && !undercoverWindow_) {
    undercoverWindow_ =
        hv::Window::make<NBBlackBackgroundCoverWindow>(hv::Rect{0, 0, rect.width, rect.height + kTitleBarHeight});
    undercoverWindow_->orderFront();
  }
  fullScreenWindow_->setFrame(screen.frame);
  fullScreenWindow_->setTitle(settings.realAppName());
  if (fullScreen) fullScreenWindow_->setLevel(fullscreenWindowLevel_);
  fullScreenWindow_->makeKeyAndOrderFront();
  fullScreenWindow_->makeFirstResponder(webView_);
  loadLoadingPageAndThenPage(hv::Url::parse(homePageURLString()));
  if (fullScreen) fullScreenWindow_->setLevel(fullscreenWindowLevel_);
}

void HVBrowserWindowController::resizeFullscreenWindowForScreen(const HVScreen& screen) {
  if (!fullScreenWindow_) return showFullscreenWindowOnScreen(screen, std::nullopt);
  const bool fullScreen = HVSettings::settings().fullScreenBrowserWindow();
  hv::Rect viewRect = notchDetection(screen);
  hv::Rect windowRect = viewRect;
  windowRect.x = windowRect.y = 0;
  if (undercoverWindow_) undercoverWindow_->setFrame(windowRect);
  if (!fullScreen) {
    hvbrowser::removeCloseAndMiniaturize(*fullScreenWindow_);
    viewRect.height = windowRect.height - kTitleBarHeight;
  }
  setWindowLevelForMode();
  fullScreenWindow_->setFrame(windowRect);
  HVLOG_INFO("Resized fullscreen window to fit screen: {}", hvbrowser::describeFrame(windowRect));
  HVLOG_INFO("Webview screen size: {}", hvbrowser::describeFrame(viewRect));
}

void HVBrowserWindowController::hideBrowserWindow() {
  hvbrowser::hideMainWindows(fullScreenWindow_.get(), undercoverWindow_.get());
}

void HVBrowserWindowController::showBrowserWindow() {
  hvbrowser::showMainWindows(fullScreenWindow_.get(), undercoverWindow_.get());
}

void HVBrowserWindowController::setSharingType(SharingType type) {
  hvbrowser::setMainWindowSharing(fullScreenWindow_.get(), type);
}

void HVBrowserWindowController::close() {
  closeAllSecondaryBrowserWindows();
  hvbrowser::closeMainWindow(fullScreenWindow_.get());
}

void HVBrowserWindowController::windowWillClose(hv::Window&) {
  hvbrowser::mainWindowWillClose(undercoverWindow_.get());
}

void HVBrowserWindowController::setProcessManager(std::shared_ptr<HVProcessManager> processManager) {
  processManager_ = std::move(processManager);
  browserJavaScriptObject_->setProcessManager(processManager_);
  violations_->observe(processManager_, true);
}

void HVBrowserWindowController::closeAllSecondaryBrowserWindows() { windowControllerHandler_->closeAll(); }

HVSecondaryWindowContext HVBrowserWindowController::secondaryWindowContext() {
  std::shared_ptr<HVBrowserWindowController> self = shared_from_this();
  std::weak_ptr<HVBrowserWindowController> weak = self;
  HVSecondaryWindowContext context = hvpopup::contextOverMainWindow(
      fullScreenWindow_.get(), fullscreenWindowLevel_, std::shared_ptr<HVDomainManager>(self, &domainManager_), [weak] {
        auto controller = weak.lock();
        return controller ? controller->processManager_ : nullptr;
      });
  // The hosts whose certificate the user accepted in this window's warning.
  context.isTrustedHost = [](const std::string& host) { return hv::TrustExceptions::shared().isAllowed(host); };
  std::shared_ptr<HVJavaScriptAccessible> page = browserJavaScriptObject_;
  context.legacyPageObject = [page](std::function<void()> closePopup) -> std::shared_ptr<hv::WindowScriptObject> {
    return std::make_shared<HVLegacyPageObject>(page, HVPromptOrigin::PopupView, std::move(closePopup));
  };
  context.legacyOpener = std::static_pointer_cast<hv::WebUIDelegate>(self);
  return context;
}

// ---- home page and loading page

std::string HVBrowserWindowController::homePageURLString() const {
  if (customDefaultURL_) return customDefaultURL_->absoluteString();
  // Taken as it is, unlike the WK-style window's check.
  if (std::optional<std::string> value = hvLaunchURLArgument())
    return hv::percentEncode(*value, hv::CharSet::legacyUrlAllowed());
  return hvSettingsHomePageWithLocalServerAddress();
}

void HVBrowserWindowController::loadDefaultURL() {
  closeAllSecondaryBrowserWindows();
  isLoadingAlternateHomePage_ = false;
  const std::string home = homePageURLString();
  HVLOG_INFO("loading default url: {}", home);
  loadPage(hv::Url::parse(home));
}

void HVBrowserWindowController::loadAlternateURL() {
  std::optional<std::string> alternate = HVSettings::settings().alternateHomePage();
  if (!alternate || hv::trimmed(*alternate).empty()) return loadDefaultURL();
  closeAllSecondaryBrowserWindows();
  isLoadingAlternateHomePage_ = true;
  std::optional<hv::Url> url = hv::Url::parse(*alternate);
  domainManager_.addToWhitelistUsingURL(url);
  loadPage(url);
}

void HVBrowserWindowController::loadLoadingPage() { loadLoadingPageAndThenPage(std::nullopt); }

void HVBrowserWindowController::loadLoadingPageAndThenPage(std::optional<hv::Url> url) {
  HVCursor::cursor().startProgressCursor();
  std::optional<HVLoadingPage> loading = hvLoadingPage();
  if (!loading) {
    // Without a loading page the page itself still loads.
    if (url) loadPage(url);
    return;
  }
  isDisplayingLoadingPage_ = true;
  startDateTimer_ = hv::Clock::shared().now();
  webView_->mainFrame().loadHTMLString(loading->html, loading->baseURL);
  if (!url) return;
  if (pendingPageLoad_) pendingPageLoad_->invalidate();
  std::weak_ptr<HVBrowserWindowController> weak = weak_from_this();
  pendingPageLoad_ = hv::RunLoop::main().scheduleTimer(kLoadingPageDelay, false, [weak, url](hv::Timer&) {
    if (auto self = weak.lock()) self->loadPage(url);
  });
}

void HVBrowserWindowController::loadPage(const std::optional<hv::Url>& url) {
  startDateTimer_ = hv::Clock::shared().now();
  HVCursor::cursor().startProgressCursor();
  HVLOG_INFO("Loading url: '{}'", url ? url->absoluteString() : std::string("(null)"));
  isDisplayingLoadingPage_ = false;
  if (url) webView_->mainFrame().loadRequest(hv::URLRequest(url->absoluteString()));
}

void HVBrowserWindowController::startHiddenURL(const std::string& address) {
  if (hiddenView()) {
    HVLOG_INFO("StartHiddenURL Ignored - {}", address);
    return;
  }
  hiddenView() = std::make_shared<hv::LegacyWebView>(hv::Rect(), HVSettings::settings().privateBrowsingMode());
  hiddenView()->setApplicationNameForUserAgent(webView_->applicationNameForUserAgent());
  const auto self = shared_from_this();
  hiddenView()->setFrameLoadDelegate(std::static_pointer_cast<hv::WebFrameLoadDelegate>(self));
  hiddenView()->setPolicyDelegate(std::static_pointer_cast<hv::WebPolicyDelegate>(self));
  hiddenView()->setResourceLoadDelegate(std::static_pointer_cast<hv::WebResourceLoadDelegate>(self));
  hiddenView()->setUIDelegate(std::static_pointer_cast<hv::WebUIDelegate>(self));
  hiddenView()->setWindowScriptObject("external", pageObject_);
  hiddenView()->mainFrame().loadRequest(hv::URLRequest(address));
  HVLOG_INFO("StartHiddenURL navigated - {}", address);
}

// ---- tabs

void HVBrowserWindowController::startTabUI(const hv::Dictionary& options) {
  HVLOG_INFO("start Tab UI in tab HV Browser Window Controller called");
  tabHost_.startTabUI(options);
}

hv::Dictionary HVBrowserWindowController::addTab(const hv::Dictionary& request, HVTabPageObject* tab) {
  HVLOG_INFO("Add Tab in HV Browser Window Controller called");
  return tabHost_.addTab(request, tab);
}

void HVBrowserWindowController::closeTab(const std::string& tabID) {
  HVLOG_INFO("Close Tab in HV Browser Window Controller called");
  tabHost_.closeTab(tabID);
}

hv::Array HVBrowserWindowController::getTabs() {
  HVLOG_INFO("GetTabs in HV Browser Window Controller called");
  return tabHost_.getTabs();
}

void HVBrowserWindowController::endTabUI() {
  HVLOG_INFO("End Tab UI in tab HV Browser Window Controller called");
  tabHost_.endTabUI();
}

// ---- panels

void HVBrowserWindowController::placePanel(hv::Alert& alert) const {
  alert.windowLevel = fullscreenWindowLevel_ + kPanelLevelAboveWindow;
}

void HVBrowserWindowController::runJavaScriptAlertPanelWithMessage(hv::LegacyWebView&, const std::string& message,
                                                                   hv::WebFrame&) {
  hvRunPageAlertPanel(message, fullscreenWindowLevel_ + kPanelLevelAboveWindow);
  HVLOG_INFO("javascript displayed alert window: '{}'", message);
}

bool HVBrowserWindowController::runJavaScriptConfirmPanelWithMessage(hv::LegacyWebView&, const std::string& message,
                                                                     hv::WebFrame&) {
  return hvRunPageConfirmPanel(message, fullscreenWindowLevel_ + kPanelLevelAboveWindow);
}

void HVBrowserWindowController::addMessageToConsole(hv::LegacyWebView&, const hv::Dictionary& message) {
  HVLOG_ERROR("Message to Console: {}", hv::Value(message).description());
  lastJavascriptErrorString_.reset();
  const std::optional<std::string> text = message.get("message").stringValue();
  if (message.get("MessageLevel").stringValue() == "ErrorMessageLevel" && text && !text->empty())
    lastJavascriptErrorString_ = *text;
  HVCursor::cursor().stopProgressCursor();
}

std::optional<std::string> HVBrowserWindowController::runJavaScriptTextInputPanelWithPrompt(hv::LegacyWebView&,
                                                                                            const std::string&,
                                                                                            const std::string&,
                                                                                            hv::WebFrame&) {
  // Prompts get no answer on this engine.
  hv::SystemLog::log("{}", "runJavaScriptTextInputPanelWithPrompt called");
  return std::nullopt;
}

// ---- keys

void HVBrowserWindowController::quitKeyPressed() {
  HVSettings& settings = HVSettings::settings();
  std::shared_ptr<HVJavaScriptAccessible> page = browserJavaScriptObject_;
  std::weak_ptr<HVBrowserWindowController> weak = weak_from_this();
  const auto quit = [weak, page](const char* logLine) {
    if (auto self = weak.lock()) self->close();
    HVLOG_INFO("{}", logLine);
    if (page) page->closeBrowserWithExitCode(kAdminQuitExitCode);
  };
  if (!settings.displayMessageWhenAdminQuitKeyPressed())
    return quit("app will terminate because user pressed the admin quit key sequence (no message shown to user)");
  hv::Alert alert = hvAdminQuitAlert();
  auto ended = [quit](long response) {
    if (response == hv::kAlertFirstButtonReturn)
      return quit("app will terminate because user pressed the admin quit key sequence.");
    // The message brought a hidden window forward: the page keeps it hidden.
    HVApplicationWindowLayout& layout = HVApplicationWindowLayout::shared();
    if (layout.isWindowHidden()) layout.hide();
  };
  hvbrowser::askOverMainWindow(alert, fullScreenWindow_, std::move(ended));
}

void HVBrowserWindowController::reloadWebView() { webView_->mainFrame().reload(); }

void HVBrowserWindowController::refreshWebView() {
  // A tab (a WK-style view) holding the focus refreshes itself.
  const bool tabHasFocus = fullScreenWindow_ && fullScreenWindow_->firstResponderKind() == hv::ResponderKind::WebView;
  if (!tabHasFocus && HVSettings::settings().allowRefreshFromKeyboard()) reloadWebView();
}
