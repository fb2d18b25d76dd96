// Construction, the web view and its window objects, the window, the home and loading
// pages, the page's panels and the keys.
#include "browser/HVBrowserWindowController.h"

#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVCursor.h"
#include "browser/HVHomePage.h"
#include "browser/HVPagePanels.h"
#include "browser/HVWKViolationPage.h"
#include "core/ExitCode.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/main_thread.h"
#include "hv/page_dialog.h"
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

// Every view gets this script on each cleared window object, so a page's window.close() calls
// external.CloseBrowser instead.
constexpr const char* kWindowCloseScript = "window.close = function() {external.CloseBrowser();};";
// The title bar the non-full-screen window keeps above the page.
constexpr double kTitleBarHeight = 23.0;

// The pointer is allocated on the heap and never deleted, so the hidden view is one per process,
// survives any controller and is cleared only by resetProcessState.
std::shared_ptr<hv::LegacyWebView>& hiddenView() {
  static auto* view = new std::shared_ptr<hv::LegacyWebView>;
  return *view;
}

}  // namespace

// ---- construction

std::shared_ptr<HVBrowserWindowController> HVBrowserWindowController::create() {
  return made<HVBrowserWindowController>();
}

HVBrowserWindowController::HVBrowserWindowController() : HVMainWindowControllerBase(HVBrowserEngine::LegacyWebView) {}

HVBrowserWindowController::~HVBrowserWindowController() = default;

// On this engine, the hidden view is the only process state.
void HVBrowserWindowController::resetProcessState() { hiddenView().reset(); }

const std::shared_ptr<hv::LegacyWebView>& HVBrowserWindowController::hiddenWebView() { return hiddenView(); }

std::shared_ptr<HVJavaScriptAccessible> HVBrowserWindowController::jsController() const {
  hv::SystemLog::log("HVBrowserWindowController jsObject - {}", browserJavaScriptObject_ ? "set" : "(null)");
  return browserJavaScriptObject_;
}

void HVBrowserWindowController::init() {
  HVSettings& settings = HVSettings::settings();
  // The page object comes first: the service client takes its UUID and fingerprint, and
  // setupWebView hands it to the bridge and to the frame filter.
  browserJavaScriptObject_ = std::make_shared<HVJavaScriptAccessible>();
  HVServiceInterface& client = HVServiceInterface::sharedInstance();
  client.setUUID(browserJavaScriptObject_->getUUID());
  client.setFingerPrint(browserJavaScriptObject_->getFingerprint());

  setupWebView();
  // The deprecated object and the violation page both need webView_, so they follow setupWebView.
  browserJavaScriptObjectDeprecated_ = std::make_shared<HVJavaScriptAccessibleDeprecated>(webView_);
  browserJavaScriptObjectDeprecated_->setJSAccessible(browserJavaScriptObject_);
  // The violation page holds the web view weakly and reads processManager_ through the lambda at
  // each call, so it sees a manager that is set later. The lambda captures this.
  violationPage_ = std::make_shared<HVWKViolationPage>(std::weak_ptr<hv::LegacyWebView>(webView_),
                                                       [this] { return processManager_; });
  violations_ = std::make_unique<HVViolationHandler>(*this, violationPage_);

  // Without settings, the run is set to end with exit code 1, and shutdownApplImmediately_ is set.
  if (!settings.hasSettings()) {
    HVLOG_INFO("{}", hv::trimmed(hv::Bundle::main().localizedString("ConfigNotLoaded", " ")));
    shutdownApplImmediately_ = true;
    hvbrowser::setExitCodeAndNotify(1);
    hvbrowser::terminate();
  }

  // Allowing switches between allowed apps picks kSwitchingLevel; otherwise kLockedLevel is used.
  // The page object learns the same level.
  fullscreenWindowLevel_ = settings.allowUsersToSwitchBetweenWhitelistApps() ? kSwitchingLevel : kLockedLevel;
  browserJavaScriptObject_->setMainBrowserWindowLevel(fullscreenWindowLevel_);
  // This registers the controller process-wide for HVJavaScriptAccessible.
  HVJavaScriptAccessible::setBrowserWindowController(self());
  javaScriptTextToSpeech_ = std::make_shared<HVJavaScriptTextToSpeech>();
  textToSpeechObject_ = std::make_shared<HVTextToSpeechScriptObject>(javaScriptTextToSpeech_);

  // The settings' domain lists are applied before the home page's own entry is added.
  applySettingsDomainLists();

  const std::string home = settings.homePage().value_or("");
  // A home page that fails hvIsHTTPAddress ends the run: exit code 1, a one-button alert, a
  // 3-second exit wait, then terminate. init returns before the observers are added.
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
  // The home page's address, parsed with escaping where needed, is whitelisted in domainManager_.
  domainManager_.addToWhitelistUsingURL(hvParseEscapingWhenNeeded(home));

  observe("HVApplicationAdminQuitKeysPressedNotification", whenAlive(&HVBrowserWindowController::quitKeyPressed));
  observe("HVRefreshWebViewNotification", whenAlive(&HVBrowserWindowController::refreshWebView));
}

// ---- the web view

void HVBrowserWindowController::setupWebView() {
  // Private browsing is fixed when the view is built, and the hidden view gets the same flag.
  webView_ = std::make_shared<hv::LegacyWebView>(hv::Rect(), HVSettings::settings().privateBrowsingMode());
  webView_->setFillsParent(true);
  webView_->setApplicationNameForUserAgent(applicationNameForUserAgent());
  // The context menu is allowed only when debugging is enabled.
  webView_->setAllowsContextMenu(HVSettings::settings().isDebuggingEnabled());
  if (HVSettings::settings().privateBrowsingMode()) hv::SystemLog::log("{}", "setting private mode");

  browserJavaScriptObject_->setDomainManager(frameURLFilter());
  // pageObject_ is the bridge's legacy page object, later installed as "external" in the main and
  // hidden views.
  pageObject_ = WebViewJavascriptBridge::bridge(browserJavaScriptObject_, *webView_).legacy;
  const auto self = this->self();
  // The controller acts as the view's frame-load, policy, resource-load and UI delegate, the same
  // four roles it takes for the hidden view.
  webView_->setFrameLoadDelegate(std::static_pointer_cast<hv::WebFrameLoadDelegate>(self));
  webView_->setPolicyDelegate(std::static_pointer_cast<hv::WebPolicyDelegate>(self));
  webView_->setResourceLoadDelegate(std::static_pointer_cast<hv::WebResourceLoadDelegate>(self));
  webView_->setUIDelegate(std::static_pointer_cast<hv::WebUIDelegate>(self));
}

std::string HVBrowserWindowController::applicationNameForUserAgent() const {
  std::string name = fmt::format("{}/WebView", hvApplicationNameWithVersion());
  // On a wireless connection, " wifi" is appended after trimming, so "N/WebView" becomes
  // "N/WebView wifi". Without a page object or a system service, the name stays as it is before
  // hvUserAgentApplicationName makes the final string.
  if (browserJavaScriptObject_ && browserJavaScriptObject_->services().system &&
      browserJavaScriptObject_->services().system->isWireless())
    name = fmt::format("{} wifi", hv::trimmed(name));
  return hvUserAgentApplicationName(name);
}

void HVBrowserWindowController::installWindowObjects(hv::LegacyWebView& view) {
  // Every view gets "external", but only the main view gets "Halvane" and "TextToSpeech".
  view.setWindowScriptObject("external", pageObject_);
  if (&view != webView_.get()) return;
  view.setWindowScriptObject("Halvane", browserJavaScriptObjectDeprecated_);
  view.setWindowScriptObject("TextToSpeech", textToSpeechObject_);
  // Installing into the main view also points an existing hidden view's "external" at pageObject_
  // again.
  if (hiddenView()) hiddenView()->setWindowScriptObject("external", pageObject_);
}

void HVBrowserWindowController::didClearWindowObject(hv::LegacyWebView& view, hv::WebFrame&) {
  view.evaluateJavaScript(kWindowCloseScript, [](hv::Result<hv::Value>) {});
  // While the main view shows an error page or a warning, its window gets only "Callback", which
  // is told whether this is an error page. The close script above still applies.
  if (&view == webView_.get() && (isDisplayingAlert_ || isDisplayingWarningAlert_)) {
    // The error page gets only its answer object.
    for (const char* name : {"external", "Halvane", "TextToSpeech"}) view.removeWindowScriptObject(name);
    auto callback = std::make_shared<HVBrowserWindowAlertJSObject>(self());
    callback->setDisplayingAlert(isDisplayingAlert_);
    view.setWindowScriptObject("Callback", callback);
    return;
  }
  // On a normal page, a "Callback" left over from an error page is removed before the usual
  // objects return.
  view.removeWindowScriptObject("Callback");
  installWindowObjects(view);
}

// ---- the window

hv::Rect HVBrowserWindowController::notchDetection(const HVScreen& screen) const {
  // No display here reports a safe-area inset: the usable part is the whole screen.
  return screen.frame;
}

HVMainWindowControllerBase::Frames HVBrowserWindowController::framesOnScreen(const HVScreen& screen,
                                                                             bool fullScreen) const {
  // The window frame takes the usable size at origin 0,0. In a window that is not full screen, the
  // view loses the title bar, so a 900-point-high screen gives a view 877 points high.
  const hv::Rect usable = notchDetection(screen);
  Frames frames{usable, usable};
  frames.window.x = frames.window.y = 0;
  if (!fullScreen) frames.view.height = frames.window.height - kTitleBarHeight;
  return frames;
}

void HVBrowserWindowController::showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string>) {
  HVSettings& settings = HVSettings::settings();
  // The html argument is not used here; the loading page and then the home page are loaded
  // instead.
  const bool fullScreen = settings.fullScreenBrowserWindow();
  makeWindowOnce(screen, hv::ResponderKind::LegacyWebView);
  const hv::Rect rect = notchDetection(screen);
  // The black cover is made only once and only for full screen, and it is 23 points taller than
  // the usable rect.
  if (fullScreen && !undercoverWindow_) {
    undercoverWindow_ =
        hv::Window::make<NBBlackBackgroundCoverWindow>(hv::Rect{0, 0, rect.width, rect.height + kTitleBarHeight});
    undercoverWindow_->orderFront();
  }
  // The window frame takes the whole screen frame, not the framesOnScreen result.
  fullScreenWindow_->setFrame(screen.frame);
  fullScreenWindow_->setTitle(settings.realAppName());
  if (fullScreen) fullScreenWindow_->setLevel(fullscreenWindowLevel_);
  fullScreenWindow_->makeKeyAndOrderFront();
  fullScreenWindow_->makeFirstResponder(webView_);
  loadLoadingPageAndThenPage(hv::Url::parse(homePageURLString()));
  // The level is applied again after loading has started, not only before it.
  if (fullScreen) fullScreenWindow_->setLevel(fullscreenWindowLevel_);
}

HVSecondaryWindowContext HVBrowserWindowController::secondaryWindowContext() {
  HVSecondaryWindowContext context = popupContext();
  // The hosts whose certificate the user accepted in this window's warning.
  context.isTrustedHost = [](const std::string& host) { return hv::TrustExceptions::shared().isAllowed(host); };
  std::shared_ptr<HVJavaScriptAccessible> page = browserJavaScriptObject_;
  // Each pop-up gets its own legacy page object over the same page object, marked PopupView and
  // holding the pop-up's close step.
  context.legacyPageObject = [page](std::function<void()> closePopup) -> std::shared_ptr<hv::WindowScriptObject> {
    return std::make_shared<HVLegacyPageObject>(page, HVPromptOrigin::PopupView, std::move(closePopup));
  };
  context.legacyOpener = std::static_pointer_cast<hv::WebUIDelegate>(self());
  return context;
}

// ---- home page and loading page

std::string HVBrowserWindowController::homePageURLString() const {
  // The order of precedence is: a custom default URL, then the "-url" argument percent-encoded
  // with the legacy URL set, then the settings' home page with the local server address.
  if (customDefaultURL_) return customDefaultURL_->absoluteString();
  // Taken as it is, unlike the WK-style window's check.
  if (std::optional<std::string> value = hvLaunchURLArgument())
    return hv::percentEncode(*value, hv::CharSet::legacyUrlAllowed());
  return hvSettingsHomePageWithLocalServerAddress();
}

// This starts the progress cursor, which addMessageToConsole stops.
void HVBrowserWindowController::pageLoadWillStart() { HVCursor::cursor().startProgressCursor(); }

void HVBrowserWindowController::startHiddenURL(const std::string& address) {
  // Only the first call makes the hidden view; later calls are logged and ignored, whatever their
  // address.
  if (hiddenView()) {
    HVLOG_INFO("StartHiddenURL Ignored - {}", address);
    return;
  }
  hiddenView() = std::make_shared<hv::LegacyWebView>(hv::Rect(), HVSettings::settings().privateBrowsingMode());
  // The hidden view copies the main view's user agent name rather than building its own.
  hiddenView()->setApplicationNameForUserAgent(webView_->applicationNameForUserAgent());
  const auto self = this->self();
  hiddenView()->setFrameLoadDelegate(std::static_pointer_cast<hv::WebFrameLoadDelegate>(self));
  hiddenView()->setPolicyDelegate(std::static_pointer_cast<hv::WebPolicyDelegate>(self));
  hiddenView()->setResourceLoadDelegate(std::static_pointer_cast<hv::WebResourceLoadDelegate>(self));
  hiddenView()->setUIDelegate(std::static_pointer_cast<hv::WebUIDelegate>(self));
  hiddenView()->setWindowScriptObject("external", pageObject_);
  // The address is loaded as given, without being parsed here.
  hiddenView()->mainFrame().loadRequest(hv::URLRequest(address));
  HVLOG_INFO("StartHiddenURL navigated - {}", address);
}

// ---- panels

void HVBrowserWindowController::runJavaScriptAlertPanelWithMessage(hv::LegacyWebView&, const std::string& message,
                                                                   hv::WebFrame&) {
  hvRunPageAlertPanel(message, panelLevel());
  HVLOG_INFO("javascript displayed alert window: '{}'", message);
}

bool HVBrowserWindowController::runJavaScriptConfirmPanelWithMessage(hv::LegacyWebView&, const std::string& message,
                                                                     hv::WebFrame&) {
  return hvRunPageConfirmPanel(message, panelLevel());
}

void HVBrowserWindowController::addMessageToConsole(hv::LegacyWebView&, const hv::Dictionary& message) {
  HVLOG_ERROR("Message to Console: {}", hv::Value(message).description());
  // Each console message clears the last error first, so only an error-level message with
  // non-empty text leaves it set.
  lastJavascriptErrorString_.reset();
  const std::optional<std::string> text = message.get("message").stringValue();
  if (message.get("MessageLevel").stringValue() == "ErrorMessageLevel" && text && !text->empty())
    lastJavascriptErrorString_ = *text;
  // Any console message also stops the progress cursor.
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
  // From here to the end of the run, or to the message's Cancel, the page's dialogs stay
  // unseen: one asked for meanwhile would cover the message and take its keys.
  auto withheld = std::make_shared<hv::PageDialogsWithheld>();
  HVSettings& settings = HVSettings::settings();
  std::shared_ptr<HVJavaScriptAccessible> page = browserJavaScriptObject_;
  std::weak_ptr<HVBrowserWindowController> weak = self();
  // quit closes the window when the controller is still alive, logs the given line, then asks the
  // page to close with the admin exit code.
  const auto quit = [weak, page](const char* logLine) {
    if (auto self = weak.lock()) self->close();
    HVLOG_INFO("{}", logLine);
    if (page) page->closeBrowserWithExitCode(kAdminQuitExitCode);
  };
  // Without a message, the quit happens at once, and withheld ends with this call.
  if (!settings.displayMessageWhenAdminQuitKeyPressed())
    return quit("app will terminate because user pressed the admin quit key sequence (no message shown to user)");
  hv::Alert alert = hvAdminQuitAlert();
  auto ended = [quit, withheld](long response) {
    if (response == hv::kAlertFirstButtonReturn)
      return quit("app will terminate because user pressed the admin quit key sequence.");
    // The message brought a hidden window forward: the page keeps it hidden.
    HVApplicationWindowLayout& layout = HVApplicationWindowLayout::shared();
    if (layout.isWindowHidden()) layout.hide();
  };
  askOverWindow(alert, std::move(ended));
}

void HVBrowserWindowController::reloadWebView() { webView_->mainFrame().reload(); }

void HVBrowserWindowController::refreshWebView() {
  // A tab (a WK-style view) holding the focus refreshes itself.
  const bool tabHasFocus = fullScreenWindow_ && fullScreenWindow_->firstResponderKind() == hv::ResponderKind::WebView;
  // A refresh from the keyboard also needs allowRefreshFromKeyboard.
  if (!tabHasFocus && HVSettings::settings().allowRefreshFromKeyboard()) reloadWebView();
}
