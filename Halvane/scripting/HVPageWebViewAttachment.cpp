/*
 * Connects a page object to a web view of one of two engines. For the WK-style view,
 * addPromptWrapper adds a bundled script to the user content before the view exists. attach then
 * registers the attachment with the page as its bridge web view and makes it the view's navigation
 * delegate. Bridge-reserved navigations are cancelled here, a commit first tells the page its
 * bridge page was replaced, and every callback goes on to the window's delegate, which is held
 * weakly, with a default when it is gone. For the legacy view, attach wires the page's
 * window-function calls and tab scripting to the view through a weak view pointer, and installs an
 * HVLegacyPageObject as "external", which routes the page's calls into callFromWebScript.
 */
#include "scripting/HVPageWebViewAttachment.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "scripting/HVPageVocabulary.h"

// ---- WK-style view

void HVWKPageAttachment::addPromptWrapper(hv::WKUserContentController& userContent) {
  // A missing resource becomes an error result here, so a missing file and an unreadable file both
  // end in the same log line and early return.
  std::optional<std::string> path = hv::Bundle::main().pathForResource("WKWebViewJSCalls", "js");
  hv::Result<std::string> source = path ? hv::files::readText(*path) : hv::Result<std::string>(hv::Error{});
  if (!source.ok()) {
    HVLOG_ERROR("The page-side prompt script WKWebViewJSCalls is missing from the bundle");
    return;
  }
  // Injected at document start, so the wrapper is in place before the page's own scripts run.
  userContent.addUserScript({*source, hv::UserScriptInjectionTime::AtDocumentStart, false});
}

std::shared_ptr<HVWKPageAttachment> HVWKPageAttachment::attach(std::shared_ptr<HVJavaScriptAccessible> page,
                                                               hv::WKWebView& view,
                                                               std::weak_ptr<hv::WKNavigationDelegate> windowDelegate) {
  // The constructor is private, so std::make_shared cannot reach it; the plain new inside this
  // static member can.
  std::shared_ptr<HVWKPageAttachment> attachment(
      new HVWKPageAttachment(std::move(page), view, std::move(windowDelegate)));
  // The page gets a raw pointer to the attachment, which must stay alive as long as the page may
  // use it.
  attachment->page_->registerWithWebView(attachment.get());
  attachment->page_->setZoomWebView(&view);
  // The delegate is set last, so navigation callbacks, which read page_->wkBridge(), come only
  // after the page has been registered with this attachment and given the view.
  view.setNavigationDelegate(attachment);
  return attachment;
}

HVWKPageAttachment::HVWKPageAttachment(std::shared_ptr<HVJavaScriptAccessible> page, hv::WKWebView& view,
                                       std::weak_ptr<hv::WKNavigationDelegate> windowDelegate)
    : page_(std::move(page)), view_(&view), windowDelegate_(std::move(windowDelegate)) {}

void HVWKPageAttachment::evaluateJavaScript(const std::string& script, Completion completion) {
  // The completion is moved into the callback, which may run after this call returns.
  view_->evaluateJavaScript(script, [completion = std::move(completion)](hv::Result<hv::Value> result) {
    if (!completion) return;
    if (!result.ok()) {
      completion(std::nullopt, result.error().description);
      return;
    }
    // A failed evaluation and a null result both reach the completion as nullopt text; only the
    // failure also carries the error description.
    completion(result->isNull() ? std::nullopt : result->stringValue(), std::nullopt);
  });
}

void HVWKPageAttachment::decidePolicyForNavigationAction(
    hv::WKWebView& webView, const hv::NavigationAction& action,
    std::function<void(hv::NavigationActionPolicy)> decisionHandler) {
  // Bridge URLs are handled by the bridge and cancelled here, so the window's delegate never sees
  // them; the source frame's URL goes along for the queue fetch.
  if (page_->wkBridge()->decidePolicyForNavigationAction(action.request.url, action.sourceFrame.url)) {
    decisionHandler(hv::NavigationActionPolicy::Cancel);
    return;
  }
  // Without a live window delegate every other navigation is allowed.
  if (auto window = windowDelegate_.lock())
    window->decidePolicyForNavigationAction(webView, action, std::move(decisionHandler));
  else
    decisionHandler(hv::NavigationActionPolicy::Allow);
}

void HVWKPageAttachment::decidePolicyForNavigationResponse(
    hv::WKWebView& webView, const hv::NavigationResponse& response,
    std::function<void(hv::NavigationResponsePolicy)> decisionHandler) {
  // Without a live window delegate the base class's own default decision applies.
  if (auto window = windowDelegate_.lock())
    window->decidePolicyForNavigationResponse(webView, response, std::move(decisionHandler));
  else
    hv::WKNavigationDelegate::decidePolicyForNavigationResponse(webView, response, std::move(decisionHandler));
}

std::optional<std::string> HVWKPageAttachment::decideDownloadDestination(hv::WKWebView& webView,
                                                                         const hv::DownloadRequest& download) {
  // No window: nullopt, so no destination is chosen.
  if (auto window = windowDelegate_.lock()) return window->decideDownloadDestination(webView, download);
  return std::nullopt;
}

void HVWKPageAttachment::didStartProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) {
  if (auto window = windowDelegate_.lock()) window->didStartProvisionalNavigation(webView, navigation);
}

void HVWKPageAttachment::didCommitNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) {
  // Runs on every commit, before and regardless of the window delegate being alive.
  page_->bridgePageReplaced();
  if (auto window = windowDelegate_.lock()) window->didCommitNavigation(webView, navigation);
}

void HVWKPageAttachment::didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) {
  if (auto window = windowDelegate_.lock()) window->didFinishNavigation(webView, navigation);
}

void HVWKPageAttachment::didFailProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation,
                                                      const hv::WebError& error) {
  if (auto window = windowDelegate_.lock()) window->didFailProvisionalNavigation(webView, navigation, error);
}

void HVWKPageAttachment::didFailNavigation(hv::WKWebView& webView, const hv::Navigation& navigation,
                                           const hv::WebError& error) {
  if (auto window = windowDelegate_.lock()) window->didFailNavigation(webView, navigation, error);
}

void HVWKPageAttachment::didReceiveAuthenticationChallenge(
    hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  // With the window gone the challenge still gets an answer: default handling.
  if (auto window = windowDelegate_.lock())
    window->didReceiveAuthenticationChallenge(webView, challenge, std::move(completionHandler));
  else
    completionHandler(hv::AuthChallengeDisposition::PerformDefaultHandling);
}

void HVWKPageAttachment::webContentProcessDidTerminate(hv::WKWebView& webView) {
  if (auto window = windowDelegate_.lock()) window->webContentProcessDidTerminate(webView);
}

// ---- legacy view

std::shared_ptr<HVLegacyPageObject> HVLegacyPageObject::attach(std::shared_ptr<HVJavaScriptAccessible> page,
                                                               hv::LegacyWebView& view) {
  // The page is set up before any of its hooks are installed below.
  page->initWithWebView();
  // Called from the page, the window function runs in the page as the call's answer, so its
  // value is the call's value; called from elsewhere (a watch's timer), it runs on its own.
  std::weak_ptr<hv::View> weakView = view.weak_from_this();
  // The name and the arguments are inserted as JSON, so they arrive as a string literal and an
  // array literal: for "onTick" with [1] the script calls window["onTick"].apply(window,[1]). A
  // name that is no function yields undefined.
  page->setWindowScriptObject([weakView](const std::string& function, const hv::Array& arguments) {
    const std::string script = "(function(){var f=window[" + hv::Value(function).toJSON() +
                               "];if(typeof f==='function'){return f.apply(window," + hv::Value(arguments).toJSON() +
                               ");}})()";
    // Once the view is gone the call does nothing and answers an empty value.
    auto alive = std::static_pointer_cast<hv::LegacyWebView>(weakView.lock());
    if (!alive) return hv::Value();
    // Inside a page call the script becomes that call's answer; otherwise it is evaluated on its
    // own below, its result dropped, and the caller gets an empty value.
    if (alive->isAnsweringPageCall()) return hv::LegacyWebView::scriptResult(script);
    alive->evaluateJavaScript(script, [](hv::Result<hv::Value>) {});
    return hv::Value();
  });
  // Tab answers reach the page as its promises; tab events, which may come after the view
  // is gone, call the functions it handed over.
  page->tabs().setLegacyScripting({[](const std::string& script) { return hv::LegacyWebView::scriptResult(script); },
                                   [weakView](const hv::Value& function, const std::string& json) {
                                     // A tab event after the view is gone is dropped; the JSON
                                     // reaches the page function as one string argument.
                                     if (auto alive = std::static_pointer_cast<hv::LegacyWebView>(weakView.lock()))
                                       alive->callFunction(function, {hv::Value(json)});
                                   }});
  // Made with the default origin MainView and no pop-up closer.
  auto object = std::make_shared<HVLegacyPageObject>(std::move(page));
  view.setWindowScriptObject("external", object);
  return object;
}

std::vector<std::string> HVLegacyPageObject::exposedMethods() const {
  std::vector<std::string> names;
  // Only rows on the legacy path count, and a name shared by several rows is listed once.
  for (const HVPageName& row : HVPageVocabulary())
    if ((row.paths & kPathLegacy) && std::find(names.begin(), names.end(), row.name) == names.end())
      names.push_back(row.name);
  // Added after the vocabulary names, whatever the vocabulary holds.
  names.push_back("CallTopFunction");
  return names;
}

std::vector<std::string> HVLegacyPageObject::exposedProperties() const {
  // These names are answered through invokeMethod's property lookup.
  return {"IsHalvane", "IsHybridHalvane", "IsSecurityEnabled", "IsDownloadPrintBrowser"};
}

hv::Value HVLegacyPageObject::invokeMethod(const std::string& method, const hv::Array& arguments,
                                           const hv::FrameInfo& frame) {
  // Property names are checked before any call, and are answered only to frames the page allows; a
  // frame it does not allow gets the same undefined-function message as an unknown name.
  if (std::optional<hv::Value> property = page_->webScriptProperty(method)) {
    if (!page_->isFrameAllowed(frame.url))
      throw std::runtime_error(HVJavaScriptAccessible::undefinedFunctionMessage(method));
    return *property;
  }
  // The origin and pop-up closer given at construction go with every call.
  HVWebScriptResult result = page_->callFromWebScript(method, arguments, frame.url, origin_, closeInitiatingPopup_);
  // A script exception from the page becomes a C++ exception, which the view raises in the page.
  if (result.exception) throw std::runtime_error(*result.exception);
  return result.value;
}

void HVLegacyPageObject::callMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame,
                                    std::function<void(Reply)> reply) {
  // Property names are not answered here but by the base class's callMethod.
  if (page_->webScriptProperty(method)) return hv::WindowScriptObject::callMethod(method, arguments, frame, reply);
  // The reply may come after this returns, carrying the value and any exception together.
  page_->callFromWebScript(method, arguments, frame.url, origin_, closeInitiatingPopup_,
                           [reply = std::move(reply)](HVWebScriptResult result) {
                             reply({std::move(result.value), std::move(result.exception)});
                           });
}
