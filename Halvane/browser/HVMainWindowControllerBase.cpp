/*
 * Holds what both engines' main window controllers share: the full-screen window and the window
 * covering the desktop, loading the home, alternate and loading pages, turning failed loads and
 * ended web processes into the error page, the pop-up context, and tab calls forwarded to the tab
 * host. Engine work goes through calls such as loadRequestInMainView, loadHTMLInMainView and
 * reloadMainView, and `legacy_` selects the legacy engine's texts and log lines. Flags such as
 * isLoadingAlternateHomePage_ and isDisplayingAlert_, together with reloadURL_ and pageLoadURL_,
 * carry state from a load to its error handling. Timers, posted work and filters hold weak
 * pointers, so they do nothing once the controller is gone.
 */
#include "browser/HVMainWindowControllerBase.h"

#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVHomePage.h"
#include "browser/HVLoadErrorText.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// The system's highest window level, used when the settings capture the displays.
constexpr int kCaptureWindowLevel = 2147483631;

// The tab calls' log lines, as each engine's window writes them: {WK-style, legacy}.
enum TabCall { kStartTabUI, kAddTab, kCloseTab, kGetTabs, kEndTabUI };
// Rows follow the TabCall order and the column is picked by `legacy_` as 0 or 1.
constexpr const char* kTabLogLines[][2] = {
    {"start Tab UI in tab HV Browser Window WK Controller called",
     "start Tab UI in tab HV Browser Window Controller called"},
    {"Add Tab in HV Browser Window Controller called", "Add Tab in HV Browser Window Controller called"},
    {"Close Tab in HV Browser Window WK Controller called", "Close Tab in HV Browser Window Controller called"},
    {"GetTabs in HV Browser Window Controller WK called", "GetTabs in HV Browser Window Controller called"},
    {"End Tab UI in tab HV Browser Window WK Controller called",
     "End Tab UI in tab HV Browser Window Controller called"},
};

}  // namespace

HVMainWindowControllerBase::~HVMainWindowControllerBase() {
  // Removes every observer added through observe(). It also invalidates a pending delayed load and
  // detaches this controller as the window's delegate before closing the window, so the close
  // cannot call back into a controller being destroyed.
  for (auto id : observers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  if (pendingPageLoad_) pendingPageLoad_->invalidate();
  violations_.reset();
  if (fullScreenWindow_) {
    fullScreenWindow_->setDelegate(nullptr);
    fullScreenWindow_->close();
  }
  if (undercoverWindow_) undercoverWindow_->close();
}

std::string HVMainWindowControllerBase::describeFrame(hv::Rect frame) {
  // Doubled braces are literal braces for fmt, so {0, 0, 1440, 900} is written "{{0, 0}, {1440,
  // 900}}".
  return fmt::format("{{{{{}, {}}}, {{{}, {}}}}}", frame.x, frame.y, frame.width, frame.height);
}

void HVMainWindowControllerBase::observe(const char* name, std::function<void()> handler) {
  // The id is kept so the destructor can remove it. The observer listens to any sender and ignores
  // the notification's contents.
  observers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
      name, nullptr, [handler = std::move(handler)](const hv::Notification&) { handler(); }));
}

void HVMainWindowControllerBase::applySettingsDomainLists() {
  HVSettings& settings = HVSettings::settings();
  // The whitelist is added to, so repeated calls accumulate; the blacklist is replaced each time.
  domainManager_.addDomainsToWhitelist(HVDomainManager::namesFromValue(settings.domainsToWhitelist()));
  domainManager_.setDomainsToBlacklist(HVDomainManager::namesFromValue(settings.domainsToBlacklist()));
}

std::function<bool(const std::string& frameURL)> HVMainWindowControllerBase::frameURLFilter() {
  // After the controller is gone, every frame URL is refused.
  return [weak = weak_from_this()](const std::string& frameURL) {
    auto self = weak.lock();
    return self && self->domainManager_.allowFrameURL(frameURL);
  };
}

void HVMainWindowControllerBase::setProcessManager(std::shared_ptr<HVProcessManager> processManager) {
  processManager_ = std::move(processManager);
  // browserJavaScriptObject_ must already exist when the process manager is handed over.
  browserJavaScriptObject_->setProcessManager(processManager_);
  // The legacy window's findings include the display set-up.
  violations_->observe(processManager_, legacy_);
}

// ---- the window and its cover

void HVMainWindowControllerBase::makeWindowOnce(const HVScreen& screen, hv::ResponderKind firstResponder) {
  // Only the first call builds the window; later calls keep it, whatever screen they pass.
  if (fullScreenWindow_) return;
  fullScreenWindow_ = hv::Window::make<HVBrowserWindow>(screen.frame);
  // Both calls need shared ownership of the controller; the window reports back to it as delegate
  // and as window controller.
  fullScreenWindow_->setDelegate(shared_from_this());
  fullScreenWindow_->setWindowController(shared_from_this());
  fullScreenWindow_->setFirstResponderKind(firstResponder);
  fullScreenWindow_->contentView()->addSubview(mainView());
}

void HVMainWindowControllerBase::setWindowLevelForMode() {
  // Levels are set only in full-screen mode: display capture uses the system's highest level,
  // otherwise the stored full-screen level applies.
  if (!HVSettings::settings().fullScreenBrowserWindow() || !fullScreenWindow_) return;
  fullScreenWindow_->setLevel(HVSettings::settings().enableCgCaptureDisplay() ? kCaptureWindowLevel
                                                                              : fullscreenWindowLevel_);
}

void HVMainWindowControllerBase::resizeFullscreenWindowForScreen(const HVScreen& screen) {
  // Without a window yet, the window is shown on the screen instead, without a stored offline
  // page.
  if (!fullScreenWindow_) return showFullscreenWindowOnScreen(screen, std::nullopt);
  const bool fullScreen = HVSettings::settings().fullScreenBrowserWindow();
  const Frames frames = framesOnScreen(screen, fullScreen);
  // The cover window gets the same frame as the browser window.
  if (undercoverWindow_) undercoverWindow_->setFrame(frames.window);
  // A window that is not full screen keeps its title bar but cannot be closed or minimised.
  if (!fullScreen)
    fullScreenWindow_->setStyleMask(fullScreenWindow_->styleMask() &
                                    ~(hv::WindowStyle::Closable | hv::WindowStyle::Miniaturizable));
  setWindowLevelForMode();
  fullScreenWindow_->setFrame(frames.window);
  HVLOG_INFO("Resized fullscreen window to fit screen: {}", describeFrame(frames.window));
  HVLOG_INFO("Webview screen size: {}", describeFrame(frames.view));
}

void HVMainWindowControllerBase::hideBrowserWindow() {
  if (fullScreenWindow_) fullScreenWindow_->orderOut();
  if (undercoverWindow_) undercoverWindow_->orderOut();
}

void HVMainWindowControllerBase::showBrowserWindow() {
  // The cover is brought forward first, so the browser window ends up above it.
  if (undercoverWindow_) undercoverWindow_->orderFront();
  if (fullScreenWindow_) fullScreenWindow_->orderFront();
}

void HVMainWindowControllerBase::setSharingType(SharingType type) {
  if (!fullScreenWindow_) return;
  // Maps each sharing type to the window's matching one.
  fullScreenWindow_->setSharingType(type == SharingType::None       ? hv::WindowSharing::None
                                    : type == SharingType::ReadOnly ? hv::WindowSharing::ReadOnly
                                                                    : hv::WindowSharing::ReadWrite);
}

void HVMainWindowControllerBase::close() {
  // Secondary windows are closed even when no main window exists.
  closeAllSecondaryBrowserWindows();
  if (!fullScreenWindow_) return;
  fullScreenWindow_->orderOut();
  fullScreenWindow_->close();
}

void HVMainWindowControllerBase::windowWillClose(hv::Window&) {
  // The cover window is told before it shows, and the program ends 2 seconds later.
  if (undercoverWindow_) undercoverWindow_->windowWillBeExposed();
  HVLOG_INFO("app will terminate because main window closed.");
  hvbrowser::terminateAfter(2.0);
}

void HVMainWindowControllerBase::askOverWindow(hv::Alert& alert, std::function<void(long response)> answer) {
  // Over the window the question is a sheet and the answer comes later; without a window it is
  // app-modal and the answer is called before this returns.
  if (fullScreenWindow_)
    alert.beginSheetModalForWindow(fullScreenWindow_, std::move(answer));
  else
    answer(alert.runModal());
}

// ---- home page and loading page

void HVMainWindowControllerBase::loadDefaultURL() {
  closeAllSecondaryBrowserWindows();
  // Cleared so that a failure of the home page is not sent back here again by loadErrorEndsHere.
  isLoadingAlternateHomePage_ = false;
  const std::string home = homePageURLString();
  HVLOG_INFO("loading default url: {}", home);
  std::optional<hv::Url> url = hv::Url::parse(home);
  // Only the WKWebView side writes an unparsable home page to the system log; both go on to
  // loadPage, which records the state but requests nothing.
  if (!url && !legacy_) hv::SystemLog::log("could not convert home page ({}) to a URL.", home);
  loadPage(url);
}

void HVMainWindowControllerBase::loadAlternateURL() {
  std::optional<std::string> alternate = HVSettings::settings().alternateHomePage();
  // A missing or blank alternate page falls back to the home page.
  if (!alternate || hv::trimmed(*alternate).empty()) return loadDefaultURL();
  closeAllSecondaryBrowserWindows();
  isLoadingAlternateHomePage_ = true;
  std::optional<hv::Url> url = hv::Url::parse(*alternate);
  // The alternate page's host is whitelisted before the load, so the domain check lets it through.
  domainManager_.addToWhitelistUsingURL(url);
  loadPage(url);
}

void HVMainWindowControllerBase::loadLoadingPageAndThenPage(std::optional<hv::Url> url) {
  pageLoadWillStart();
  std::optional<HVLoadingPage> loading = hvLoadingPage();
  if (!loading) {
    // Without a loading page the page itself still loads.
    if (url) loadPage(url);
    return;
  }
  // Marks the loading page as shown; loadPage clears the flag when the real page starts.
  isDisplayingLoadingPage_ = true;
  startDateTimer_ = hv::Clock::shared().now();
  loadHTMLInMainView(loading->html, loading->baseURL);
  if (!url) return;
  // Replaces any earlier pending load, so only the latest target loads after kLoadingPageDelay.
  if (pendingPageLoad_) pendingPageLoad_->invalidate();
  std::weak_ptr<HVMainWindowControllerBase> weak = weak_from_this();
  pendingPageLoad_ = hv::RunLoop::main().scheduleTimer(kLoadingPageDelay, false, [weak, url](hv::Timer&) {
    if (auto self = weak.lock()) self->loadPage(url);
  });
}

void HVMainWindowControllerBase::loadPage(const std::optional<hv::Url>& url) {
  startDateTimer_ = hv::Clock::shared().now();
  pageLoadWillStart();
  HVLOG_INFO("Loading url: '{}'", url ? url->absoluteString() : std::string("(null)"));
  isDisplayingLoadingPage_ = false;
  // The target is remembered before anything shows, so mainViewProcessEnded can reload it. Without
  // a URL it is empty and nothing is requested.
  pageLoadURL_ = url ? url->absoluteString() : std::string();
  if (url) loadRequestInMainView(hv::URLRequest(pageLoadURL_));
}

void HVMainWindowControllerBase::noteFinishedLoad(const std::vector<std::string>& finishedURLs) {
  // Each finished URL is compared with the parsed home page and alternate page. The flag is only
  // ever set here, never cleared.
  std::vector<std::optional<hv::Url>> mainPages{hv::Url::parse(homePageURLString())};
  if (std::optional<std::string> alternate = HVSettings::settings().alternateHomePage())
    mainPages.push_back(hv::Url::parse(*alternate));
  for (const std::string& finished : finishedURLs) {
    std::optional<hv::Url> url = hv::Url::parse(finished);
    for (const auto& page : mainPages)
      if (url && page && *url == *page) hasLoadedMainPage_ = true;
  }
  HVLOG_INFO("finished loading page, was main/alternate page: {}", hasLoadedMainPage_ ? "yes" : "no");
}

// ---- refusals and failed loads

HVRefusedNavigation HVMainWindowControllerBase::refusal() {
  HVRefusedNavigation refused;
  // A raw pointer to this controller's manager, valid only while the controller lives.
  refused.domainManager = &domainManager_;
  refused.processManager = processManager_;
  return refused;
}

bool HVMainWindowControllerBase::loadErrorEndsHere(const hv::WebError& error) {
  // Cancelled loads need nothing. A failed alternate page falls back to the home page once, since
  // loadDefaultURL clears the flag. Any other failure returns false, and the caller goes on to the
  // error page.
  if (hvLogLoadErrorWasCancelled(error.error, error.failingURL)) return true;
  if (!isLoadingAlternateHomePage_) return false;
  isLoadingAlternateHomePage_ = false;
  loadDefaultURL();
  return true;
}

void HVMainWindowControllerBase::showLoadErrorPage(const hv::WebError& error, const std::optional<hv::Url>& failing,
                                                   const std::optional<hv::Url>& home) {
  isDisplayingAlert_ = true;
  // "Try again" reloads the failing page, or the home page when no failing URL is known.
  reloadURL_ = failing ? failing : home;
  // The legacy error page's text is markup.
  HVLoadErrorMessage text = hvLoadErrorMessage(error.error, hvServerHostForErrorText(hvLowerHost(reloadURL_)), legacy_);
  errorTitle_ = text.title;
  errorMessage_ = text.message;
  // errorTitle_ and errorMessage_ keep the unescaped texts on the WKWebView side, while the page
  // always gets escaped ones; for legacy both are markup, so one call serves both.
  errorPageText_ =
      legacy_ ? text : hvLoadErrorMessage(error.error, hvServerHostForErrorText(hvLowerHost(reloadURL_)), true);
  HVLOG_INFO("going to display error message: {}", errorMessage_);
  // Without the bundled error page nothing is loaded, but the texts and reloadURL_ are already
  // set.
  if (std::optional<std::string> page = hvStandardErrorPageURL()) loadRequestInMainView(hv::URLRequest(*page));
}

void HVMainWindowControllerBase::fillErrorPageTexts(hv::WebEngine& engine) const {
  // Set without waiting: the load callbacks must not spin the loop while the engine moves on.
  engine.setElementProperty("error_title", "innerHTML", errorPageText_.title, [](bool) {});
  engine.setElementProperty("error_message", "innerHTML", errorPageText_.message, [](bool) {});
}

void HVMainWindowControllerBase::alertPanelWantsToTryAgain() {
  isDisplayingAlert_ = false;
  // Goes through the loading page again, then to reloadURL_.
  loadLoadingPageAndThenPage(reloadURL_);
}

void HVMainWindowControllerBase::alertPanelWantsToQuit() {
  isDisplayingAlert_ = false;
  close();
  HVLOG_INFO("app will terminate because user chose to quit after javascript alert shown.");
  hvbrowser::setExitCodeAndNotify(0);
  hvbrowser::terminate();
}

void HVMainWindowControllerBase::mainViewProcessEnded(const std::string& shownURL) {
  // Ended before anything showed: the page being loaded is the one to load again.
  const std::string pageURL = shownURL.empty() ? pageLoadURL_ : shownURL;
  const double now = hv::Clock::shared().now();
  // Ends older than kProcessEndSpan seconds are dropped first. With kProcessEndReloads at N, up to
  // N ends within the span reload the page, and end N+1 shows the error page.
  std::erase_if(processEnds_, [now](double at) { return now - at > kProcessEndSpan; });
  processEnds_.push_back(now);
  std::weak_ptr<HVMainWindowControllerBase> weak = weak_from_this();
  if (processEnds_.size() <= kProcessEndReloads) {
    HVLOG_ERROR("The page's web process ended: loading '{}' again ({} of {})", pageURL, processEnds_.size(),
                kProcessEndReloads);
    // From the loop, once the engine has told everyone.
    hv::RunLoop::main().post([weak] {
      if (auto self = weak.lock()) self->reloadMainView();
    });
    return;
  }
  HVLOG_ERROR("The page's web process ended {} times within {} s: showing the error page", processEnds_.size(),
              kProcessEndSpan);
  processEnds_.clear();  // "try again" gets its reloads anew
  // Try again loads the page that was shown; a page of the program's own (the loading or
  // the error page) gives the home page.
  std::optional<hv::Url> page = hv::Url::parse(pageURL);
  // Such a page is reset, so showLoadErrorPage falls back to the home page.
  if (page && page->schemeLower() != "http" && page->schemeLower() != "https") page.reset();
  const hv::WebError error{hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::Unknown, "The page stopped unexpectedly."},
                           pageURL};
  // Posted like the reload. The error and page are captured by value, and the home page is read
  // when the task runs.
  hv::RunLoop::main().post([weak, error, page] {
    if (auto self = weak.lock()) self->showLoadErrorPage(error, page, hv::Url::parse(self->homePageURLString()));
  });
}

// ---- pop-ups and tabs

HVSecondaryWindowContext HVMainWindowControllerBase::popupContext() {
  // A strong pointer is needed for the aliasing shared_ptr below.
  std::shared_ptr<HVMainWindowControllerBase> self = shared_from_this();
  std::weak_ptr<HVMainWindowControllerBase> weak = self;
  return hvpopup::contextOverMainWindow(fullScreenWindow_.get(), fullscreenWindowLevel_,
                                        std::shared_ptr<HVDomainManager>(self, &domainManager_), [weak] {
                                          auto controller = weak.lock();
                                          // Read at each call, so a later setProcessManager takes
                                          // effect. nullptr once the controller is gone.
                                          return controller ? controller->processManager_ : nullptr;
                                        });
}

void HVMainWindowControllerBase::startTabUI(const hv::Dictionary& options) {
  // Each tab call logs its engine's line and then hands the work to tabHost_ unchanged.
  HVLOG_INFO("{}", kTabLogLines[kStartTabUI][legacy_]);
  tabHost_.startTabUI(options);
}

hv::Dictionary HVMainWindowControllerBase::addTab(const hv::Dictionary& request, HVTabPageObject* tab) {
  HVLOG_INFO("{}", kTabLogLines[kAddTab][legacy_]);
  return tabHost_.addTab(request, tab);
}

void HVMainWindowControllerBase::closeTab(const std::string& tabID) {
  HVLOG_INFO("{}", kTabLogLines[kCloseTab][legacy_]);
  tabHost_.closeTab(tabID);
}

hv::Array HVMainWindowControllerBase::getTabs() {
  HVLOG_INFO("{}", kTabLogLines[kGetTabs][legacy_]);
  return tabHost_.getTabs();
}

void HVMainWindowControllerBase::endTabUI() {
  HVLOG_INFO("{}", kTabLogLines[kEndTabUI][legacy_]);
  tabHost_.endTabUI();
}
