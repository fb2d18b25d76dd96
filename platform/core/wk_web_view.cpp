/*
 * Implements a web view that forwards loading, navigation and script calls to a web engine made by
 * the current desktop backend, and routes the engine's callbacks to the navigation delegate, the
 * UI delegate or named script message handlers. The user content controller holds user scripts,
 * handlers and the views that use it, and any change pushes the whole script list and handler
 * names into each of those views' engines. A view joins its controller's list on construction and
 * leaves it on destruction. When a delegate is absent, each callback answers with a fixed default.
 */
#include "hv/wk_web_view.h"

#include <algorithm>

#include "hv/desktop_backend.h"
#include "hv/page_dialog.h"

namespace hv {

// ---- user content

void WKUserContentController::addUserScript(UserScript script) {
  scripts_.push_back(std::move(script));
  changed();
}

void WKUserContentController::removeAllUserScripts() {
  scripts_.clear();
  changed();
}

void WKUserContentController::addScriptMessageHandler(std::shared_ptr<WKScriptMessageHandler> handler,
                                                      const std::string& name) {
  // Null handlers and empty names are ignored; a second handler under an existing name replaces
  // the first.
  if (!handler || name.empty()) return;
  handlers_[name] = std::move(handler);
  changed();
}

void WKUserContentController::removeScriptMessageHandler(const std::string& name) {
  // Views are told only when a handler was actually removed.
  if (handlers_.erase(name)) changed();
}

void WKUserContentController::removeAllScriptMessageHandlers() {
  handlers_.clear();
  changed();
}

std::shared_ptr<WKScriptMessageHandler> WKUserContentController::handler(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::string> WKUserContentController::handlerNames() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

void WKUserContentController::changed() {
  // Each view re-sends the controller's whole state to its engine, not just the change.
  for (WKWebView* view : views_) view->userContentChanged();
}

// ---- the view

const std::string& WKWebView::standardUserAgent() {
  static const std::string agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  return agent;
}

WKWebView::WKWebView(Rect frame, WKWebViewConfiguration configuration)
    : View(frame), configuration_(std::move(configuration)) {
  // A configuration without a controller gets one of its own, so userContentController is never
  // null after this.
  if (!configuration_.userContentController)
    configuration_.userContentController = std::make_shared<WKUserContentController>();
  WebEngineSettings settings;
  // No custom agent is set yet, so the engine starts with the standard agent plus any application
  // name.
  settings.userAgent = userAgent();
  settings.nonPersistentDataStore = configuration_.nonPersistentDataStore;
  settings.javaScriptCanOpenWindowsAutomatically = configuration_.javaScriptCanOpenWindowsAutomatically;
  settings.mediaPlaybackRequiresUserAction = configuration_.mediaPlaybackRequiresUserAction;
  settings.relatedEngine = configuration_.relatedEngine;
  settings.loadTimeoutSeconds = configuration_.loadTimeoutSeconds;
  settings.loadStartLeastSeconds = configuration_.loadStartLeastSeconds;
  // Cleared once handed to the engine, so the kept configuration does not hold on to the related
  // engine.
  configuration_.relatedEngine = nullptr;
  engine_ = DesktopBackend::current().createWebEngine(*this, settings);
  configuration_.userContentController->views_.push_back(this);
  // Joining the list before the first push means every later controller change reaches this view
  // too.
  userContentChanged();
}

WKWebView::~WKWebView() {
  // Leaving the list first stops the controller from calling userContentChanged on a view being
  // destroyed.
  std::erase(configuration_.userContentController->views_, this);
  engine_.reset();  // before the members its callbacks would reach
}

void WKWebView::userContentChanged() {
  auto& content = *configuration_.userContentController;
  engine_->setUserContent(content.userScripts(), content.handlerNames());
}

void WKWebView::loadRequest(const URLRequest& request) { engine_->loadRequest(request); }
void WKWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  engine_->loadHTMLString(html, baseURL);
}
void WKWebView::reload() { engine_->reload(); }
void WKWebView::stopLoading() { engine_->stopLoading(); }
void WKWebView::goBack() { engine_->goBack(); }
void WKWebView::goForward() { engine_->goForward(); }
bool WKWebView::canGoBack() const { return engine_->canGoBack(); }
bool WKWebView::canGoForward() const { return engine_->canGoForward(); }
std::string WKWebView::url() const { return engine_->url(); }
std::string WKWebView::title() const { return engine_->title(); }
bool WKWebView::isLoading() const { return engine_->isLoading(); }
double WKWebView::estimatedProgress() const { return engine_->estimatedProgress(); }

void WKWebView::evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion) {
  engine_->evaluateJavaScript(script, std::move(completion));
}

void WKWebView::evaluateJavaScript(const std::string& script, const std::string& contentWorld,
                                   std::function<void(Result<Value>)> completion) {
  engine_->evaluateJavaScriptInWorld(script, contentWorld, std::move(completion));
}

std::string WKWebView::userAgent() const {
  // A non-empty custom agent wins; otherwise an application name, when set, is appended after a
  // space, so the name "Reader" gives the standard agent followed by " Reader". Setting an empty
  // custom agent brings back the computed one.
  if (!customUserAgent_.empty()) return customUserAgent_;
  if (configuration_.applicationNameForUserAgent.empty()) return standardUserAgent();
  return standardUserAgent() + " " + configuration_.applicationNameForUserAgent;
}

void WKWebView::setCustomUserAgent(std::string userAgent) {
  customUserAgent_ = std::move(userAgent);
  engine_->setUserAgent(this->userAgent());
}

void WKWebView::setPageZoom(double zoom) {
  // The negated test also rejects NaN, as well as zero and negative values.
  if (!(zoom > 0)) return;
  pageZoom_ = zoom;
  applyZoom();
}

void WKWebView::setMagnification(double magnification) {
  if (!(magnification > 0)) return;
  magnification_ = magnification;
  applyZoom();
}

// The engine sees the product of the two, so a page zoom of 1.5 and a magnification of 2 give 3.
void WKWebView::applyZoom() { engine_->setZoom(pageZoom_ * magnification_); }

void WKWebView::setAllowsContextMenu(bool allows) {
  contextMenu_ = allows;
  engine_->setContextMenuEnabled(allows);
}

// ---- engine callbacks, handed to the delegates

void WKWebView::engineDecidePolicy(const NavigationAction& action, std::function<void(NavigationActionPolicy)> decide) {
  // With no navigation delegate, every navigation action is allowed.
  if (auto d = navigationDelegate())
    d->decidePolicyForNavigationAction(*this, action, std::move(decide));
  else
    decide(NavigationActionPolicy::Allow);
}

void WKWebView::engineDecideResponse(const NavigationResponse& response,
                                     std::function<void(NavigationResponsePolicy)> decide) {
  // With no delegate, a response is allowed only when showsAsPage() is true and cancelled
  // otherwise.
  if (auto d = navigationDelegate())
    d->decidePolicyForNavigationResponse(*this, response, std::move(decide));
  else
    decide(response.showsAsPage() ? NavigationResponsePolicy::Allow : NavigationResponsePolicy::Cancel);
}

std::optional<std::string> WKWebView::engineDownloadDestination(const DownloadRequest& download) {
  if (auto d = navigationDelegate()) return d->decideDownloadDestination(*this, download);
  return std::nullopt;
}

void WKWebView::engineDidStartProvisional(const Navigation& n) {
  if (auto d = navigationDelegate()) d->didStartProvisionalNavigation(*this, n);
}

void WKWebView::engineDidCommit(const Navigation& n) {
  if (auto d = navigationDelegate()) d->didCommitNavigation(*this, n);
}

void WKWebView::engineDidFinish(const Navigation& n) {
  if (auto d = navigationDelegate()) d->didFinishNavigation(*this, n);
}

void WKWebView::engineDidFail(const Navigation& n, const WebError& error, bool provisional) {
  auto d = navigationDelegate();
  if (!d) return;
  // Provisional and committed failures go to separate delegate methods; with no delegate, failures
  // are dropped.
  if (provisional)
    d->didFailProvisionalNavigation(*this, n, error);
  else
    d->didFailNavigation(*this, n, error);
}

void WKWebView::engineChallenge(const AuthenticationChallenge& challenge,
                                std::function<void(AuthChallengeDisposition)> answer) {
  // Without a delegate, the challenge gets the default handling.
  if (auto d = navigationDelegate())
    d->didReceiveAuthenticationChallenge(*this, challenge, std::move(answer));
  else
    answer(AuthChallengeDisposition::PerformDefaultHandling);
}

void WKWebView::engineScriptMessage(const ScriptMessage& message) {
  // Messages whose name has no registered handler are dropped.
  if (auto handler = configuration_.userContentController->handler(message.name))
    handler->didReceiveScriptMessage(*this, message);
}

void WKWebView::engineAlert(const std::string& message, const FrameInfo& frame, std::function<void()> done) {
  // A PageDialogScope for this view is held for the whole call, delegate included. With no UI
  // delegate, an alert is dismissed at once, a confirm answers false and a prompt answers nullopt.
  PageDialogScope dialog(this);
  if (auto d = uiDelegate())
    d->runJavaScriptAlertPanel(*this, message, frame, std::move(done));
  else
    done();
}

void WKWebView::engineConfirm(const std::string& message, const FrameInfo& frame, std::function<void(bool)> answer) {
  PageDialogScope dialog(this);
  if (auto d = uiDelegate())
    d->runJavaScriptConfirmPanel(*this, message, frame, std::move(answer));
  else
    answer(false);
}

void WKWebView::enginePrompt(const std::string& prompt, const std::string& defaultText, const FrameInfo& frame,
                             std::function<void(std::optional<std::string>)> answer) {
  PageDialogScope dialog(this);
  if (auto d = uiDelegate())
    d->runJavaScriptTextInputPanel(*this, prompt, defaultText, frame, std::move(answer));
  else
    answer(std::nullopt);
}

WebEngine* WKWebView::engineCreateWebView(const NavigationAction& action) {
  auto d = uiDelegate();
  if (!d) return nullptr;
  // The new view gets a copy of this configuration, sharing its user content controller, with this
  // view's engine as the related engine. The engine of the created view is returned, or nullptr
  // when there is no UI delegate or it creates nothing.
  WKWebViewConfiguration configuration = configuration_;
  configuration.relatedEngine = engine_.get();
  auto created = d->createWebView(*this, configuration, action);
  return created ? &created->engine() : nullptr;
}

void WKWebView::engineMediaCapture(const std::string& origin, const FrameInfo& frame, MediaCaptureType type,
                                   std::function<void(PermissionDecision)> decide) {
  // Without a UI delegate, the decision is Prompt.
  if (auto d = uiDelegate())
    d->requestMediaCapturePermission(*this, origin, frame, type, std::move(decide));
  else
    decide(PermissionDecision::Prompt);
}

void WKWebView::engineReadyToShow(const std::vector<std::string>& windowFeatures) {
  if (auto d = uiDelegate()) d->webViewReadyToShow(*this, windowFeatures);
}

void WKWebView::engineDidClose() {
  if (auto d = uiDelegate()) d->webViewDidClose(*this);
}

void WKWebView::engineProcessTerminated() {
  // Nobody is left to hear the page's answers; the page may load again under its dialogs.
  PageDialogScope::withdrawAll(this);
  if (auto d = navigationDelegate()) d->webContentProcessDidTerminate(*this);
}

}  // namespace hv
