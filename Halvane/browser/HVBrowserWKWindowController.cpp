// Construction, the web view and its scripts, the window, the home and loading pages.
#include "browser/HVBrowserWKWindowController.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "browser/HVBrowserExit.h"
#include "browser/HVHomePage.h"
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
#include "hv/run_loop.h"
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
// The script world of the page's clipboard.
constexpr const char* kClipboardWorld = "halvaneClipboard";

// Process-wide: the bundle scripts, the hidden web view, the "-url" answer.
struct ProcessState {
  // The launch-URL check takes this lock, and so do the setter and the reset below.
  std::mutex mutex;
  bool scriptsRead = false;
  std::string clipboardHandlers;
  std::shared_ptr<hv::WKWebView> hiddenWebView;
  // This is the settled answer for the current question; once it is set, lookups return it at once
  // without asking again.
  std::optional<bool> launchURLAccepted;
  // The "-url" question under way: its answer, once given.
  std::shared_ptr<std::optional<bool>> launchURLAsked;
  // This is an optional asynchronous checker installed by setLaunchURLCheck. When it is empty, the
  // value is judged by parsing it as a URL and requiring a non-empty host.
  HVBrowserWKWindowController::LaunchURLCheck launchURLCheck;
  // This is the bound in seconds for the main-loop wait in launchURLAccepted.
  double launchURLCheckSeconds = 0;
};
ProcessState& state() {
  // The state is allocated once and never deleted, so it stays usable while static objects are
  // destroyed at exit.
  static auto* s = new ProcessState;
  return *s;
}

// Whether the "-url" value may be the home page, asked once per run. An answer that comes
// later is waited for with the main loop running, and a lookup made meanwhile waits for that
// same answer; none within the check's bound refuses the value.
bool launchURLAccepted(const std::string& value) {
  ProcessState& s = state();
  // Copies are taken under the lock so that the checker and the wait run unlocked; the checker may
  // call settle synchronously, and settle locks again.
  std::shared_ptr<std::optional<bool>> asked;
  HVBrowserWKWindowController::LaunchURLCheck check;
  double seconds = 0;
  bool ask = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.launchURLAccepted) return *s.launchURLAccepted;
    // Only the first caller of a question starts the check; later callers share the same answer
    // slot and only wait.
    if (!s.launchURLAsked) {
      s.launchURLAsked = std::make_shared<std::optional<bool>>();
      ask = true;
    }
    asked = s.launchURLAsked;
    check = s.launchURLCheck;
    seconds = s.launchURLCheckSeconds;
  }
  // settle keeps the first answer only. It caches the answer only while this slot is still the
  // current question, so an answer that arrives after setLaunchURLCheck or resetProcessState
  // replaced the slot stays local to its callers.
  auto settle = [asked](bool accepted) {
    ProcessState& s = state();
    std::lock_guard lock(s.mutex);
    if (asked->has_value()) return;
    *asked = accepted;
    if (s.launchURLAsked == asked) s.launchURLAccepted = accepted;
  };
  // runUntil polls this as its stop condition.
  auto given = [asked] {
    std::lock_guard lock(state().mutex);
    return asked->has_value();
  };
  if (ask) {
    if (check) {
      check(value, settle);
    } else {
      std::optional<hv::Url> url = hv::Url::parse(value);
      // Without a checker the answer is immediate: the value is accepted only if it parses and has
      // a non-empty host.
      settle(url && url->host() && !url->host()->empty());
    }
  }
  // The loop runs only while no answer is there. A false result from runUntil means the bound
  // passed first, and even then settle(false) loses to an answer that came in just before it.
  if (!given() && !hv::RunLoop::main().runUntil(given, seconds)) {
    HVLOG_WARNING("The \"-url\" host check did not answer in time: the value is not the home page");
    settle(false);
  }
  std::lock_guard lock(s.mutex);
  // By this point the slot holds an answer, from the checker, the fallback or the timeout.
  return asked->value_or(false);
}

std::string readBundleScript(const char* name) {
  std::optional<std::string> path = hv::Bundle::main().pathForResource(name, "js");
  // A missing resource or an unreadable file yields an empty script, and that empty text is still
  // added as the clipboard user script later.
  if (!path) {
    HVLOG_WARNING("No {}.js in the bundle's resources", name);
    return {};
  }
  hv::Result<std::string> text = hv::files::readText(*path);
  return text.ok() ? *text : std::string();
}

// The script is read once per process; resetProcessState clears the flag so the next setup reads
// the file again.
void readBundleScriptsOnce() {
  ProcessState& s = state();
  if (s.scriptsRead) return;
  s.clipboardHandlers = readBundleScript("ClipboardHandlers");
  s.scriptsRead = true;
}

// Locked means users may not switch between whitelisted apps and, in addition, either the
// accessibility lockdown is on or no accessibility processes are configured. This decides between
// the locked and switching window levels.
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

// The standard error page's buttons: honoured only from the program's own pages, while the
// window shows its error page.
class ErrorPageAnswers : public hv::WKScriptMessageHandler {
 public:
  explicit ErrorPageAnswers(std::weak_ptr<HVBrowserWKWindowController> window) : window_(std::move(window)) {}
  void didReceiveScriptMessage(hv::WKWebView&, const hv::ScriptMessage& message) override {
    auto window = window_.lock();
    std::optional<hv::Url> frame = hv::Url::parse(message.frameInfo.url);
    if (!window || !frame || !hvIsBundlePage(*frame) || !window->isDisplayingErrorPage()) return;
    // A body that is not a string gives nullopt, which matches neither answer, so the posted task
    // then does nothing.
    const std::optional<std::string> answer = message.body.stringValue();
    // The answer loads another page or ends the run: once the page's message has returned.
    hv::RunLoop::main().post([weak = window_, tryAgain = answer == "tryAgain", quit = answer == "quit"] {
      // The window is looked up again because it can close before the posted task runs.
      auto window = weak.lock();
      if (!window) return;
      if (tryAgain) window->alertPanelWantsToTryAgain();
      if (quit) window->alertPanelWantsToQuit();
    });
  }

 private:
  std::weak_ptr<HVBrowserWKWindowController> window_;
};

}  // namespace

// ---- construction

std::shared_ptr<HVBrowserWKWindowController> HVBrowserWKWindowController::create() {
  return made<HVBrowserWKWindowController>();
}

HVBrowserWKWindowController::HVBrowserWKWindowController() : HVMainWindowControllerBase(HVBrowserEngine::WKWebView) {}

// Its pop-ups close with it.
HVBrowserWKWindowController::~HVBrowserWKWindowController() { windowControllerHandler_->closeAll(); }

// Replacing the checker drops the cached answer and the question slot, so the next lookup asks the
// new checker. A question still pending keeps its own slot but no longer caches its answer.
void HVBrowserWKWindowController::setLaunchURLCheck(LaunchURLCheck check, double seconds) {
  std::lock_guard lock(state().mutex);
  state().launchURLCheck = std::move(check);
  state().launchURLCheckSeconds = seconds;
  state().launchURLAccepted.reset();
  state().launchURLAsked.reset();
}

// The checker and its bound stay in place; only the cached answers, the script flag and the hidden
// view are cleared.
void HVBrowserWKWindowController::resetProcessState() {
  ProcessState& s = state();
  std::lock_guard lock(s.mutex);
  s.scriptsRead = false;
  s.hiddenWebView.reset();
  s.launchURLAccepted.reset();
  s.launchURLAsked.reset();
}

const std::shared_ptr<hv::WKWebView>& HVBrowserWKWindowController::hiddenWebView() const {
  return state().hiddenWebView;
}

void HVBrowserWKWindowController::init() {
  HVSettings& settings = HVSettings::settings();
  // Device facts for the service client, read from a page object of their own.
  {
    // The facts come from a separate HVJavaScriptAccessible made only for this, not from the page
    // object created in setupWKWebView.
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
    // The virtual-machine flag is sent as the fixed text "NO" instead of being read from the facts
    // object.
    client.setIsVirtualMachineDetected(std::string("NO"));
    client.setGetSessionProperty(facts.getSessionProperties());
  }

  // The web view and the page object must exist first, because the violation page and the level
  // code below use contentView_ and browserJavaScriptObject_.
  setupWKWebView();
  // The lambda reads processManager_ each time it is called, so the violation page sees later
  // changes. It captures this, so it must not outlive the controller.
  violationPage_ = std::make_shared<HVWKViolationPage>(contentView_, [this] { return processManager_; });
  violations_ = std::make_unique<HVViolationHandler>(*this, violationPage_);

  observe(kAdminQuitKeysPressedNotification, whenAlive(&HVBrowserWKWindowController::quitKeyPressed));
  applySettingsDomainLists();

  // An HTTP home page from the settings is added to the whitelist so the window can load it.
  if (std::optional<std::string> home = settings.homePage(); home && hvIsHTTPAddress(*home))
    domainManager_.addToWhitelistUsingURL(hvParseEscapingWhenNeeded(*home));

  const auto& internetActive = HVSettings::host().isInternetActive;  // the offline store's flag
  // A missing callback counts as offline: the window takes the locked level, and the
  // missing-settings check is skipped.
  if (!(internetActive && internetActive())) {
    fullscreenWindowLevel_ = kLockedLevel;
  } else {
    // With the internet active but no settings loaded, the run ends. shutdownApplImmediately_ is
    // set, exit code 1 is recorded, the loop spins for three seconds, and then termination is
    // requested.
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
  // The cover level follows the full-screen level: kLockedLevel pairs with kLockedCoverLevel, and
  // any other level with kSwitchingCoverLevel.
  undercoverWindowLevel_ = fullscreenWindowLevel_ == kLockedLevel ? kLockedCoverLevel : kSwitchingCoverLevel;
  browserJavaScriptObject_->setMainBrowserWindowLevel(fullscreenWindowLevel_);

  observe(kRefreshWebViewNotification, whenAlive(&HVBrowserWKWindowController::refreshWKWebView));
  observe(kZoomOutNotification, whenAlive(&HVBrowserWKWindowController::zoomOutWKWebView));
  observe(kZoomInNotification, whenAlive(&HVBrowserWKWindowController::zoomInWKWebView));
  observe(kResetZoomLevelNotification, whenAlive(&HVBrowserWKWindowController::resetZoomLevelInWKWebView));
}

// ---- the web view

void HVBrowserWKWindowController::setupWKWebView() {
  // The scripts must be read before addUserScripts injects clipboardHandlers.
  readBundleScriptsOnce();
  HVSettings& settings = HVSettings::settings();
  hv::WKWebViewConfiguration configuration;
  // The page object is created here and registered process-wide together with this controller, so
  // script calls from the page reach this window.
  browserJavaScriptObject_ = std::make_shared<HVJavaScriptAccessible>();
  HVJavaScriptAccessible::setBrowserWindowController(self());
  HVJavaScriptAccessible::setJSAccessible(browserJavaScriptObject_);
  browserJavaScriptObject_->setDomainManager(frameURLFilter());
  auto logger = std::make_shared<SettingsMessageLogger>();
  // Both settings messages go to one handler, which only logs them.
  configuration.userContentController->addScriptMessageHandler(logger, "openSettings");
  configuration.userContentController->addScriptMessageHandler(logger, "closeSettings");
  // The error-page handler keeps only a weak reference to this window.
  configuration.userContentController->addScriptMessageHandler(std::make_shared<ErrorPageAnswers>(self()),
                                                               "hvErrorPage");
  // With no view yet, the scripts only go into the configuration and nothing is evaluated.
  addUserScripts(*configuration.userContentController, nullptr);
  // Private browsing mode gives the view a non-persistent data store.
  configuration.nonPersistentDataStore = settings.privateBrowsingMode();
  configuration.applicationNameForUserAgent = applicationNameForUserAgent(browserJavaScriptObject_.get());

  contentView_ = std::make_shared<hv::WKWebView>(hv::Rect(), std::move(configuration));
  contentView_->setFillsParent(true);
  applyPreferences();
  // The attachment takes the bridge's own navigations and hands every other one to this window.
  pageAttachment_ = WebViewJavascriptBridge::bridge(browserJavaScriptObject_, *contentView_,
                                                    std::static_pointer_cast<hv::WKNavigationDelegate>(self()))
                        .wk;
  contentView_->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(self()));
  browserJavaScriptObject_->startSetTickCountTimer();
}

// At setup this is called with no web view, and on reconfigure with the live view. Only with a
// view are the clipboard scripts also run on the page already shown and the context-menu notice
// logged.
void HVBrowserWKWindowController::addUserScripts(hv::WKUserContentController& controller, hv::WKWebView* webView) {
  HVWKPageAttachment::addPromptWrapper(controller);
  addClipboardScripts(controller, webView);
  if (!HVSettings::settings().isDebuggingEnabled()) {
    // Outside debugging, a document-end script cancels every contextmenu event. This comes on top
    // of setAllowsContextMenu in applyPreferences.
    controller.addUserScript({"document.addEventListener('contextmenu', event => event.preventDefault());",
                              hv::UserScriptInjectionTime::AtDocumentEnd, false});
    if (webView) HVLOG_INFO("Context menu disabled (inspect element blocked)");
  }
}

void HVBrowserWKWindowController::addClipboardScripts(hv::WKUserContentController& controller, hv::WKWebView* webView) {
  HVSettings& settings = HVSettings::settings();
  // When the internal clipboard is off, no clipboard script is added at all.
  if (!settings.internalClipBoard()) return;
  // In a world of their own: the page's scripts can neither reach nor switch off the rule.
  const auto addAndRun = [&](const std::string& script, const char* failure) {
    // Scripts added at document start reach every later page, and the immediate evaluation below
    // covers the page that is already loaded.
    controller.addUserScript({script, hv::UserScriptInjectionTime::AtDocumentStart, false, kClipboardWorld});
    if (!webView) return;
    webView->evaluateJavaScript(script, kClipboardWorld,
                                [failure = std::string(failure)](hv::Result<hv::Value> result) {
                                  // A failed evaluation is only logged; the user script stays
                                  // registered.
                                  if (!result.ok()) HVLOG_INFO("{}{}", failure, result.error().description);
                                });
  };
  addAndRun(state().clipboardHandlers, "Clipboard: error injecting handler: ");
  const bool delayed = settings.delayAdvancedSecurityChecks();
  // For example, with delayed checks on, this injects "window.__hvClipboardEnabled = true;
  // window.__hvDelayedSecurityMode = true;".
  addAndRun(fmt::format("window.__hvClipboardEnabled = true; window.__hvDelayedSecurityMode = {};",
                        delayed ? "true" : "false"),
            "Clipboard: error injecting init code: ");
  if (delayed) {
    // The page starts with what the desktop's clipboard holds.
    hv::Clipboard& clipboard = hv::Clipboard::shared();
    // The legacy string type is tried first and then plain text; an empty legacy string counts as
    // missing.
    std::optional<std::string> text = clipboard.text(hv::kClipboardTypeLegacyString);
    if (!text || text->empty()) text = clipboard.text(hv::kClipboardTypePlainText);
    // The text is copied only when there is some and the page object has its system service.
    if (text && !text->empty() && browserJavaScriptObject_ && browserJavaScriptObject_->services().system) {
      browserJavaScriptObject_->services().system->setClipboard(*text);
      HVLOG_INFO("Copied system pasteboard to internal clipboard: {} bytes (delayedSecurity=enabled)", text->size());
    } else {
      HVLOG_INFO("No system pasteboard is empty");
    }
  } else {
    // Without delayed checks, every page starts with an empty page clipboard.
    addAndRun("initializeClipboard('');", "Clipboard: error initializing empty clipboard: ");
    HVLOG_INFO("Initialized internal clipboard empty");
  }
}

std::string HVBrowserWKWindowController::applicationNameForUserAgent(HVJavaScriptAccessible* page) {
  // For example, with the name and version "Name 2.0" on OS 11.4 or later over Wi-Fi, this becomes
  // "Name 2.0/WKWebView/WebRTC wifi" before hvUserAgentApplicationName shapes it.
  std::string name = fmt::format("{}/WKWebView", hvApplicationNameWithVersion());
  const hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  if (os.atLeast(11, 4)) name = fmt::format("{}/WebRTC", name);
  // The page object may be null, and then no wifi tag is added.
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
  // All user scripts are removed and added again so that changed clipboard and debugging settings
  // take effect.
  controller.removeAllUserScripts();
  // Passing the view also runs the clipboard scripts on the page that is already shown.
  addUserScripts(controller, contentView_.get());
  applyPreferences();
  // The levels are recomputed from lockedMode and pushed to whichever windows exist.
  applyLevels(true);
  HVLOG_INFO("WKWebView properties reconfigured");
}

// Unlike init, this ignores the internet-active flag: the level comes from lockedMode alone.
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
  // The windows exist only after showFullscreenWindowOnScreen, so before that only the page object
  // learns the level.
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
  HVLOG_INFO("The display has a notch {}", describeFrame(screen.frame));
  HVLOG_INFO("The display has no notch.");
  return screen.frame;
}

HVMainWindowControllerBase::Frames HVBrowserWKWindowController::framesOnScreen(const HVScreen& screen, bool) const {
  const hv::Rect window = usableRect(screen);
  // The window frame is in screen coordinates, and the content frame is the same size at the
  // origin. For example, a 1440x900 screen at (100,0) gives a window of {100,0,1440,900} and
  // content of {0,0,1440,900}.
  return {window, {0, 0, window.width, window.height}};
}

void HVBrowserWKWindowController::showFullscreenWindowOnScreen(const HVScreen& screen,
                                                               std::optional<std::string> html) {
  HVSettings& settings = HVSettings::settings();
  const bool fullScreen = settings.fullScreenBrowserWindow();
  makeWindowOnce(screen, hv::ResponderKind::WebView);
  hv::Rect rect = usableRect(screen);
  HVLOG_INFO("The Screen frame in wkWebView is {}", describeFrame(rect));
  // The web view fills the window's content: a title bar here is the desktop's, outside it.
  if (fullScreen && !undercoverWindow_) {
    undercoverWindow_ = hv::Window::make<NBBlackBackgroundCoverWindow>(screen.frame);
    undercoverWindow_->setLevel(undercoverWindowLevel_);
    undercoverWindow_->orderFront();
  }
  // The window takes the screen's full frame; rect above is only logged.
  fullScreenWindow_->setFrame(screen.frame);
  fullScreenWindow_->setTitle(settings.realAppName());
  setWindowLevelForMode();
  fullScreenWindow_->makeKeyAndOrderFront();
  fullScreenWindow_->makeFirstResponder(contentView_);

  // Given HTML counts as the main page being loaded and is shown with an empty base URL. Otherwise
  // the loading page comes first and then the home page.
  if (html && !html->empty()) {
    hasLoadedMainPage_ = true;
    contentView_->loadHTMLString(*html, "");
  } else {
    loadLoadingPageAndThenPage(hv::Url::parse(homePageURLString()));
  }
  // The level is applied again once the load has started.
  setWindowLevelForMode();
}

// ---- home page and loading page

std::string HVBrowserWKWindowController::homePageURLString() const {
  // The order is: a custom default URL, then an accepted "-url" argument, then the settings' home
  // page with the local server address.
  if (customDefaultURL_) return customDefaultURL_->absoluteString();

  if (std::optional<std::string> value = hvLaunchURLArgument())
    if (launchURLAccepted(*value)) return hv::percentEncode(*value, hv::CharSet::legacyUrlAllowed());
  return hvSettingsHomePageWithLocalServerAddress();
}

void HVBrowserWKWindowController::startHiddenURL(const std::string& address) {
  ProcessState& s = state();
  // There is one hidden view per process; later calls are ignored until resetProcessState clears
  // it.
  if (s.hiddenWebView) {
    HVLOG_INFO("StartHiddenURL Ignored - {}", address);
    return;
  }
  readBundleScriptsOnce();
  hv::WKWebViewConfiguration configuration;
  // The hidden view gets only the prompt wrapper, with no clipboard scripts, no context-menu
  // script and no message handlers.
  HVWKPageAttachment::addPromptWrapper(*configuration.userContentController);
  configuration.nonPersistentDataStore = HVSettings::settings().privateBrowsingMode();
  s.hiddenWebView = std::make_shared<hv::WKWebView>(hv::Rect(), std::move(configuration));
  // This controller becomes the hidden view's navigation and UI delegate, just as it is for the
  // visible view.
  s.hiddenWebView->setNavigationDelegate(std::static_pointer_cast<hv::WKNavigationDelegate>(self()));
  s.hiddenWebView->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(self()));
  s.hiddenWebView->loadRequest(hv::URLRequest(address));
  HVLOG_INFO("StartHiddenURL navigated - {}", address);
}
