/*
 * Pop-ups for the WK engine, plus what both engines share. Functions in hvpopup derive level,
 * frame, link policy and trust answers from an HVSecondaryWindowContext taken from the main
 * window. HVSecondaryWindow owns the hv::Window and tracks whether the pop-up shows a page,
 * closing it when a load leaves it empty or ends in a download.
 * HVSecondaryBrowserWKWindowController routes a WKWebView's delegate calls into these.
 * HVSecondaryWindowList::open admits a new-window request through the filter, creates the
 * controller and holds it until windowWillClose removes it or closeAll closes everything.
 */
#include "browser/HVSecondaryBrowserWindow.h"

#include <algorithm>
#include <utility>

#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVCertificatePinning.h"
#include "browser/HVDomainManager.h"
#include "browser/HVNavigationRefusal.h"
#include "browser/HVSecondaryBrowserWindowController.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/host_info.h"
#include "hv/run_loop.h"
#include "hv/strings.h"

namespace {

// When false, decideNavigation leaves its default HVPinCheck untouched and answerChallenge skips
// the pins entirely.
bool pinningOn() {
  return HVSettings::settings().DomainCertificateCheckEnabled() &&
         hv::HostInfo::shared().operatingSystemVersion().atLeast(10, 12);
}

}  // namespace

// ---- placement and level

namespace hvpopup {

// Examples: main level 2 gives nullopt (a floating panel), 5 gives 8, 8 gives 18, and 20 gives 30.
std::optional<int> windowLevelForMainLevel(int mainLevel) {
  if (mainLevel <= 2) return std::nullopt;
  return mainLevel >= 8 ? mainLevel + 10 : 8;
}

// Example: a main frame of {0, 0, 1440, 900} gives {20, 20, 1400, 860}. With the browser window
// full-screen the height drops to 837.
hv::Rect frameOverMainWindow(hv::Rect mainFrame, bool fullScreenBrowserWindow) {
  hv::Rect frame{mainFrame.x + 20, mainFrame.y + 20, mainFrame.width - 40, mainFrame.height - 40};
  if (fullScreenBrowserWindow) frame.height -= 23;
  return frame;
}

// Matching ignores case, so "Width" counts. Any single one of x, y, width or height is enough; an
// empty list gives false.
bool placementSpecified(const std::vector<std::string>& windowFeatureNames) {
  return std::any_of(windowFeatureNames.begin(), windowFeatureNames.end(), [](const std::string& name) {
    const std::string lower = hv::lowered(name);
    return lower == "x" || lower == "y" || lower == "width" || lower == "height";
  });
}

// Without a main window, the passed level is used and the frame stays an empty hv::Rect{}.
HVSecondaryWindowContext contextOverMainWindow(const hv::Window* mainWindow, int mainWindowLevel,
                                               std::shared_ptr<HVDomainManager> domainManager,
                                               std::function<std::shared_ptr<HVProcessManager>()> processManager) {
  HVSecondaryWindowContext context;
  context.mainWindowLevel = mainWindow ? mainWindow->level() : mainWindowLevel;
  context.mainWindowFrame = mainWindow ? mainWindow->frame() : hv::Rect{};
  context.domainManager = std::move(domainManager);
  context.processManager = std::move(processManager);
  return context;
}

bool loadsFirstRequest(const hv::URLRequest& request) {
  // The prefix test ignores case, so "ABOUT:BLANK#top" is not loaded either. Other about:
  // addresses are still loaded.
  return !request.url.empty() && !hv::lowered(request.url).starts_with("about:blank");
}

void placeOverMainWindow(hv::Window& window, hv::Rect mainFrame, bool placementSpecified) {
  // The full-screen setting is read when the pop-up is placed, not stored in the context.
  if (!placementSpecified)
    window.setFrame(frameOverMainWindow(mainFrame, HVSettings::settings().fullScreenBrowserWindow()));
}

void decideNavigation(const HVSecondaryWindowContext& context, const hv::URLRequest& request,
                      std::function<void(hv::NavigationActionPolicy)> decide, bool decideOnly) {
  // Order: an empty URL is cancelled first. The filter comes next, then the pins, which are
  // checked only for a request the filter allows.
  if (request.url.empty()) return decide(hv::NavigationActionPolicy::Cancel);
  // The main window's filter is locked for this decision. Once that window is gone the lock yields
  // nothing, so `allowed` is false and every link is refused.
  std::shared_ptr<HVDomainManager> domainManager = context.domainManager.lock();
  const bool allowed = domainManager && domainManager->allowFollowingLinkWithRequest(request);
  HVPinCheck pin;
  if (allowed && pinningOn()) pin = HVCertificatePinning::shared().checkCertificateForRequest(request);
  if (allowed && pin.certificateOK) return decide(hv::NavigationActionPolicy::Allow);

  // A pop-up carries the main window's filter and pins: what they refuse does not load.
  decide(hv::NavigationActionPolicy::Cancel);
  // With decideOnly, the refusal gets its answer and nothing more: no log, no report, no alert.
  if (decideOnly) return;
  HVRefusedNavigation refused;
  refused.request = request;
  refused.pin = pin;
  // When the pins were not checked, or left no host, the request's own host fills in, so a
  // %domain% alert still has a name.
  if (refused.pin.checkedHost.empty()) refused.pin.checkedHost = hvLowerHost(request.URL());
  refused.domainManager = domainManager.get();
  // The process manager is fetched at refusal time and may be null.
  refused.processManager = context.processManager ? context.processManager() : nullptr;
  // A filter refusal alone goes no further than the log; a pin failure is the legacy
  // window's: "NAME Request Denied" with "OK".
  refused.legacyWindow = true;
  hvHandleDisallowedRequest(refused);
}

void answerChallenge(const HVSecondaryWindowContext& context, const hv::AuthenticationChallenge& challenge,
                     std::function<void(hv::AuthChallengeDisposition)> answer) {
  const hv::ServerTrust& trust = challenge.serverTrust;
  const std::string host = hv::lowered(trust.host);
  // The pins are checked before trust, so a pinned host is refused even when the system trusts its
  // certificate.
  if (pinningOn() && HVCertificatePinning::shared().pinsRefuse(trust, host))
    return answer(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  // A certificate counts as trusted if it is already marked trusted, passes evaluation, or belongs
  // to a host the user accepted in the main window.
  const bool trusted =
      trust.trusted || hv::evaluateServerTrust(trust).ok() || (context.isTrustedHost && context.isTrustedHost(host));
  // A pop-up asks nobody: an untrusted server is refused.
  if (!trusted) {
    HVLOG_INFO("Pop-up refused an untrusted certificate of '{}'", host);
    return answer(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  }
  // A host accepted only through evaluation or the user's choice is added to the shared trust
  // exceptions before the credential is used.
  if (!trust.trusted) hv::TrustExceptions::shared().allow(host);
  answer(hv::AuthChallengeDisposition::UseCredential);
}

}  // namespace hvpopup

// ---- what pop-ups share

HVSecondaryWindow::~HVSecondaryWindow() {
  // The delegate is cleared before closing, so the closing window does not call back into an
  // object that is being destroyed.
  if (window_ && !window_->isClosed()) {
    window_->setDelegate(nullptr);
    window_->close();
  }
}

// `self` is passed in because a base class cannot call the derived class's shared_from_this. It
// must be the pointer that owns this object.
void HVSecondaryWindow::makeWindow(const std::shared_ptr<HVSecondaryWindow>& self) {
  window_ = hv::Window::create(std::string(), hvpopup::kWindowRect);
  window_->setStyleMask(hvpopup::kWindowStyle);
  window_->setDelegate(self);
  window_->setWindowController(self);
}

// Does nothing when no window was made or the window is already closed, so calling it twice is
// harmless.
void HVSecondaryWindow::close() {
  if (window_ && !window_->isClosed()) window_->close();
}

void HVSecondaryWindow::readyToShow(const std::vector<std::string>& windowFeatures) {
  // Acts once, and only when the engine reports placement features that were not known at
  // creation. The first rectangle then replaces placeOverMainWindow's inset frame.
  if (placementSpecified_ || !hvpopup::placementSpecified(windowFeatures)) return;
  placementSpecified_ = true;
  window_->setFrame(hvpopup::kWindowRect);
}

void HVSecondaryWindow::leaveList(std::shared_ptr<HVSecondaryWindow> self) {
  // The posted lambda keeps the last reference alive until the main run loop runs it, after the
  // current callback returns. Without it, remove() below could free this object mid-callback.
  hv::RunLoop::main().post([keep = std::move(self)] {});
  if (auto list = context_.list.lock()) list->remove(this);
}

void HVSecondaryWindow::pageCommitted(const std::string& url) {
  // The comparison ignores case, and any about: address (not only about:blank) is not a page. Once
  // set, the flag is never cleared.
  if (!url.empty() && !hv::lowered(url).starts_with("about:")) showsPage_ = true;
}

void HVSecondaryWindow::mainFrameLoadEnded(bool refused) {
  // Only one empty check runs at a time, and none runs once a real page has committed.
  if (showsPage_ || emptyCheckPending_ || !window_ || window_->isClosed()) return;
  emptyCheckPending_ = true;
  // After the engine's callback: a load the page started instead is under way by then.
  std::weak_ptr<hv::WindowOwner> weak = window_->windowController();
  // The pop-up is reached weakly through its window controller, so a pending check does not keep a
  // closed pop-up alive. A refused load sets afterFailure to false, so that load being current
  // does not keep the window.
  hv::RunLoop::main().post([weak, afterFailure = !refused] {
    if (auto self = std::dynamic_pointer_cast<HVSecondaryWindow>(weak.lock())) self->closeIfEmpty(afterFailure);
  });
}

void HVSecondaryWindow::closeIfEmpty(bool afterFailure) {
  emptyCheckPending_ = false;
  if (keepsItsWindow(afterFailure)) return;
  // A blank page the opener wrote into (a printout, say) is a page of its own.
  std::weak_ptr<hv::WindowOwner> weak = window_->windowController();
  // Anything other than the string 'page' counts as empty, including a script error, and the
  // window is closed.
  evaluateInView("document.body && document.body.firstChild ? 'page' : 'empty'",
                 [weak, afterFailure](hv::Result<hv::Value> result) {
                   auto self = std::dynamic_pointer_cast<HVSecondaryWindow>(weak.lock());
                   // Checked again in the callback: a page may have committed, or the window
                   // closed, while the script ran.
                   if (!self || self->keepsItsWindow(afterFailure)) return;
                   if (result.ok() && result->isString() && *result->asString() == "page") return;
                   self->closeSoon("its load ended with no page of its own");
                 });
}

bool HVSecondaryWindow::keepsItsWindow(bool afterFailure) const {
  // A download decided for the load ends it at once, before the engine asks where the file
  // goes; the view must still be there then, and the window closes with that answer.
  return showsPage_ || closesOnDownload_ || window_->isClosed() || (afterFailure && viewIsLoading());
}

bool HVSecondaryWindow::windowHandleKeyDown(hv::Window& window, const hv::Event& event) {
  // Key code 13 with Control or Command is accepted. Example: Ctrl+W closes; Command+Shift+W does
  // not, and returns false so the event goes on.
  constexpr uint16_t kWKeyCode = 13;
  constexpr uint64_t kCommandKeys = hv::ModifierFlag::Control | hv::ModifierFlag::Command;
  constexpr uint64_t kOtherKeys = hv::ModifierFlag::Shift | hv::ModifierFlag::Option;
  if (event.keyCode != kWKeyCode || !(event.modifierFlags & kCommandKeys) || (event.modifierFlags & kOtherKeys))
    return false;
  HVLOG_INFO("Pop-up closed by the close command");
  window.performClose();
  return true;
}

hv::NavigationResponsePolicy HVSecondaryWindow::decideResponse(const hv::NavigationResponse& response) {
  const hv::NavigationResponsePolicy policy = downloadRule_.decideResponse(response);
  // Allowed responses, sub-frame responses and pop-ups that already show a page pass through
  // unchanged. Every path returns the rule's policy as decided.
  if (policy == hv::NavigationResponsePolicy::Allow || !response.isForMainFrame || showsPage_) return policy;
  // A download keeps the window until downloadDestination runs; a refusal closes it right away.
  if (policy == hv::NavigationResponsePolicy::Download)
    closesOnDownload_ = true;
  else
    closeSoon("its load ended in a download decision");
  return policy;
}

std::optional<std::string> HVSecondaryWindow::downloadDestination(const hv::DownloadRequest& download) {
  std::optional<std::string> destination = HVDownloadRule::destinationFor(download);
  // std::exchange clears the flag, so only the first destination request after the decision closes
  // the window.
  if (std::exchange(closesOnDownload_, false)) closeSoon("its load ended in a download decision");
  return destination;
}

void HVSecondaryWindow::closeSoon(const char* reason) {
  HVLOG_INFO("Pop-up closed: {}", reason);
  // The posted lambda holds its own copy of window_, so the window is closed even if this object
  // is freed before the lambda runs.
  hv::RunLoop::main().post([window = window_] {
    if (window && !window->isClosed()) window->close();
  });
}

// ---- the WK-style pop-up

std::shared_ptr<HVSecondaryBrowserWKWindowController> HVSecondaryBrowserWKWindowController::create(
    const hv::WKWebViewConfiguration& configuration, const hv::URLRequest& request, HVSecondaryWindowContext context,
    bool placementSpecified) {
  // The constructor is private, so make_shared cannot be used. setUp runs after construction
  // because shared_from_this needs the owning pointer to exist first.
  std::shared_ptr<HVSecondaryBrowserWKWindowController> controller(
      new HVSecondaryBrowserWKWindowController(std::move(context), placementSpecified));
  controller->setUp(configuration);
  // The view must exist before the load, which is why setUp comes first.
  if (hvpopup::loadsFirstRequest(request)) controller->webView_->loadRequest(request);
  return controller;
}

HVSecondaryBrowserWKWindowController::~HVSecondaryBrowserWKWindowController() {
  // The delegates are cleared so the view, which may outlive the controller, does not call into a
  // destroyed controller.
  if (webView_) {
    webView_->setUIDelegate({});
    webView_->setNavigationDelegate({});
  }
}

void HVSecondaryBrowserWKWindowController::setUp(const hv::WKWebViewConfiguration& configuration) {
  // Must come first: everything below uses window_.
  makeWindow(shared_from_this());

  webView_ = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, kWindowRect.width, kWindowRect.height}, configuration);
  webView_->setFillsParent(true);
  window_->contentView()->addSubview(webView_);
  window_->setFirstResponderKind(hv::ResponderKind::WebView);
  webView_->setNavigationDelegate(std::static_pointer_cast<hv::WKNavigationDelegate>(shared_from_this()));
  webView_->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(shared_from_this()));

  const std::string userAgent = HVBrowserWKWindowController::applicationNameForUserAgent();
  HVLOG_INFO("Value of safariVersion {}", HVSettings::settings().safariVersion());
  webView_->setCustomUserAgent(userAgent);

  // The pop-up's level is always the main window's plus 10, whatever windowLevelForMainLevel would
  // give.
  window_->setLevel(context_.mainWindowLevel + kLevelAboveMainWindow);
  hvpopup::placeOverMainWindow(*window_, context_.mainWindowFrame, placementSpecified_);
  window_->makeKeyAndOrderFront();
  window_->makeFirstResponder(webView_);
}

void HVSecondaryBrowserWKWindowController::windowWillClose(hv::Window&) {
  // Loading stops before the controller leaves the list, so no load callbacks arrive for a pop-up
  // on its way out.
  webView_->stopLoading();
  leaveList(shared_from_this());
}

// ---- link policy

void HVSecondaryBrowserWKWindowController::decidePolicyForNavigationAction(
    hv::WKWebView&, const hv::NavigationAction& action,
    std::function<void(hv::NavigationActionPolicy)> decisionHandler) {
  if (hvIsSubframeLoad(action)) return decisionHandler(hv::NavigationActionPolicy::Allow);
  // A Cancel here becomes AllowUnlessMainFrame, and any other answer passes through. The handler
  // is captured by reference, which holds because decideNavigation calls `decide` before it
  // returns.
  if (hvRefusalWaitsForFrame(action)) {
    // Refused in the main frame only: the engine asks again when it is the main frame's load.
    return hvpopup::decideNavigation(
        context_, action.request,
        [&decisionHandler](hv::NavigationActionPolicy policy) {
          decisionHandler(
              policy == hv::NavigationActionPolicy::Cancel ? hv::NavigationActionPolicy::AllowUnlessMainFrame : policy);
        },
        /*decideOnly=*/true);
  }
  // The flag records the policy given to the engine. When a refusal ends the run, decideNavigation
  // does not return and this line is never reached.
  bool refused = false;
  hvpopup::decideNavigation(context_, action.request, [&](hv::NavigationActionPolicy policy) {
    refused = policy == hv::NavigationActionPolicy::Cancel;
    decisionHandler(policy);
  });
  // A refused load is the view's current one, so the empty check is told it was refused (not
  // failed).
  if (refused) mainFrameLoadEnded(true);
}

void HVSecondaryBrowserWKWindowController::didReceiveAuthenticationChallenge(
    hv::WKWebView&, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  hvpopup::answerChallenge(context_, challenge, std::move(completionHandler));
}

void HVSecondaryBrowserWKWindowController::didFinishNavigation(hv::WKWebView& webView, const hv::Navigation&) {
  // The page's title becomes the window's; an engine may learn it after the load finished.
  if (!webView.title().empty()) return window_->setTitle(webView.title());
  // The weak reference lets a pop-up closed before the script answers be freed; the result is then
  // ignored.
  std::weak_ptr<HVSecondaryBrowserWKWindowController> weak = weak_from_this();
  webView.evaluateJavaScript("document.title", [weak](hv::Result<hv::Value> result) {
    auto self = weak.lock();
    if (self && result.ok() && result->isString()) self->window_->setTitle(*result->asString());
  });
}

// ---- UI

std::shared_ptr<hv::WKWebView> HVSecondaryBrowserWKWindowController::createWebView(
    hv::WKWebView&, const hv::WKWebViewConfiguration& configuration, const hv::NavigationAction& action) {
  HVLOG_INFO("Requested to create new web view for request '{}'", action.request.url);
  std::shared_ptr<HVSecondaryWindowList> list = context_.list.lock();
  // With the list gone, nullptr tells the engine to open no window.
  if (!list) return nullptr;
  // The pop-up's own context is passed on, so the new pop-up shares its main window, filter and
  // list.
  return list->open(configuration, action, context_);
}

void HVSecondaryBrowserWKWindowController::runJavaScriptAlertPanel(hv::WKWebView& webView, const std::string& message,
                                                                   const hv::FrameInfo& frame,
                                                                   std::function<void()> completionHandler) {
  if (auto opener = context_.opener.lock())
    return opener->runJavaScriptAlertPanel(webView, message, frame, std::move(completionHandler));
  // With no opener, the alert is acknowledged at once and no panel is shown.
  completionHandler();
}

void HVSecondaryBrowserWKWindowController::runJavaScriptConfirmPanel(hv::WKWebView& webView, const std::string& message,
                                                                     const hv::FrameInfo& frame,
                                                                     std::function<void(bool)> completionHandler) {
  if (auto opener = context_.opener.lock())
    return opener->runJavaScriptConfirmPanel(webView, message, frame, std::move(completionHandler));
  // With no opener, the confirm panel is answered as if cancelled.
  completionHandler(false);
}

void HVSecondaryBrowserWKWindowController::runJavaScriptTextInputPanel(
    hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText, const hv::FrameInfo& frame,
    std::function<void(std::optional<std::string>)> completionHandler) {
  if (std::shared_ptr<HVJavaScriptAccessible> page = context_.pageObject ? context_.pageObject() : nullptr) {
    std::weak_ptr<HVSecondaryBrowserWKWindowController> weak = weak_from_this();
    auto closePopup = [weak] {
      if (auto self = weak.lock()) self->close();
    };
    // A prompt the command bridge answers goes no further; closePopup is weak, so a queued command
    // cannot keep the pop-up alive.
    if (HVPromptCommandBridge::answer(*page, {prompt, defaultText, frame.url, HVPromptOrigin::PopupView, closePopup},
                                      completionHandler))
      return;
  }
  if (auto opener = context_.opener.lock())
    return opener->runJavaScriptTextInputPanel(webView, prompt, defaultText, frame, std::move(completionHandler));
  // With no command bridge and no opener, the prompt is answered as cancelled (nullopt).
  completionHandler(std::nullopt);
}

// The page's own window.close() takes the same path as the close box.
void HVSecondaryBrowserWKWindowController::webViewDidClose(hv::WKWebView&) { close(); }

// ---- the list

bool HVSecondaryWindowList::admit(const hv::NavigationAction& action, HVSecondaryWindowContext& context) {
  std::shared_ptr<HVDomainManager> domainManager = context.domainManager.lock();
  // The filter is the main window's: once that window is gone, every new window is refused.
  if (!domainManager || !domainManager->allowFollowingLinkWithRequest(action.request)) {
    HVLOG_INFO("domain manager disallowed opening new window for link with request: {}", action.request.url);
    return false;
  }
  // Points the context at this list, so the new pop-up and any pop-ups it opens register here.
  context.list = weak_from_this();
  return true;
}

std::shared_ptr<hv::WKWebView> HVSecondaryWindowList::open(const hv::WKWebViewConfiguration& configuration,
                                                           const hv::NavigationAction& action,
                                                           HVSecondaryWindowContext context) {
  // nullptr tells the engine to open no window.
  if (!admit(action, context)) return nullptr;
  auto controller = HVSecondaryBrowserWKWindowController::create(configuration, action.request, std::move(context),
                                                                 hvpopup::placementSpecified(action.windowFeatures));
  // The list's shared_ptr is what keeps the controller alive until leaveList.
  add(controller);
  return controller->webView();
}

std::shared_ptr<hv::LegacyWebView> HVSecondaryWindowList::open(hv::LegacyWebView& opener,
                                                               const hv::NavigationAction& action,
                                                               HVSecondaryWindowContext context) {
  if (!admit(action, context)) return nullptr;
  auto controller = HVSecondaryBrowserWindowController::create(opener, action.request, std::move(context),
                                                               hvpopup::placementSpecified(action.windowFeatures));
  add(controller);
  return controller->webView();
}

void HVSecondaryWindowList::add(std::shared_ptr<HVSecondaryWindow> controller) {
  controllers_.push_back(std::move(controller));
}

void HVSecondaryWindowList::remove(const HVSecondaryWindow* controller) {
  // Matched by address; a pointer not in the list changes nothing.
  std::erase_if(controllers_, [controller](const auto& c) { return c.get() == controller; });
}

void HVSecondaryWindowList::closeAll() {
  // Closing drops each from the list: close a copy.
  const auto open = controllers_;
  for (const auto& controller : open) controller->close();
  // Also drops pop-ups whose windows were already closed, since close() did nothing for them.
  controllers_.clear();
}
