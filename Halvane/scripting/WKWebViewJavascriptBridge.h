// The bridge of one WK-style web view: takes the bridge's reserved navigations, fetches the
// page's queue and evaluates the answers in the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scripting/WebViewJavascriptBridgeBase.h"

class WKWebViewJavascriptBridge : public WebViewJavascriptBridgeBase::Delegate {
 public:
  // What the bridge needs of its web view.
  class WebView {
   public:
    using Completion = std::function<void(std::optional<std::string> result, std::optional<std::string> error)>;
    virtual ~WebView() = default;
    // Evaluates a script in the main frame; the completion (may be empty) gets its text result.
    virtual void evaluateJavaScript(const std::string& script, Completion completion) = 0;
  };

  // The web view is not owned and must outlive the bridge.
  static std::shared_ptr<WKWebViewJavascriptBridge> bridgeForWebView(WebView* webView);
  explicit WKWebViewJavascriptBridge(WebView* webView);

  // Navigation policy: true when `url` is a bridge URL, which the bridge handled and the
  // navigation must be cancelled; false for every other URL (the window decides).
  // `frameURL` is the URL of the frame that navigated.
  bool decidePolicyForNavigationAction(const std::string& url, const std::string& frameURL);
  void WKFlushMessageQueue(const std::string& frameURL);

  void registerHandler(const std::string& name, WebViewJavascriptBridgeBase::Handler handler);
  void removeHandler(const std::string& name);
  void callHandler(const std::string& name, std::optional<hv::Value> data = std::nullopt,
                   HVBridgeResponse responseCallback = nullptr);
  void send(hv::Value data, HVBridgeResponse responseCallback = nullptr);
  void reset();

  WebViewJavascriptBridgeBase& base() { return base_; }
  void evaluateJavascript(const std::string& script) override;

 private:
  WebView* webView_;
  WebViewJavascriptBridgeBase base_;
  // Expires with the bridge: a script answer that arrives later finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
