// The older window object "Halvane" of the legacy engine: a short set of names, most of them
// forwarded to the page object "external" it is linked to. The development object maps two
// test names to nothing and is never installed by the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hv/legacy_web_view.h"
#include "scripting/HVJavaScriptAccessible.h"

class HVJavaScriptAccessibleDeprecated : public hv::WindowScriptObject {
 public:
  // A null web view is a programming error (std::invalid_argument).
  explicit HVJavaScriptAccessibleDeprecated(std::shared_ptr<hv::LegacyWebView> webView);

  // Links the object whose methods most names forward to (replaced only when different).
  void setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object);
  const std::shared_ptr<HVJavaScriptAccessible>& jsAccessible() const { return jsAccessible_; }

  std::vector<std::string> exposedMethods() const override;
  // Unknown names throw "Undefined function 'NAME' called." into the page.
  hv::Value invokeMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame) override;
  // Other names throw the undefined-function exception, as invokeMethod does.
  hv::Value invokeUndefinedMethod(const std::string& method, const hv::Array& arguments,
                                  const hv::FrameInfo& frame) override {
    return invokeMethod(method, arguments, frame);
  }

  // Page name for a method selector (its own name when none is mapped); "_" selectors are hidden.
  static std::string webScriptNameForSelector(const std::string& selector);
  static bool isSelectorExcludedFromWebScript(const std::string& selector);
  // Logs and throws the script exception for a name the object does not have.
  [[noreturn]] static void invokeUndefinedMethodFromWebScript(const char* className, const std::string& name,
                                                              const hv::Array& arguments);
  hv::Value invokeDefaultMethodWithArguments(const hv::Array& arguments);

  // "CloseBrowser" and "CloseWindow": exit code 0 (unless one was recorded), the exit
  // description to the page's exit callbacks, terminate.
  void closeBrowser();
  void closeWindow();
  bool isSecure();

 private:
  void legacyClose();
  std::weak_ptr<hv::LegacyWebView> webView_;
  std::shared_ptr<HVJavaScriptAccessible> jsAccessible_;
};

// Maps "simulateClickTab" and "simulateNavigation" to methods it does not have: every call
// reaches the undefined-method handler.
class HVJavaScriptAccessibleDev : public hv::WindowScriptObject {
 public:
  explicit HVJavaScriptAccessibleDev(std::shared_ptr<hv::LegacyWebView> webView);
  // Kept process-wide, replaced only when different.
  void setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object);
  static std::shared_ptr<HVJavaScriptAccessible> sharedJSAccessible();

  std::vector<std::string> exposedMethods() const override;
  hv::Value invokeMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame) override;
  // Other names throw the undefined-function exception, as invokeMethod does.
  hv::Value invokeUndefinedMethod(const std::string& method, const hv::Array& arguments,
                                  const hv::FrameInfo& frame) override {
    return invokeMethod(method, arguments, frame);
  }

 private:
  std::weak_ptr<hv::LegacyWebView> webView_;
};
