/*
 * Implements the legacy engine's "Halvane" window object and its development counterpart. A static
 * table pairs each page name with a selector and a call. invokeMethod finds the page name in that
 * table and runs the call. Most calls go through forward() to the linked HVJavaScriptAccessible
 * and answer null while none is linked; the editing names send responder actions to the
 * application instead. Unknown names, and calls from frames the linked object disallows, end in
 * invokeUndefinedMethodFromWebScript, which logs and throws. The development object keeps its
 * linked object in one process-wide slot and throws for every call.
 */
#include "scripting/HVJavaScriptAccessibleDeprecated.h"

#include <functional>
#include <stdexcept>
#include <utility>

#include "core/ExitCode.h"
#include "core/HVExitPath.h"
#include "core/MLog.h"
#include "hv/application.h"

namespace {

// One row of the table: the name the page calls, the selector that webScriptNameForSelector maps
// to it, and the code that runs the call.
struct LegacyName {
  const char* pageName;
  const char* selector;
  std::function<hv::Value(HVJavaScriptAccessibleDeprecated&, const hv::Array&)> call;
};

// Reads an argument as text, giving an empty string past the end. A non-string such as 42 falls
// back to its description().
std::string textArgument(const hv::Array& arguments, size_t index) {
  if (index >= arguments.size()) return {};
  return arguments[index].stringValue().value_or(arguments[index].description());
}

// An absent optional becomes a null value rather than an empty string.
hv::Value optionalText(const std::optional<std::string>& text) { return text ? hv::Value(*text) : hv::Value(); }

// Calls `use` with the linked object; answers nothing without one.
template <class F>
hv::Value forward(HVJavaScriptAccessibleDeprecated& self, F use) {
  const std::shared_ptr<HVJavaScriptAccessible>& linked = self.jsAccessible();
  if (!linked) return {};
  return use(*linked);
}

// The action goes to the shared application's responder chain. The page always gets null, whether
// or not anything handled it.
hv::Value firstResponderAction(const char* action) {
  if (hv::Application* app = hv::Application::shared()) (void)app->sendAction(action);  // unhandled: nothing to do
  return {};
}

// Built once, on first use. Both lookups and exposedMethods walk it in order, so the order of rows
// is the order the page sees.
const std::vector<LegacyName>& legacyNames() {
  using Self = HVJavaScriptAccessibleDeprecated;
  using Page = HVJavaScriptAccessible;
  static const std::vector<LegacyName> names = {
      {"CloseBrowser", "closeBrowser",
       [](Self& s, const hv::Array&) {
         s.closeBrowser();
         return hv::Value();
       }},
      {"CloseWindow", "closeWindow",
       [](Self& s, const hv::Array&) {
         s.closeWindow();
         return hv::Value();
       }},
      {"IsSecure", "isSecure", [](Self& s, const hv::Array&) { return hv::Value(s.isSecure()); }},
      {"PrintSilent", "printSilent:",
       [](Self& s, const hv::Array& a) {
         // With no linked object the print request is dropped and the page gets null.
         return forward(s, [&](Page& p) {
           p.services().media->printSilent(textArgument(a, 0));
           return hv::Value();
         });
       }},
      {"PrintDialog", "printWithPrintPanel:",
       [](Self& s, const hv::Array& a) {
         return forward(s, [&](Page& p) {
           p.services().media->printWithPrintPanel(textArgument(a, 0));
           return hv::Value();
         });
       }},
      {"OSVersion", "OSVersion",
       [](Self& s, const hv::Array&) { return forward(s, [](Page& p) { return hv::Value(p.getOSVersion()); }); }},
      {"SystemMemory", "systemMemory",
       [](Self& s, const hv::Array&) { return forward(s, [](Page& p) { return hv::Value(p.getSystemMemory()); }); }},
      {"Processor", "processorDetail",
       [](Self& s, const hv::Array&) { return forward(s, [](Page& p) { return optionalText(p.getProcessor()); }); }},
      {"Serial", "serialNumber",
       [](Self& s, const hv::Array&) { return forward(s, [](Page& p) { return optionalText(p.getSerial()); }); }},
      {"Model", "modelName",
       [](Self& s, const hv::Array&) { return forward(s, [](Page& p) { return optionalText(p.getModel()); }); }},
      {"Paste", "paste", [](Self&, const hv::Array&) { return firstResponderAction("paste:"); }},
      {"Cut", "cut", [](Self&, const hv::Array&) { return firstResponderAction("cut:"); }},
      {"Copy", "copy", [](Self&, const hv::Array&) { return firstResponderAction("copy:"); }},
      {"Undo", "undo", [](Self&, const hv::Array&) { return firstResponderAction("undo:"); }},
      {"Redo", "redo", [](Self&, const hv::Array&) { return firstResponderAction("redo:"); }},
      {"GoToDefaultURL", "gotoDefaultURL",
       [](Self& s, const hv::Array&) {
         return forward(s, [](Page& p) {
           p.gotoDefaultURL();
           return hv::Value();
         });
       }},
      {"GoToAlternateURL", "gotoAlternateURL",
       [](Self& s, const hv::Array&) {
         return forward(s, [](Page& p) {
           p.gotoAlternateURL();
           return hv::Value();
         });
       }},
      {"RemoteDesktopEnabled", "remoteDesktopEnabled",
       [](Self& s, const hv::Array&) {
         return forward(s, [](Page& p) { return hv::Value(p.services().controls->isRemoteDesktopEnabled()); });
       }},
  };
  return names;
}

// Allocated once and never freed, so the slot is shared by every HVJavaScriptAccessibleDev and is
// never destroyed at process exit.
std::shared_ptr<HVJavaScriptAccessible>& devLinkedObject() {
  static auto* object = new std::shared_ptr<HVJavaScriptAccessible>;
  return *object;
}

// Throws before the member is initialised, so no object is ever built around a null view.
std::shared_ptr<hv::LegacyWebView> checkedWebView(std::shared_ptr<hv::LegacyWebView> webView) {
  if (!webView) throw std::invalid_argument("webView argument cannot be nil");
  return webView;
}

}  // namespace

// ---- the legacy object

HVJavaScriptAccessibleDeprecated::HVJavaScriptAccessibleDeprecated(std::shared_ptr<hv::LegacyWebView> webView)
    : webView_(checkedWebView(std::move(webView))) {}

// shared_ptr equality compares the pointers, so passing the object already linked does nothing.
void HVJavaScriptAccessibleDeprecated::setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object) {
  if (object != jsAccessible_) jsAccessible_ = std::move(object);
}

// Searches by selector: "printSilent:" gives "PrintSilent", while an unmapped "foo" comes back as
// "foo".
std::string HVJavaScriptAccessibleDeprecated::webScriptNameForSelector(const std::string& selector) {
  for (const LegacyName& name : legacyNames())
    if (selector == name.selector) return name.pageName;
  return selector;
}

// Uses the page object's rule, so only selectors beginning with '_' are hidden.
bool HVJavaScriptAccessibleDeprecated::isSelectorExcludedFromWebScript(const std::string& selector) {
  return HVJavaScriptAccessible::isSelectorExcludedFromWebScript(selector);
}

// Lists the page names, not the selectors, in table order.
std::vector<std::string> HVJavaScriptAccessibleDeprecated::exposedMethods() const {
  std::vector<std::string> names;
  for (const LegacyName& name : legacyNames()) names.push_back(name.pageName);
  return names;
}

// The frame check applies only when a linked object exists; without one, every frame reaches the
// table.
hv::Value HVJavaScriptAccessibleDeprecated::invokeMethod(const std::string& method, const hv::Array& arguments,
                                                         const hv::FrameInfo& frame) {
  // Like "external", the object answers only pages the window's filter allows.
  if (jsAccessible_ && !jsAccessible_->isFrameAllowed(frame.url))
    invokeUndefinedMethodFromWebScript("HVJavaScriptAccessibleDeprecated", method, arguments);
  // Matching is exact and by page name, so "closeBrowser" (a selector) falls through to the throw
  // below.
  for (const LegacyName& name : legacyNames())
    if (method == name.pageName) return name.call(*this, arguments);
  // Never returns: the call below always throws.
  invokeUndefinedMethodFromWebScript("HVJavaScriptAccessibleDeprecated", method, arguments);
}

// Static, so HVJavaScriptAccessibleDev can use it with its own class name. A call of "Foo" throws
// "Undefined function 'Foo' called."
void HVJavaScriptAccessibleDeprecated::invokeUndefinedMethodFromWebScript(const char* className,
                                                                          const std::string& name,
                                                                          const hv::Array& arguments) {
  // The page's arguments are logged by count, never by content.
  HVLOG_INFO("{} - invokeUndefinedMethod: '{}' args: '{} arguments'", className, name, arguments.size());
  throw std::runtime_error(HVJavaScriptAccessible::undefinedFunctionMessage(name));
}

// Answers null for any arguments; only their count is logged.
hv::Value HVJavaScriptAccessibleDeprecated::invokeDefaultMethodWithArguments(const hv::Array& arguments) {
  HVLOG_INFO("HVJavaScriptAccessibleDeprecated - invokeDefaultMethodWithArguments: args: '{} arguments'",
             arguments.size());
  return {};
}

void HVJavaScriptAccessibleDeprecated::closeBrowser() {
  HVLOG_INFO("closeBrowser called..");
  legacyClose();
}

void HVJavaScriptAccessibleDeprecated::closeWindow() {
  HVLOG_INFO("CloseBrowser called");
  legacyClose();
}

// Answers true unconditionally; nothing about the connection is checked.
bool HVJavaScriptAccessibleDeprecated::isSecure() {
  HVLOG_INFO("isSecure called..");
  return true;
}

// Both close names end here. After the exit code is recorded, the exit description for code 0 is
// parsed as JSON and handed to the linked object's exit callbacks. An empty description, or one
// that fails to parse, skips the callbacks silently.
void HVJavaScriptAccessibleDeprecated::legacyClose() {
  ExitCode::init().setExitCode(0);  // the first code of a run wins
  if (jsAccessible_) {
    std::string description = jsAccessible_->exitDescriptionForCode(0);
    if (!description.empty()) {
      hv::Result<hv::Value> parsed = hv::Value::fromJSON(description);
      if (parsed.ok()) jsAccessible_->makeRegisterExitCallbacks(*parsed);
    }
  }
  // A current HVExitPath takes precedence over the application. With neither, the method returns
  // without terminating.
  if (std::shared_ptr<HVExitPath> exitPath = HVExitPath::current())
    exitPath->terminate();
  else if (hv::Application* app = hv::Application::shared())
    app->terminate();
}

// ---- the development object

HVJavaScriptAccessibleDev::HVJavaScriptAccessibleDev(std::shared_ptr<hv::LegacyWebView> webView)
    : webView_(checkedWebView(std::move(webView))) {}

void HVJavaScriptAccessibleDev::setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object) {
  // The slot is process-wide, so linking through one instance changes what every instance and
  // sharedJSAccessible() see.
  if (object != devLinkedObject()) devLinkedObject() = std::move(object);
}

// Returns a copy of the slot's pointer, or null before anything is linked.
std::shared_ptr<HVJavaScriptAccessible> HVJavaScriptAccessibleDev::sharedJSAccessible() { return devLinkedObject(); }

std::vector<std::string> HVJavaScriptAccessibleDev::exposedMethods() const {
  return {"simulateClickTab", "simulateNavigation"};
}

hv::Value HVJavaScriptAccessibleDev::invokeMethod(const std::string& method, const hv::Array& arguments,
                                                  const hv::FrameInfo&) {
  // Throws for every name, including the two it lists as exposed.
  HVJavaScriptAccessibleDeprecated::invokeUndefinedMethodFromWebScript("HVJavaScriptAccessibleDev", method, arguments);
}
