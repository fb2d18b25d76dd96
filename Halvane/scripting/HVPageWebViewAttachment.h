// Attaches a page object to a web view of either engine. The window controller that owns
// the view keeps the attachment as long as the view.
//
// WK-style view: the prompt wrapper is a user script at document start in every frame; the
// attachment is the view's navigation delegate, takes the bridge's reserved navigations and
// hands every other decision to the window's delegate; the window's prompt panel asks
// HVPromptCommandBridge first, with page().
// Legacy view: the object is the window-script object "external".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/legacy_web_view.h"
#include "hv/wk_web_view.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPromptCommandBridge.h"

class HVWKPageAttachment : public hv::WKNavigationDelegate,
                           public WKWebViewJavascriptBridge::WebView,
                           public std::enable_shared_from_this<HVWKPageAttachment> {
 public:
  // Adds the prompt wrapper to the configuration's user scripts (before the view is made).
  static void addPromptWrapper(hv::WKUserContentController& userContent);
  // Sets the page object up for the view and puts the attachment in front of `windowDelegate`.
  static std::shared_ptr<HVWKPageAttachment> attach(std::shared_ptr<HVJavaScriptAccessible> page, hv::WKWebView& view,
                                                    std::weak_ptr<hv::WKNavigationDelegate> windowDelegate);

  // The page object the view's prompts and bridge messages reach (HVPromptCommandBridge).
  const std::shared_ptr<HVJavaScriptAccessible>& page() const { return page_; }

  void evaluateJavaScript(const std::string& script, Completion completion) override;

  void decidePolicyForNavigationAction(hv::WKWebView& webView, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decisionHandler) override;
  void decidePolicyForNavigationResponse(hv::WKWebView& webView, const hv::NavigationResponse& response,
                                         std::function<void(hv::NavigationResponsePolicy)> decisionHandler) override;
  std::optional<std::string> decideDownloadDestination(hv::WKWebView& webView,
                                                       const hv::DownloadRequest& download) override;
  void didStartProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didCommitNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didFailProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation,
                                    const hv::WebError& error) override;
  void didFailNavigation(hv::WKWebView& webView, const hv::Navigation& navigation, const hv::WebError& error) override;
  void didReceiveAuthenticationChallenge(hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> completionHandler) override;
  void webContentProcessDidTerminate(hv::WKWebView& webView) override;

 private:
  HVWKPageAttachment(std::shared_ptr<HVJavaScriptAccessible> page, hv::WKWebView& view,
                     std::weak_ptr<hv::WKNavigationDelegate> windowDelegate);

  std::shared_ptr<HVJavaScriptAccessible> page_;
  hv::WKWebView* view_;
  std::weak_ptr<hv::WKNavigationDelegate> windowDelegate_;
};

// The page object as the legacy view's window-script object "external".
class HVLegacyPageObject : public hv::WindowScriptObject {
 public:
  static std::shared_ptr<HVLegacyPageObject> attach(std::shared_ptr<HVJavaScriptAccessible> page,
                                                    hv::LegacyWebView& view);
  // `origin`: the view the calls come from; a pop-up's page closes only its own window
  // (`closeInitiatingPopup`).
  explicit HVLegacyPageObject(std::shared_ptr<HVJavaScriptAccessible> page,
                              HVPromptOrigin origin = HVPromptOrigin::MainView,
                              std::function<void()> closeInitiatingPopup = nullptr)
      : page_(std::move(page)), origin_(origin), closeInitiatingPopup_(std::move(closeInitiatingPopup)) {}

  // The legacy names and "CallTopFunction".
  std::vector<std::string> exposedMethods() const override;
  // The four flags, which the page reads as values.
  std::vector<std::string> exposedProperties() const override;
  // Throws the page's script exception as std::runtime_error, which the view throws in the page.
  hv::Value invokeMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame) override;
  // The same for the page's calls, which may answer later (a request's reply).
  void callMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame,
                  std::function<void(Reply)> reply) override;
  // Any other name: the page object's undefined-method hook ("CallTopFunction", else its exception).
  hv::Value invokeUndefinedMethod(const std::string& method, const hv::Array& arguments,
                                  const hv::FrameInfo& frame) override {
    return invokeMethod(method, arguments, frame);
  }

 private:
  std::shared_ptr<HVJavaScriptAccessible> page_;
  HVPromptOrigin origin_;
  std::function<void()> closeInitiatingPopup_;
};
