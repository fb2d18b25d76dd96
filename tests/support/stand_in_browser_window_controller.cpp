/*
 * A test double of the main browser window controller. Each overridden call is logged through
 * recordCall under the real controller's name, and its arguments are kept in fields the test reads
 * back. showFullscreenWindowOnScreen makes the cover window, the browser window and its web view
 * on its first call only; later calls reframe, refront and reload them. The controller is also its
 * web view's navigation and UI delegate.
 */
#include "support/stand_in_browser_window_controller.h"

#include <mutex>

#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "hv/server_trust.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/call_recorder.h"

namespace {

// The controller's calls, under the name of the controller they stand in for.
void recordControllerCall(const char* op) { recordCall(std::string("HVMainBrowserWindowController.") + op); }

// Window levels of the full-screen browser and its cover window.
constexpr int kBrowserWindowLevel = 91;
constexpr int kCoverWindowLevel = 81;
// Passed as the web view configuration's application name for the user agent.
constexpr const char* kApplicationNameForUserAgent = "Version/17.1 Safari/605.1.15 Halvane/1.0.0/WKWebView";

}  // namespace

// The page script object exists from construction; setJSController can replace it.
HVStandInBrowserWindowController::HVStandInBrowserWindowController(HVBrowserEngine engine)
    : engine_(engine), jsController_(std::make_shared<HVJavaScriptAccessible>()) {}

HVStandInBrowserWindowController::~HVStandInBrowserWindowController() {
  if (window_) window_->close();
  if (coverWindow_) coverWindow_->close();
}

void HVStandInBrowserWindowController::setCustomDefaultURL(std::optional<hv::Url> url) {
  recordControllerCall("setCustomDefaultURL");
  customDefaultURL_ = std::move(url);
}

void HVStandInBrowserWindowController::showFullscreenWindowOnScreen(const HVScreen& screen,
                                                                    std::optional<std::string> html) {
  recordControllerCall("showFullscreenWindowOnScreen");
  html_ = std::move(html);
  // Made only on the first call and before the browser window. Its level is the lower of the two.
  if (!coverWindow_) {
    coverWindow_ = hv::Window::create("Cover", screen.frame);
    coverWindow_->setStyleMask(hv::WindowStyle::Borderless);
    coverWindow_->setBackgroundColor(hv::Color::darkGray());
    coverWindow_->setLevel(kCoverWindowLevel);
    coverWindow_->makeKeyAndOrderFront();
  }
  if (!window_) {
    window_ = hv::Window::create("Halvane", screen.frame);
    window_->setStyleMask(hv::WindowStyle::Borderless);
    window_->setLevel(kBrowserWindowLevel);
    window_->setFirstResponderKind(engine_ == HVBrowserEngine::LegacyWebView ? hv::ResponderKind::LegacyWebView
                                                                             : hv::ResponderKind::WebView);
    // shared_from_this here and for both delegates needs the controller already owned by a
    // shared_ptr; otherwise it throws std::bad_weak_ptr.
    window_->setWindowController(shared_from_this());
    hv::WKWebViewConfiguration configuration;
    configuration.nonPersistentDataStore = true;
    configuration.applicationNameForUserAgent = kApplicationNameForUserAgent;
    webView_ = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, screen.frame.width, screen.frame.height}, configuration);
    webView_->setFillsParent(true);
    webView_->setNavigationDelegate(std::static_pointer_cast<hv::WKNavigationDelegate>(shared_from_this()));
    webView_->setUIDelegate(std::static_pointer_cast<hv::WKUIDelegate>(shared_from_this()));
    window_->contentView()->addSubview(webView_);
    window_->makeFirstResponder(webView_);
  }
  // Runs on every call, so a later call with another screen moves and refronts the existing
  // window.
  window_->setFrame(screen.frame);
  window_->makeKeyAndOrderFront();
  // Set before loading. Given HTML, the page is "offline" and the string loads with an empty base
  // URL; otherwise the home page loads.
  currentPage_ = html_ ? "offline" : "default";
  if (html_)
    webView_->loadHTMLString(*html_, "");
  else
    loadHome();
}

void HVStandInBrowserWindowController::setProcessManager(std::shared_ptr<HVProcessManager> processManager) {
  recordControllerCall("setProcessManager");
  processManager_ = std::move(processManager);
}

void HVStandInBrowserWindowController::loadDefaultURL() {
  recordControllerCall("loadDefaultURL");
  currentPage_ = "default";
  loadHome();
}

void HVStandInBrowserWindowController::loadHome() {
  // Without a web view this does nothing, so loadDefaultURL before the window is shown only
  // records the call and sets currentPage_.
  if (!webView_) return;
  // A custom default URL wins over the settings home page. An absent or empty home loads nothing.
  std::optional<std::string> home = customDefaultURL_ ? std::optional<std::string>(customDefaultURL_->absoluteString())
                                                      : HVSettings::settings().homePage();
  if (home && !home->empty()) webView_->loadRequest(hv::URLRequest(*home));
}

void HVStandInBrowserWindowController::didReceiveAuthenticationChallenge(
    hv::WKWebView&, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  // A trust already marked trusted is left to default handling. Otherwise it is evaluated, logged
  // when it fails, and either used or the challenge cancelled by the result.
  if (challenge.serverTrust.trusted) {
    completionHandler(hv::AuthChallengeDisposition::PerformDefaultHandling);
    return;
  }
  hv::Status trusted = hv::evaluateServerTrust(challenge.serverTrust);
  if (!trusted.ok())
    hv::SystemLog::log("Untrusted certificate for {}: {}", challenge.serverTrust.host, trusted.error().description);
  completionHandler(trusted.ok() ? hv::AuthChallengeDisposition::UseCredential
                                 : hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
}

void HVStandInBrowserWindowController::didFinishNavigation(hv::WKWebView& webView, const hv::Navigation&) {
  hv::SystemLog::log("Page finished loading: {}", webView.url());
}

void HVStandInBrowserWindowController::didFailProvisionalNavigation(hv::WKWebView&, const hv::Navigation& navigation,
                                                                    const hv::WebError& error) {
  // Only logs the error's domain, code and description; currentPage_ stays as it was.
  hv::SystemLog::log("Page failed to load ({} {}): {}", error.error.domain, error.error.code, error.error.description);
}

void HVStandInBrowserWindowController::runJavaScriptTextInputPanel(
    hv::WKWebView&, const std::string& prompt, const std::string&, const hv::FrameInfo&,
    std::function<void(std::optional<std::string>)> completionHandler) {
  // Only these two prompts get an answer from the page script object. Any other prompt completes
  // with no value.
  if (prompt == "external:GetOSVersion") return completionHandler(jsController_->getOSVersion());
  if (prompt == "external:GetHalvaneVersion") return completionHandler(jsController_->getHalvaneVersion());
  completionHandler(std::nullopt);
}

void HVStandInBrowserWindowController::reconfigureWKWebView() {
  recordControllerCall("reconfigureWKWebView");
  // Only drops the shown HTML; the web view and its configuration stay as they are.
  html_.reset();
}

void HVStandInBrowserWindowController::loadLoadingPage() {
  recordControllerCall("loadLoadingPage");
  currentPage_ = "loading";
}

void HVStandInBrowserWindowController::resizeFullscreenWindowForScreen(const HVScreen& screen) {
  recordControllerCall("resizeFullscreenWindowForScreen");
  if (window_) window_->setFrame(screen.frame);
  if (coverWindow_) coverWindow_->setFrame(screen.frame);
}

void HVStandInBrowserWindowController::setSharingType(SharingType type) {
  recordControllerCall("setSharingType");
  sharingType_ = type;
}

void HVStandInBrowserWindowController::close() {
  recordControllerCall("close");
  // Stops any load before closing the browser window. The cover window stays until the destructor.
  if (webView_) webView_->stopLoading();
  if (window_) window_->close();
}
