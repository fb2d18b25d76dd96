// The WK-style web view: user scripts and script message handlers, navigation and UI
// delegates with completion handlers, JavaScript evaluation with a completion, a custom
// user agent, zoom and magnification, and a non-persistent data store. It runs on the
// installed desktop backend's engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/view.h"
#include "hv/web_engine.h"
#include "hv/web_types.h"

namespace hv {

class WKWebView;

class WKScriptMessageHandler {
 public:
  virtual ~WKScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(WKWebView& webView, const ScriptMessage& message) = 0;
};

// User scripts and message handlers, shared by the views made with one configuration.
class WKUserContentController {
 public:
  void addUserScript(UserScript script);
  void removeAllUserScripts();
  const std::vector<UserScript>& userScripts() const { return scripts_; }
  // The page posts with window.webkit.messageHandlers.NAME.postMessage(body). Held strongly
  // until removed, as the handler usually is the controller that owns the view.
  void addScriptMessageHandler(std::shared_ptr<WKScriptMessageHandler> handler, const std::string& name);
  void removeScriptMessageHandler(const std::string& name);
  void removeAllScriptMessageHandlers();
  std::shared_ptr<WKScriptMessageHandler> handler(const std::string& name) const;
  std::vector<std::string> handlerNames() const;

 private:
  friend class WKWebView;
  void changed();
  std::vector<UserScript> scripts_;
  std::map<std::string, std::shared_ptr<WKScriptMessageHandler>> handlers_;
  std::vector<WKWebView*> views_;
};

struct WKWebViewConfiguration {
  std::shared_ptr<WKUserContentController> userContentController = std::make_shared<WKUserContentController>();
  // A data store that keeps nothing on disk (cookies, caches, storage end with the view).
  bool nonPersistentDataStore = false;
  // Appended to the engine's standard user agent when no custom user agent is set.
  std::string applicationNameForUserAgent;
  bool javaScriptCanOpenWindowsAutomatically = false;
  bool mediaPlaybackRequiresUserAction = true;
  // A load not finished after this long is stopped and reported as timed out.
  double loadTimeoutSeconds = 120;
  // The least wait for the web process to take a load up: a busy machine holds it up for seconds.
  double loadStartLeastSeconds = 30;
  // Set by the view for a configuration handed to createWebView: the opener's engine.
  WebEngine* relatedEngine = nullptr;
};

class WKNavigationDelegate {
 public:
  virtual ~WKNavigationDelegate() = default;
  // Unanswered decisions allow.
  virtual void decidePolicyForNavigationAction(WKWebView& webView, const NavigationAction& action,
                                               std::function<void(NavigationActionPolicy)> decisionHandler) {
    decisionHandler(NavigationActionPolicy::Allow);
  }
  // What the view cannot show as a page is not loaded unless a delegate says otherwise.
  virtual void decidePolicyForNavigationResponse(WKWebView& webView, const NavigationResponse& response,
                                                 std::function<void(NavigationResponsePolicy)> decisionHandler) {
    decisionHandler(response.showsAsPage() ? NavigationResponsePolicy::Allow : NavigationResponsePolicy::Cancel);
  }
  // A download the engine started: where it is saved; nullopt (the default) cancels it.
  virtual std::optional<std::string> decideDownloadDestination(WKWebView& webView, const DownloadRequest& download) {
    return std::nullopt;
  }
  virtual void didStartProvisionalNavigation(WKWebView& webView, const Navigation& navigation) {}
  virtual void didCommitNavigation(WKWebView& webView, const Navigation& navigation) {}
  virtual void didFinishNavigation(WKWebView& webView, const Navigation& navigation) {}
  virtual void didFailProvisionalNavigation(WKWebView& webView, const Navigation& navigation, const WebError& error) {}
  virtual void didFailNavigation(WKWebView& webView, const Navigation& navigation, const WebError& error) {}
  virtual void didReceiveAuthenticationChallenge(WKWebView& webView, const AuthenticationChallenge& challenge,
                                                 std::function<void(AuthChallengeDisposition)> completionHandler) {
    completionHandler(AuthChallengeDisposition::PerformDefaultHandling);
  }
  virtual void webContentProcessDidTerminate(WKWebView& webView) {}
};

class WKUIDelegate {
 public:
  virtual ~WKUIDelegate() = default;
  // window.open: a new view made with `configuration` (nullptr refuses the new window).
  virtual std::shared_ptr<WKWebView> createWebView(WKWebView& webView, const WKWebViewConfiguration& configuration,
                                                   const NavigationAction& action) {
    return nullptr;
  }
  virtual void runJavaScriptAlertPanel(WKWebView& webView, const std::string& message, const FrameInfo& frame,
                                       std::function<void()> completionHandler) {
    completionHandler();
  }
  virtual void runJavaScriptConfirmPanel(WKWebView& webView, const std::string& message, const FrameInfo& frame,
                                         std::function<void(bool)> completionHandler) {
    completionHandler(false);
  }
  virtual void runJavaScriptTextInputPanel(WKWebView& webView, const std::string& prompt,
                                           const std::string& defaultText, const FrameInfo& frame,
                                           std::function<void(std::optional<std::string>)> completionHandler) {
    completionHandler(std::nullopt);
  }
  virtual void requestMediaCapturePermission(WKWebView& webView, const std::string& origin, const FrameInfo& frame,
                                             MediaCaptureType type,
                                             std::function<void(PermissionDecision)> decisionHandler) {
    decisionHandler(PermissionDecision::Prompt);
  }
  virtual void webViewDidClose(WKWebView& webView) {}
  // A view made for window.open is ready to show, with the position and size features the
  // page gave (where the engine tells them only now).
  virtual void webViewReadyToShow(WKWebView& webView, const std::vector<std::string>& windowFeatures) {}
};

class WKWebView : public View, private WebEngineClient {
 public:
  WKWebView(Rect frame, WKWebViewConfiguration configuration);
  ~WKWebView() override;

  // The engine's standard user agent, before any application name.
  static const std::string& standardUserAgent();

  const WKWebViewConfiguration& configuration() const { return configuration_; }
  void setNavigationDelegate(std::weak_ptr<WKNavigationDelegate> delegate) {
    navigationDelegate_ = std::move(delegate);
  }
  void setUIDelegate(std::weak_ptr<WKUIDelegate> delegate) { uiDelegate_ = std::move(delegate); }
  std::shared_ptr<WKNavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
  std::shared_ptr<WKUIDelegate> uiDelegate() const { return uiDelegate_.lock(); }

  void loadRequest(const URLRequest& request);
  void loadHTMLString(const std::string& html, const std::string& baseURL);
  void reload();
  void stopLoading();
  void goBack();
  void goForward();
  bool canGoBack() const;
  bool canGoForward() const;

  std::string url() const;
  std::string title() const;
  bool isLoading() const;
  double estimatedProgress() const;

  // The completion gets the script's value or the error it threw (domain "WKErrorDomain").
  void evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion);
  // The same in a named content world (UserScript::contentWorld).
  void evaluateJavaScript(const std::string& script, const std::string& contentWorld,
                          std::function<void(Result<Value>)> completion);

  // "" (the default) means the standard agent plus the configuration's application name.
  const std::string& customUserAgent() const { return customUserAgent_; }
  void setCustomUserAgent(std::string userAgent);
  // The user agent servers and the page see.
  std::string userAgent() const;

  double pageZoom() const { return pageZoom_; }
  void setPageZoom(double zoom);
  double magnification() const { return magnification_; }
  void setMagnification(double magnification);
  bool allowsMagnification() const { return allowsMagnification_; }
  void setAllowsMagnification(bool allows) { allowsMagnification_ = allows; }
  bool allowsBackForwardNavigationGestures() const { return backForwardGestures_; }
  void setAllowsBackForwardNavigationGestures(bool allows) { backForwardGestures_ = allows; }

  bool allowsContextMenu() const { return contextMenu_; }
  void setAllowsContextMenu(bool allows);

  WebEngine& engine() { return *engine_; }

 private:
  friend class WKUserContentController;
  void userContentChanged();
  void applyZoom();

  void engineDecidePolicy(const NavigationAction&, std::function<void(NavigationActionPolicy)>) override;
  void engineDecideResponse(const NavigationResponse&, std::function<void(NavigationResponsePolicy)>) override;
  void engineDidStartProvisional(const Navigation&) override;
  void engineDidCommit(const Navigation&) override;
  void engineDidFinish(const Navigation&) override;
  void engineDidFail(const Navigation&, const WebError&, bool provisional) override;
  void engineChallenge(const AuthenticationChallenge&, std::function<void(AuthChallengeDisposition)>) override;
  void engineScriptMessage(const ScriptMessage&) override;
  void engineAlert(const std::string&, const FrameInfo&, std::function<void()>) override;
  void engineConfirm(const std::string&, const FrameInfo&, std::function<void(bool)>) override;
  void enginePrompt(const std::string&, const std::string&, const FrameInfo&,
                    std::function<void(std::optional<std::string>)>) override;
  WebEngine* engineCreateWebView(const NavigationAction&) override;
  void engineMediaCapture(const std::string&, const FrameInfo&, MediaCaptureType,
                          std::function<void(PermissionDecision)>) override;
  void engineDidClose() override;
  void engineReadyToShow(const std::vector<std::string>& windowFeatures) override;
  void engineProcessTerminated() override;
  std::optional<std::string> engineDownloadDestination(const DownloadRequest& download) override;

  WKWebViewConfiguration configuration_;
  std::unique_ptr<WebEngine> engine_;
  std::weak_ptr<WKNavigationDelegate> navigationDelegate_;
  std::weak_ptr<WKUIDelegate> uiDelegate_;
  std::string customUserAgent_;
  bool contextMenu_ = true;
  double pageZoom_ = 1;
  double magnification_ = 1;
  bool allowsMagnification_ = false;
  bool backForwardGestures_ = false;
};

}  // namespace hv
