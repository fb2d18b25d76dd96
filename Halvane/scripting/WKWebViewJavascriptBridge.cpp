/*
 * Drives the shared bridge base for one WK-style view. Navigation policy takes the bridge's
 * scheme: the bridge-loaded URL injects the bridge script, and the queue URL fetches the page's
 * queued messages through the view. The fetched text then goes to the base with the frame's URL.
 * Handler registration and sending go straight to base_, which calls back evaluateJavascript to
 * run its scripts in the page.
 */
#include "scripting/WKWebViewJavascriptBridge.h"

#include "core/MLog.h"

std::shared_ptr<WKWebViewJavascriptBridge> WKWebViewJavascriptBridge::bridgeForWebView(WebView* webView) {
  auto bridge = std::make_shared<WKWebViewJavascriptBridge>(webView);
  // The base starts each new bridge from its reset state.
  bridge->reset();
  return bridge;
}

// base_ keeps this bridge as its delegate, so its scripts come back through evaluateJavascript.
WKWebViewJavascriptBridge::WKWebViewJavascriptBridge(WebView* webView) : webView_(webView), base_(this) {}

bool WKWebViewJavascriptBridge::decidePolicyForNavigationAction(const std::string& url, const std::string& frameURL) {
  // false hands the decision back to the caller, which lets the window decide.
  if (!WebViewJavascriptBridgeBase::isSchemeMatch(url)) return false;
  if (WebViewJavascriptBridgeBase::isBridgeLoadedURL(url)) {
    base_.injectJavascriptFile();
  } else if (WebViewJavascriptBridgeBase::isQueueMessageURL(url)) {
    WKFlushMessageQueue(frameURL);
  } else {
    // An https URL that is no bridge command is an ordinary navigation.
    return false;
  }
  return true;
}

void WKWebViewJavascriptBridge::WKFlushMessageQueue(const std::string& frameURL) {
  // A null view leaves the queue unread.
  if (!webView_) return;
  webView_->evaluateJavaScript(WebViewJavascriptBridgeBase::webViewJavascriptFetchQueyCommand(),
                               [this, alive = std::weak_ptr<bool>(alive_), frameURL](std::optional<std::string> result,
                                                                                     std::optional<std::string> error) {
                                 // The page may answer after the bridge has gone with its window.
                                 if (alive.expired()) return;
                                 if (error) {
                                   HVLOG_WARNING(
                                       "WebViewJavascriptBridge: WARNING: Error when trying to fetch data from "
                                       "WKWebView: {}",
                                       *error);
                                   // After a fetch error the base still gets the call, with no
                                   // text.
                                   result.reset();
                                 }
                                 base_.flushMessageQueue(result, frameURL);
                               });
}

void WKWebViewJavascriptBridge::registerHandler(const std::string& name, WebViewJavascriptBridgeBase::Handler handler) {
  base_.registerHandler(name, std::move(handler));
}

void WKWebViewJavascriptBridge::removeHandler(const std::string& name) { base_.removeHandler(name); }

void WKWebViewJavascriptBridge::callHandler(const std::string& name, std::optional<hv::Value> data,
                                            HVBridgeResponse responseCallback) {
  base_.sendData(std::move(data), std::move(responseCallback), name);
}

void WKWebViewJavascriptBridge::send(hv::Value data, HVBridgeResponse responseCallback) {
  base_.sendData(std::move(data), std::move(responseCallback), std::nullopt);
}

void WKWebViewJavascriptBridge::reset() { base_.reset(); }

void WKWebViewJavascriptBridge::evaluateJavascript(const std::string& script) {
  // No completion: results and errors of these scripts are dropped.
  if (webView_) webView_->evaluateJavaScript(script, nullptr);
}
