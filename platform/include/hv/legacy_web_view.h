// The legacy-style web view on the same engine: frames, window-script objects (named
// native objects whose methods the page calls synchronously), frame-load, policy, resource
// and UI delegates, synchronous script evaluation and DOM access by element id.
//
// Window-script objects become page objects made at document start: a script in every
// frame asks the view synchronously, over the page's prompt() channel, for the objects of
// the new document (the frame-load delegate hears didClearWindowObject right then and may
// set them), and their methods call native code over the same channel. The view answers
// these prompts itself; the page's own prompt() calls reach the UI delegate as usual.
#pragma once

#include <deque>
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

class LegacyWebView;

// A native object the page reaches as window.NAME. Each exposed method takes the page's
// arguments (JSON values) and answers a value (null for undefined); `frame` is the calling
// document, for the caller to check. An exception thrown here is thrown in the page.
class WindowScriptObject {
 public:
  virtual ~WindowScriptObject() = default;
  virtual std::vector<std::string> exposedMethods() const = 0;
  // Names the page reads as values rather than calls; each read is invokeMethod with no arguments.
  virtual std::vector<std::string> exposedProperties() const { return {}; }
  virtual Value invokeMethod(const std::string& method, const Array& arguments, const FrameInfo& frame) = 0;
  // What an exposed method's call answers: its value, or the exception thrown in the page.
  struct Reply {
    Value value;
    std::optional<std::string> exception;
  };
  // Answers the call of an exposed method through `reply`, once, on the main thread: at once,
  // or later, once its work is done, while the page waits in the call and the loop goes on.
  // The default answers invokeMethod's value, or what it throws, at once.
  virtual void callMethod(const std::string& method, const Array& arguments, const FrameInfo& frame,
                          std::function<void(Reply)> reply);
  // A call of a name the object does not expose; what it throws is the page's exception.
  virtual Value invokeUndefinedMethod(const std::string& method, const Array& arguments, const FrameInfo& frame);
};

// A frame of the view: the main frame or one of its subframes (as the engine reports them).
class WebFrame {
 public:
  WebFrame(LegacyWebView& view, FrameInfo info) : view_(&view), info_(std::move(info)) {}
  const FrameInfo& info() const { return info_; }
  bool isMainFrame() const { return info_.isMainFrame; }
  const std::string& name() const { return info_.name; }
  // The document URL.
  const std::string& url() const { return info_.url; }
  LegacyWebView& webView() const { return *view_; }

  // Main frame only: loads into the view.
  void loadRequest(const URLRequest& request);
  void loadHTMLString(const std::string& html, const std::string& baseURL);
  void reload();
  void stopLoading();

 private:
  LegacyWebView* view_;
  FrameInfo info_;
};

// An element of the main frame's document, by id.
class DOMElement {
 public:
  DOMElement(LegacyWebView& view, std::string id) : view_(&view), id_(std::move(id)) {}
  const std::string& elementId() const { return id_; }
  std::optional<std::string> value() const { return property("value"); }
  bool setValue(const std::string& value) { return setProperty("value", value); }
  std::optional<std::string> innerText() const { return property("innerText"); }
  bool setInnerText(const std::string& text) { return setProperty("innerText", text); }
  std::optional<std::string> getAttribute(const std::string& name) const { return property("attr:" + name); }
  bool setAttribute(const std::string& name, const std::string& value) { return setProperty("attr:" + name, value); }
  // nullopt when the element is gone.
  std::optional<std::string> property(const std::string& name) const;
  bool setProperty(const std::string& name, const std::string& value);

 private:
  LegacyWebView* view_;
  std::string id_;
};

class WebFrameLoadDelegate {
 public:
  virtual ~WebFrameLoadDelegate() = default;
  virtual void didStartProvisionalLoadForFrame(LegacyWebView& view, WebFrame& frame) {}
  virtual void didCommitLoadForFrame(LegacyWebView& view, WebFrame& frame) {}
  virtual void didFinishLoadForFrame(LegacyWebView& view, WebFrame& frame) {}
  virtual void didFailProvisionalLoadWithError(LegacyWebView& view, const WebError& error, WebFrame& frame) {}
  virtual void didFailLoadWithError(LegacyWebView& view, const WebError& error, WebFrame& frame) {}
  virtual void didReceiveTitle(LegacyWebView& view, const std::string& title, WebFrame& frame) {}
  // A new document's window object exists: the time to set window-script objects.
  virtual void didClearWindowObject(LegacyWebView& view, WebFrame& frame) {}
  // The page's web process ended (a crash, its memory limit, a kill): the view shows
  // nothing live until it loads again.
  virtual void webContentProcessDidTerminate(LegacyWebView& view) {}
};

// Answers a navigation: use (load), ignore, or download.
using PolicyListener = std::function<void(NavigationActionPolicy)>;

class WebPolicyDelegate {
 public:
  virtual ~WebPolicyDelegate() = default;
  virtual void decidePolicyForNavigationAction(LegacyWebView& view, const NavigationAction& action, WebFrame& frame,
                                               PolicyListener listener) {
    listener(NavigationActionPolicy::Allow);
  }
  // A link or script asking for another window (target frame name in the action).
  virtual void decidePolicyForNewWindowAction(LegacyWebView& view, const NavigationAction& action,
                                              PolicyListener listener) {
    listener(NavigationActionPolicy::Cancel);
  }
  // What the view cannot show as a page is not loaded unless a delegate says otherwise.
  virtual void decidePolicyForMIMEType(LegacyWebView& view, const NavigationResponse& response,
                                       std::function<void(NavigationResponsePolicy)> listener) {
    listener(response.showsAsPage() ? NavigationResponsePolicy::Allow : NavigationResponsePolicy::Cancel);
  }
  // A download the engine started: where it is saved; nullopt (the default) cancels it.
  virtual std::optional<std::string> decideDownloadDestination(LegacyWebView& view, const DownloadRequest& download) {
    return std::nullopt;
  }
};

class WebResourceLoadDelegate {
 public:
  virtual ~WebResourceLoadDelegate() = default;
  // The request to send; nullopt keeps the resource from loading.
  virtual std::optional<URLRequest> willSendRequest(LegacyWebView& view, uint64_t identifier,
                                                    const URLRequest& request) {
    return request;
  }
  virtual void didFinishLoadingFromDataSource(LegacyWebView& view, uint64_t identifier) {}
  virtual void didFailLoadingWithError(LegacyWebView& view, uint64_t identifier, const WebError& error) {}
  // Server trust: answered like the WK view's challenge.
  virtual void didReceiveAuthenticationChallenge(LegacyWebView& view, const AuthenticationChallenge& challenge,
                                                 std::function<void(AuthChallengeDisposition)> answer) {
    answer(AuthChallengeDisposition::PerformDefaultHandling);
  }
};

class WebUIDelegate {
 public:
  virtual ~WebUIDelegate() = default;
  virtual void runJavaScriptAlertPanelWithMessage(LegacyWebView& view, const std::string& message, WebFrame& frame) {}
  virtual bool runJavaScriptConfirmPanelWithMessage(LegacyWebView& view, const std::string& message, WebFrame& frame) {
    return false;
  }
  // nullopt answers null.
  virtual std::optional<std::string> runJavaScriptTextInputPanelWithPrompt(LegacyWebView& view,
                                                                           const std::string& prompt,
                                                                           const std::string& defaultText,
                                                                           WebFrame& frame) {
    return std::nullopt;
  }
  // window.open: the new view (nullptr refuses). `windowFeatures`: the names of the
  // features the page gave ("x", "width", ...), where the engine tells them.
  virtual std::shared_ptr<LegacyWebView> createWebViewWithRequest(LegacyWebView& view, const URLRequest& request,
                                                                  const std::vector<std::string>& windowFeatures) {
    return nullptr;
  }
  virtual void webViewClose(LegacyWebView& view) {}
  // A view made for window.open is ready to show, with the position and size features the
  // page gave (where the engine tells them only now).
  virtual void webViewShow(LegacyWebView& view, const std::vector<std::string>& windowFeatures) {}
  // A right click: the items to show out of the engine's (none: no menu).
  virtual std::vector<std::string> contextMenuItemsForElement(LegacyWebView& view, const ContextMenuElement& element,
                                                              const std::vector<std::string>& defaultMenuItems) {
    return defaultMenuItems;
  }
  // window.print(): true when the delegate took it; false leaves it to the engine.
  virtual bool printFrameView(LegacyWebView& view, WebFrame& frame) { return false; }
  // A console message: "message", "MessageLevel" ("LogMessageLevel", "WarningMessageLevel",
  // "ErrorMessageLevel", "DebugMessageLevel"), "sourceURL", "lineNumber".
  virtual void addMessageToConsole(LegacyWebView& view, const Dictionary& message) {}
};

class LegacyWebView : public View, private WebEngineClient {
 public:
  explicit LegacyWebView(Rect frame, bool nonPersistentDataStore = false, WebEngine* relatedEngine = nullptr);
  ~LegacyWebView() override;

  void setFrameLoadDelegate(std::weak_ptr<WebFrameLoadDelegate> d) { frameLoadDelegate_ = std::move(d); }
  void setPolicyDelegate(std::weak_ptr<WebPolicyDelegate> d) { policyDelegate_ = std::move(d); }
  void setResourceLoadDelegate(std::weak_ptr<WebResourceLoadDelegate> d) { resourceDelegate_ = std::move(d); }
  void setUIDelegate(std::weak_ptr<WebUIDelegate> d) { uiDelegate_ = std::move(d); }

  WebFrame& mainFrame() { return mainFrame_; }
  std::string mainFrameURL() const;
  std::string mainFrameTitle() const;
  bool isLoading() const;
  double estimatedProgress() const;
  void goBack();
  void goForward();
  bool canGoBack() const;
  bool canGoForward() const;

  // Window-script objects: window.NAME in every document loaded from now on, until removed.
  void setWindowScriptObject(const std::string& name, std::shared_ptr<WindowScriptObject> object);
  void removeWindowScriptObject(const std::string& name);
  std::shared_ptr<WindowScriptObject> windowScriptObject(const std::string& name) const;

  // Runs a script and waits for its value, spinning the run loop for at most `timeout`
  // seconds: its text ("" for undefined, null, an error or a time-out).
  std::string stringByEvaluatingJavaScript(const std::string& script, double timeoutSeconds = 10);
  // Asynchronous evaluation, as the WK view offers it.
  void evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion);
  // A main-frame element by id; nullopt when there is none.
  std::optional<DOMElement> elementById(const std::string& id, double timeoutSeconds = 10);

  const std::string& customUserAgent() const { return customUserAgent_; }
  void setCustomUserAgent(std::string userAgent);
  const std::string& applicationNameForUserAgent() const { return applicationName_; }
  void setApplicationNameForUserAgent(std::string name);
  std::string userAgent() const;
  double textSizeMultiplier() const { return zoom_; }
  void setTextSizeMultiplier(double multiplier);

  // The main frame's document source (nullopt when there is none), answered later.
  void documentSource(std::function<void(std::optional<std::string>)> completion) {
    engine_->documentSource(std::move(completion));
  }

  bool allowsContextMenu() const { return contextMenu_; }
  void setAllowsContextMenu(bool allows);

  WebEngine& engine() { return *engine_; }

  // What JSON cannot carry. A method may answer the value of `script` evaluated in the
  // calling document (a promise, say): the script is the program's own, never page text.
  static Value scriptResult(const std::string& script);
  // Whether a page's call of a window-script object is being answered (a script result
  // reaches the page only then).
  bool isAnsweringPageCall() const { return answeringCalls_ > 0; }
  // A page function passed to a method arrives as a handle; it can be called later, in the
  // main frame, with `arguments` (answered asynchronously, its value dropped).
  static bool isFunctionHandle(const Value& value);
  void callFunction(const Value& handle, const Array& arguments);

  // The prompt() texts of the page side (so a simulated page can send them): a method call,
  // and the document-start question for the objects (answered as JSON
  // {"objects": {NAME: [METHOD, ...]}, "properties": {NAME: [PROPERTY, ...]}}). A call is answered {"value": V} or
  // {"error": TEXT}.
  static std::string scriptObjectCallPrompt(const std::string& object, const std::string& method,
                                            const Array& arguments);
  static std::string windowObjectClearedPrompt();

 private:
  friend class DOMElement;
  void updateUserContent();
  // Answers the page side's call through `answer`: at once, or later for a method that
  // answers later (nothing once the view is gone).
  void answerChannel(const std::string& payload, const FrameInfo& frame,
                     std::function<void(std::optional<std::string>)> answer);
  // The page's synchronous calls (script objects, prompt, alert, confirm) run one at a time
  // and never inside a policy or resource question that spins the loop (an alert, a key
  // probe): one that comes meanwhile waits for the question's end.
  void runPageCall(std::function<void()> call);
  void runHeldPageCalls();
  struct AskingDelegate;
  WebFrame frameFor(const FrameInfo& info) { return WebFrame(*this, info); }

  void engineDecidePolicy(const NavigationAction&, std::function<void(NavigationActionPolicy)>) override;
  void engineDecideResponse(const NavigationResponse&, std::function<void(NavigationResponsePolicy)>) override;
  void engineDidStartProvisional(const Navigation&) override;
  void engineDidCommit(const Navigation&) override;
  void engineDidFinish(const Navigation&) override;
  void engineDidFail(const Navigation&, const WebError&, bool provisional) override;
  void engineChallenge(const AuthenticationChallenge&, std::function<void(AuthChallengeDisposition)>) override;
  void engineScriptMessage(const ScriptMessage&) override {}
  void engineAlert(const std::string&, const FrameInfo&, std::function<void()>) override;
  void engineConfirm(const std::string&, const FrameInfo&, std::function<void(bool)>) override;
  void enginePrompt(const std::string&, const std::string&, const FrameInfo&,
                    std::function<void(std::optional<std::string>)>) override;
  WebEngine* engineCreateWebView(const NavigationAction&) override;
  void engineMediaCapture(const std::string&, const FrameInfo&, MediaCaptureType,
                          std::function<void(PermissionDecision)> decide) override {
    decide(PermissionDecision::Deny);
  }
  void engineTitleChanged(const std::string& title) override;
  void engineDidClose() override;
  bool enginePrintRequested() override;
  void engineReadyToShow(const std::vector<std::string>& windowFeatures) override;
  std::vector<std::string> engineContextMenu(const ContextMenuElement& element,
                                             const std::vector<std::string>& defaultItems) override;
  bool engineResourceStarted(uint64_t identifier, const URLRequest& request) override;
  void engineResourceFinished(uint64_t identifier) override;
  void engineResourceFailed(uint64_t identifier, const WebError& error) override;
  void engineConsoleMessage(const ConsoleMessage& message) override;
  std::optional<std::string> engineDownloadDestination(const DownloadRequest& download) override;
  void engineProcessTerminated() override;

  std::unique_ptr<WebEngine> engine_;
  WebFrame mainFrame_;
  std::map<std::string, std::shared_ptr<WindowScriptObject>> scriptObjects_;
  int answeringCalls_ = 0;
  // Policy and resource questions being answered, and the page calls held until they end.
  int askingDelegate_ = 0;
  std::deque<std::function<void()>> heldPageCalls_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::weak_ptr<WebFrameLoadDelegate> frameLoadDelegate_;
  std::weak_ptr<WebPolicyDelegate> policyDelegate_;
  std::weak_ptr<WebResourceLoadDelegate> resourceDelegate_;
  std::weak_ptr<WebUIDelegate> uiDelegate_;
  std::string customUserAgent_;
  bool contextMenu_ = true;
  std::string applicationName_;
  double zoom_ = 1;
  // Created views kept until their opener hands them out (window.open).
  std::shared_ptr<LegacyWebView> opened_;
};

}  // namespace hv
