#include "browser/HVSecondaryBrowserWindow.h"

#include <fmt/format.h>

#include <algorithm>

#include "browser/HVBrowserExit.h"
#include "browser/HVBrowserReports.h"
#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVCertificatePinning.h"
#include "browser/HVDomainManager.h"
#include "browser/HVNavigationRefusal.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/host_info.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/HVProcessManager.h"

namespace {

constexpr unsigned kPopupStyle = hv::WindowStyle::Titled | hv::WindowStyle::Closable | hv::WindowStyle::Resizable;

bool pinningOn() {
  return HVSettings::settings().DomainCertificateCheckEnabled() &&
         hv::HostInfo::shared().operatingSystemVersion().atLeast(10, 12);
}

bool lockedDown(const std::shared_ptr<HVProcessManager>& processManager) {
  return (processManager && processManager->isRunning()) || HVSettings::settings().enableAutomaticAssessment();
}

}  // namespace

// ---- placement and level

namespace hvpopup {

std::optional<int> windowLevelForMainLevel(int mainLevel) {
  if (mainLevel <= 2) return std::nullopt;
  return mainLevel >= 8 ? mainLevel + 10 : 8;
}

hv::Rect frameOverMainWindow(hv::Rect mainFrame, bool fullScreenBrowserWindow) {
  hv::Rect frame{mainFrame.x + 20, mainFrame.y + 20, mainFrame.width - 40, mainFrame.height - 40};
  if (fullScreenBrowserWindow) frame.height -= 23;
  return frame;
}

bool placementSpecified(const std::vector<std::string>& windowFeatureNames) {
  return std::any_of(windowFeatureNames.begin(), windowFeatureNames.end(), [](const std::string& name) {
    const std::string lower = hv::lowered(name);
    return lower == "x" || lower == "y" || lower == "width" || lower == "height";
  });
}

}  // namespace hvpopup

// ---- the pop-up

std::shared_ptr<HVSecondaryBrowserWKWindowController> HVSecondaryBrowserWKWindowController::create(
    const hv::WKWebViewConfiguration& configuration, const hv::URLRequest& request, HVSecondaryWindowContext context,
    bool placementSpecified) {
  std::shared_ptr<HVSecondaryBrowserWKWindowController> controller(
      new HVSecondaryBrowserWKWindowController(std::move(context), placementSpecified));
  controller->setUp(configuration);
  if (!request.url.empty()) controller->webView_->loadRequest(request);
  return controller;
}

HVSecondaryBrowserWKWindowController::HVSecondaryBrowserWKWindowController(HVSecondaryWindowContext context,
                                                                           bool placementSpecified)
    : context_(std::move(context)), placementSpecified_(placementSpecified) {}

HVSecondaryBrowserWKWindowController::~HVSecondaryBrowserWKWindowController() {
  if (webView_) {
    webView_->setUIDelegate({});
    webView_->setNavigationDelegate({});
  }
  if (window_ && !window_->isClosed()) {
    window_->setDelegate(nullptr);
    window_->close();
  }
}

void HVSecondaryBrowserWKWindowController::setUp(const hv::WKWebViewConfiguration& configuration) {
  window_ = hv::Window::create(std::string(), kWindowRect);
  window_->setStyleMask(kPopupStyle);
  window_->setDelegate(shared_from_this());
  window_->setWindowController(shared_from_this());

  webView_ = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, kWindowRect.width, kWindowRect.height}, configuration);
  webView_->setFillsParent(true);
  window_->contentView()->addSubview(webView_);
  window_->setFirstResponderKind(hv::ResponderKind::WebView);
  webView_->setNavigationDelegate(std::static_pointer_cast<hv::WKNavigationDelegate>(shared_from_this()));
  webView_->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(shared_from_this()));

  const std::string userAgent = HVBrowserWKWindowController::applicationNameForUserAgent();
  HVLOG_INFO("Value of safariVersion {}", HVSettings::settings().safariVersion());
  webView_->setCustomUserAgent(userAgent);

  window_->setLevel(context_.mainWindowLevel + kLevelAboveMainWindow);
  if (!placementSpecified_)
    window_->setFrame(hvpopup::frameOverMainWindow(context_.mainWindowFrame,
                                                   HVSettings::settings().fullScreenBrowserWindow()));
  window_->makeKeyAndOrderFront();
  window_->makeFirstResponder(webView_);
}

void HVSecondaryBrowserWKWindowController::close() {
  if (window_ && !window_->isClosed()) window_->close();
}

void HVSecondaryBrowserWKWindowController::windowWillClose(hv::Window&) {
  webView_->stopLoading();
  // Dropped from the list now, freed once the engine's callback that closed it has returned.
  hv::RunLoop::main().post([keep = shared_from_this()] {});
  if (auto list = context_.list.lock()) list->remove(this);
}

// ---- link policy

void HVSecondaryBrowserWKWindowController::decidePolicyForNavigationAction(
    hv::WKWebView&, const hv::NavigationAction& action, std::function<void(hv::NavigationActionPolicy)> decisionHandler) {
  const hv::URLRequest& request = action.request;
  if (request.url.empty()) return decisionHandler(hv::NavigationActionPolicy::Cancel);
  std::shared_ptr<HVDomainManager> domainManager = context_.domainManager.lock();
  const bool allowed = domainManager && domainManager->allowFollowingLinkWithRequest(request);
  HVPinCheck pin;
  if (allowed && pinningOn()) pin = HVCertificatePinning::shared().checkCertificateForRequest(request);
  if (allowed && pin.certificateOK) return decisionHandler(hv::NavigationActionPolicy::Allow);

  // A pop-up carries the main window's filter and pins: what they refuse does not load.
  HVLOG_INFO("domain manager disallowed following link with request: {}", request.url);
  decisionHandler(hv::NavigationActionPolicy::Cancel);
  if (pin.certificateOK) return;

  std::shared_ptr<HVProcessManager> processManager = context_.processManager ? context_.processManager() : nullptr;
  if (!lockedDown(processManager)) return;
  const std::string host = pin.checkedHost.empty() ? hvLowerHost(request.URL()) : pin.checkedHost;
  HVCertificatePinning& pinning = HVCertificatePinning::shared();
  if (hvbrowser::errorURLConfigured() && domainManager && domainManager->canPostError(host)) {
    hv::SystemLog::log("{}", pinning.issuerName());
    hvbrowser::reportPinError(host, pinning.issuerName(), pinning.retrievedKey());
  }
  if (HVSettings::settings().ExitOnDomainCertificateCheck()) handleExitOnCertificateIssue(host);
}

void HVSecondaryBrowserWKWindowController::handleExitOnCertificateIssue(const std::string& host) {
  if (context_.processManager)
    if (std::shared_ptr<HVProcessManager> manager = context_.processManager()) manager->processKillLOnExlitList();
  hvbrowser::setExitCodeAndNotify(kCertificateExitCode);
  hv::Dictionary substitutions{{"%domain%", hv::Value(host)}};
  hv::Alert alert;
  alert.messageText = hvRequestDeniedTitle();
  // A text set at run time comes back unsubstituted: the host goes in here too.
  alert.informativeText = hv::replacingOccurrences(
      HVDisplayableTextMessages::sharedTextMessages().messageForKey("SecureConnectionFailed", &substitutions).value_or(""),
      "%domain%", host);
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  (void)hvbrowser::runExitAlert(alert);  // one button
  hvbrowser::exitWait(3.0);
  hvbrowser::terminate();
}

void HVSecondaryBrowserWKWindowController::didReceiveAuthenticationChallenge(
    hv::WKWebView&, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  const hv::ServerTrust& trust = challenge.serverTrust;
  const std::string host = hv::lowered(trust.host);
  if (pinningOn() && !HVCertificatePinning::pinsForHost(host).empty() &&
      !HVCertificatePinning::shared().matchesPins(trust, host))
    return completionHandler(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  const bool trusted = trust.trusted || hv::evaluateServerTrust(trust).ok() ||
                       (context_.isTrustedHost && context_.isTrustedHost(host));
  // A pop-up asks nobody: an untrusted server is refused.
  if (!trusted) {
    HVLOG_INFO("Pop-up refused an untrusted certificate of '{}'", host);
    return completionHandler(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  }
  if (!trust.trusted) hv::TrustExceptions::shared().allow(host);
  completionHandler(hv::AuthChallengeDisposition::UseCredential);
}

void HVSecondaryBrowserWKWindowController::didFinishNavigation(hv::WKWebView& webView, const hv::Navigation&) {
  // The page's title becomes the window's; an engine may learn it after the load finished.
  if (!webView.title().empty()) return window_->setTitle(webView.title());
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
  if (!list) return nullptr;
  return list->open(configuration, action, context_);
}

void HVSecondaryBrowserWKWindowController::runJavaScriptAlertPanel(hv::WKWebView& webView, const std::string& message,
                                                                   const hv::FrameInfo& frame,
                                                                   std::function<void()> completionHandler) {
  if (auto opener = context_.opener.lock())
    return opener->runJavaScriptAlertPanel(webView, message, frame, std::move(completionHandler));
  completionHandler();
}

void HVSecondaryBrowserWKWindowController::runJavaScriptConfirmPanel(hv::WKWebView& webView, const std::string& message,
                                                                     const hv::FrameInfo& frame,
                                                                     std::function<void(bool)> completionHandler) {
  if (auto opener = context_.opener.lock())
    return opener->runJavaScriptConfirmPanel(webView, message, frame, std::move(completionHandler));
  completionHandler(false);
}

void HVSecondaryBrowserWKWindowController::runJavaScriptTextInputPanel(
    hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText, const hv::FrameInfo& frame,
    std::function<void(std::optional<std::string>)> completionHandler) {
  if (context_.answerPrompt) {
    std::weak_ptr<HVSecondaryBrowserWKWindowController> weak = weak_from_this();
    auto closePopup = [weak] {
      if (auto self = weak.lock()) self->close();
    };
    if (auto answer = context_.answerPrompt(prompt, defaultText, frame, closePopup)) return completionHandler(*answer);
  }
  if (auto opener = context_.opener.lock())
    return opener->runJavaScriptTextInputPanel(webView, prompt, defaultText, frame, std::move(completionHandler));
  completionHandler(std::nullopt);
}

void HVSecondaryBrowserWKWindowController::webViewDidClose(hv::WKWebView&) { close(); }

// ---- the list

std::shared_ptr<hv::WKWebView> HVSecondaryWindowList::open(const hv::WKWebViewConfiguration& configuration,
                                                           const hv::NavigationAction& action,
                                                           HVSecondaryWindowContext context) {
  std::shared_ptr<HVDomainManager> domainManager = context.domainManager.lock();
  if (!domainManager || !domainManager->allowFollowingLinkWithRequest(action.request)) {
    HVLOG_INFO("domain manager disallowed opening new window for link with request: {}", action.request.url);
    return nullptr;
  }
  context.list = weak_from_this();
  auto controller = HVSecondaryBrowserWKWindowController::create(configuration, action.request, std::move(context),
                                                                 hvpopup::placementSpecified(action.windowFeatures));
  add(controller);
  return controller->webView();
}

void HVSecondaryWindowList::add(std::shared_ptr<HVSecondaryBrowserWKWindowController> controller) {
  controllers_.push_back(std::move(controller));
}

void HVSecondaryWindowList::remove(const HVSecondaryBrowserWKWindowController* controller) {
  std::erase_if(controllers_, [controller](const auto& c) { return c.get() == controller; });
}

void HVSecondaryWindowList::closeAll() {
  // Closing drops each from the list: close a copy.
  const auto open = controllers_;
  for (const auto& controller : open) controller->close();
  controllers_.clear();
}
