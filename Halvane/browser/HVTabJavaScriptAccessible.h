// The per-tab script object: what a tab page would call the page interface through. It
// passes a tab request on to the main page object with itself as the requesting tab, so
// that the tab's "canOpenTab" permission applies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"
#include "scripting/HVPageTabs.h"
#include "services/HVPageWindow.h"

class HVJavaScriptAccessible;

namespace hv {
class WKWebView;
}

class HVTabJavaScriptAccessible : public HVTabPageObject {
 public:
  // The web view must not be null (a programming error: "webView argument cannot be nil").
  HVTabJavaScriptAccessible(hv::WKWebView* webView, std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject);

  HVTabAnswer addTab(const hv::Value& request);

  // The script names: only "addTab" is shown, and of the keys only "IsHalvane".
  static std::string webScriptNameForSelector(const std::string& selector);
  static bool isSelectorExcludedFromWebScript(const std::string& selector);
  static bool isKeyExcludedFromWebScript(const std::string& key);
  // A name the object does not know: logged, and the exception text thrown into the page.
  std::string invokeUndefinedMethodFromWebScript(const std::string& name, const hv::Array& arguments);

  bool isHalvane() const { return isHalvane_; }
  bool isHybridHalvane() const { return isHybridHalvane_; }
  hv::WKWebView* webView() const { return webView_; }

 private:
  hv::WKWebView* webView_;
  std::weak_ptr<HVJavaScriptAccessible> browserJavaScriptObject_;
  bool isHybridHalvane_ = false;
  bool isHalvane_ = true;
};
