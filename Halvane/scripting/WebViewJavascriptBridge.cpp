/*
 * Chooses the bridge by testing the view's dynamic type in turn: a WK view yields an attachment
 * with only `wk` set, a legacy view one with only `legacy` set, and any other view throws
 * BadWebViewType.
 */
#include "scripting/WebViewJavascriptBridge.h"

WebViewJavascriptBridge::Attachment WebViewJavascriptBridge::bridge(
    std::shared_ptr<HVJavaScriptAccessible> page, hv::View& webView,
    std::weak_ptr<hv::WKNavigationDelegate> windowDelegate) {
  if (auto* wk = dynamic_cast<hv::WKWebView*>(&webView))
    return {HVWKPageAttachment::attach(std::move(page), *wk, std::move(windowDelegate)), nullptr};
  if (auto* legacy = dynamic_cast<hv::LegacyWebView*>(&webView))
    return {nullptr, HVLegacyPageObject::attach(std::move(page), *legacy)};
  throw BadWebViewType();
}
