/*
 * Implements the per-tab script object. addTab forwards a request to the main page object's tab
 * handler, passing itself as the requesting tab. The static name hooks expose only the addTab
 * selector and the isHalvane key to page script.
 */
#include "browser/HVTabJavaScriptAccessible.h"

#include <cassert>

#include "core/MLog.h"
#include "scripting/HVJavaScriptAccessible.h"

HVTabJavaScriptAccessible::HVTabJavaScriptAccessible(hv::WKWebView* webView,
                                                     std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject)
    : webView_(webView), browserJavaScriptObject_(std::move(browserJavaScriptObject)) {
  assert(webView && "webView argument cannot be nil");
}

HVTabAnswer HVTabJavaScriptAccessible::addTab(const hv::Value& request) {
  HVLOG_INFO("addTab tab Java Script Accessible called");
  // The main page object is held weakly; once it is gone, the request yields a default-constructed
  // answer.
  auto page = browserJavaScriptObject_.lock();
  if (!page) return {};
  return page->tabs().addTab(request, this);
}

std::string HVTabJavaScriptAccessible::webScriptNameForSelector(const std::string& selector) {
  return selector == "addTab:" ? "addTab" : selector;
}

bool HVTabJavaScriptAccessible::isSelectorExcludedFromWebScript(const std::string& selector) {
  // Every selector except "addTab:" is hidden from script.
  return selector != "addTab:";
}

// The only key exposed is the one spelled exactly "isHalvane".
bool HVTabJavaScriptAccessible::isKeyExcludedFromWebScript(const std::string& key) { return key != "isHalvane"; }

std::string HVTabJavaScriptAccessible::invokeUndefinedMethodFromWebScript(const std::string& name,
                                                                          const hv::Array& arguments) {
  HVLOG_INFO("TabJavaScriptAccessible - invokeUndefinedMethod: '{}' args: '{} arguments'", name, arguments.size());
  // The call's arguments are logged only by their count.
  return "Undefined function '" + name + "' called.";
}
