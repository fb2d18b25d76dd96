// The legacy engine's view of the page object: which names it shows and how a call of one
// reaches the vocabulary.
#include <memory>
#include <utility>

#include "core/MLog.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageVocabulary.h"

namespace {

// Ties a property's key, as read by webScriptNameForKey, to the name the page reads and to the
// const getter that supplies its bool value.
struct PageProperty {
  const char* field;
  const char* pageName;
  bool (HVJavaScriptAccessible::*read)() const;
};

constexpr PageProperty kPageProperties[] = {
    {"isHybridHalvane", "IsHybridHalvane", &HVJavaScriptAccessible::isHybridHalvane},
    {"isHalvane", "IsHalvane", &HVJavaScriptAccessible::isHalvane},
    {"isSecurityEnabled", "IsSecurityEnabled", &HVJavaScriptAccessible::isSecurityEnabled},
    {"isDownloadPrintBrowser", "IsDownloadPrintBrowser", &HVJavaScriptAccessible::isDownloadPrintBrowser},
};

// Turns a vocabulary result into a legacy value. None and Deferred give null, and so does Text
// without text. Bool compares the integer with 0, so 2 becomes true. Both integer widths share the
// int64 field.
hv::Value legacyValue(const HVPageResult& result) {
  using Kind = HVPageResult::Kind;
  switch (result.kind) {
    case Kind::None:
    case Kind::Deferred: return {};
    case Kind::Text: return result.text ? hv::Value(*result.text) : hv::Value();
    case Kind::Bool: return hv::Value(result.integer != 0);
    case Kind::Int32:
    case Kind::Int64: return hv::Value(result.integer);
    case Kind::Real: return hv::Value(result.real);
    case Kind::Json: return result.json;
  }
  // Reached only for a kind value outside the enum.
  return {};
}

}  // namespace

std::string HVJavaScriptAccessible::undefinedFunctionMessage(const std::string& name) {
  return "Undefined function '" + name + "' called.";
}

bool HVJavaScriptAccessible::isSelectorExcludedFromWebScript(const std::string& selector) {
  // An empty selector is not excluded.
  return !selector.empty() && selector[0] == '_';
}

std::string HVJavaScriptAccessible::webScriptNameForSelector(const std::string& selector) {
  // Uses the vocabulary's legacy name when there is one, and the selector unchanged otherwise.
  return HVLegacyNameForSelector(selector).value_or(selector);
}

std::string HVJavaScriptAccessible::webScriptNameForKey(const std::string& key) {
  // "isHalvane" gives "IsHalvane". A key outside the table comes back unchanged.
  for (const PageProperty& property : kPageProperties)
    if (key == property.field) return property.pageName;
  return key;
}

// Only the four table keys are visible to the page; every other key is hidden.
bool HVJavaScriptAccessible::isKeyExcludedFromWebScript(const std::string& key) {
  for (const PageProperty& property : kPageProperties)
    if (key == property.field) return false;
  return true;
}

// Looks up by page name and calls the getter through the member pointer. An unknown name gives
// nullopt, which keeps "missing" distinct from false.
std::optional<hv::Value> HVJavaScriptAccessible::webScriptProperty(const std::string& name) const {
  for (const PageProperty& property : kPageProperties)
    if (name == property.pageName) return hv::Value((this->*property.read)());
  return std::nullopt;
}

// Guarded by the same mutex that CallTopFunction reads it under, so a call never sees a
// half-assigned caller.
void HVJavaScriptAccessible::setWindowScriptObject(WindowFunctionCaller caller) {
  std::lock_guard lock(mutex_);
  windowScriptObject_ = std::move(caller);
}

HVWebScriptResult HVJavaScriptAccessible::callFromWebScript(const std::string& name, const hv::Array& arguments,
                                                            const std::string& frameURL) {
  // Treats the call as coming from the main view with no popup to close.
  return callFromWebScript(name, arguments, frameURL, HVPromptOrigin::MainView, nullptr);
}

HVWebScriptResult HVJavaScriptAccessible::callFromWebScript(const std::string& name, const hv::Array& arguments,
                                                            const std::string& frameURL, HVPromptOrigin origin,
                                                            std::function<void()> closeInitiatingPopup) {
  // Answered later: null now, and the later answer goes nowhere.
  struct Answer {
    bool inCall = true;
    HVWebScriptResult result;
  };
  // Shared with the reply lambda, so a reply arriving after this function returns still has a live
  // Answer. inCall turns false below, and such a reply is ignored.
  auto answer = std::make_shared<Answer>();
  callFromWebScript(name, arguments, frameURL, origin, std::move(closeInitiatingPopup),
                    [answer](HVWebScriptResult result) {
                      if (answer->inCall) answer->result = std::move(result);
                    });
  answer->inCall = false;
  return std::move(answer->result);
}

void HVJavaScriptAccessible::callFromWebScript(const std::string& name, const hv::Array& arguments,
                                               const std::string& frameURL, HVPromptOrigin origin,
                                               std::function<void()> closeInitiatingPopup,
                                               std::function<void(HVWebScriptResult)> reply) {
  // A disallowed frame gets the same undefined-function exception as an unknown name.
  if (!isFrameAllowed(frameURL)) {
    HVLOG_WARNING("A page call from a frame outside the allowed URLs is not honoured");
    return reply({{}, undefinedFunctionMessage(name)});
  }
  const HVPageName* row = HVPageNameFor(name, kPathLegacy);
  // Names outside the legacy path, including CallTopFunction, go to the undefined-method handler.
  if (!row) return reply(invokeUndefinedMethodFromWebScript(name, arguments));
  HVPageCall call{*this, kPathLegacy, arguments};
  call.origin = origin;
  call.closeInitiatingPopup = std::move(closeInitiatingPopup);
  // Handlers that answer later deliver through this lambda, with the same conversion as an
  // immediate answer.
  call.answerLater = [reply](const HVPageResult& result) { reply({legacyValue(result), result.exception}); };
  const HVPageResult result = row->call(call);
  // The handler sets answersLater when it defers. Otherwise its returned result is the reply.
  if (!call.answersLater) reply({legacyValue(result), result.exception});
}

HVWebScriptResult HVJavaScriptAccessible::invokeUndefinedMethodFromWebScript(const std::string& name,
                                                                             const hv::Array& arguments) {
  // Calls a top-level window function: the first argument is its name, and the remaining arguments
  // are passed on.
  if (name == "CallTopFunction") {
    // Without a function name there is nothing to call.
    if (arguments.empty() || !arguments[0].isString()) return {{}, undefinedFunctionMessage(name)};
    WindowFunctionCaller caller;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called outside it, so the window function can run without the
      // mutex held.
      caller = windowScriptObject_;
    }
    // With no caller set, the page gets null and no exception.
    if (!caller) return {};
    return {caller(*arguments[0].asString(), hv::Array(arguments.begin() + 1, arguments.end())), std::nullopt};
  }
  // Arguments are the page's: their count is logged, never their content.
  HVLOG_INFO("HVJavaScriptAccessible - invokeUndefinedMethod: '{}' args: '{} arguments'", name, arguments.size());
  return {{}, undefinedFunctionMessage(name)};
}

// Answers null for any arguments.
hv::Value HVJavaScriptAccessible::invokeDefaultMethodWithArguments(const hv::Array& arguments) {
  HVLOG_INFO("HVJavaScriptAccessible - invokeDefaultMethodWithArguments: args: '{} arguments'", arguments.size());
  return {};
}
