/*
 * Puts a legacy-style web view API over a web engine: the view creates the engine, injects a start
 * script into each document, and turns engine callbacks into calls on weakly held policy,
 * frame-load, resource and UI delegates. The page reaches registered WindowScriptObjects through
 * prompt() calls carrying a marker, which enginePrompt passes to answerChannel. Synchronous
 * queries send a request to the engine and spin the main run loop until the answer arrives or a
 * time-out passes. Page dialogs and channel calls wait in a queue while a delegate question runs,
 * and a shared alive flag tells late callbacks that the view has ended.
 */
#include "hv/legacy_web_view.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "hv/desktop_backend.h"
#include "hv/page_dialog.h"
#include "hv/run_loop.h"
#include "hv/wk_web_view.h"

namespace hv {
namespace {

// Marks the page side's prompt() calls to the view; a page can send it too, but then it
// only reaches the objects it could call anyway.
constexpr std::string_view kChannelMarker = "\x01hv-window-script\x01";

// Keys of the values JSON cannot carry: a script's value, a page function's handle.
constexpr const char* kScriptResultKey = "\x01hv-script";
constexpr const char* kFunctionHandleKey = "\x01hv-function";
// The page side's function that calls a page function by its handle.
constexpr const char* kCallFunctionName = "\x01hv-call";

// Run in every frame at document start: asks for the document's objects and defines them.
// The page's prompt is taken before any page script can replace it. Functions among the
// arguments are kept by handle; a script answer is evaluated in the document.
const std::string& documentStartScript() {
  // The script keeps its own bound prompt, asks first with {cleared:true}, and for each object in
  // the answer defines a non-writable window property whose methods and property getters send
  // {object, method, arguments}. A Proxy turns any other string key into a call as well, except
  // then and toJSON, so the object is never taken for a promise or serialized through calls. An
  // answer with error throws, one with script is evaluated globally, and a null value becomes
  // undefined; functions among the arguments are sent as indexes into fns.
  static const std::string script = R"JS((function(){
var ask=window.prompt.bind(window);var mark="\u0001hv-window-script\u0001";var fns=[];
function arg(v){if(typeof v!=="function")return v;var i=fns.indexOf(v);if(i<0){fns.push(v);i=fns.length-1;}
return {"\u0001hv-function":i};}
Object.defineProperty(window,"\u0001hv-call",{value:function(i,a){var f=fns[i];if(typeof f==="function")f.apply(window,a);},
configurable:false,writable:false,enumerable:false});
function call(o,m,a){var r=ask(mark+JSON.stringify({object:o,method:m,arguments:Array.prototype.slice.call(a).map(arg)}));
if(r===null)throw new Error("native call failed");var x=JSON.parse(r);if("error" in x)throw new Error(x.error);
if("script" in x)return (0,eval)(x.script);
return x.value===null?undefined:x.value;}
var t=ask(mark+JSON.stringify({cleared:true}));if(t===null)return;var info=JSON.parse(t);
var objects=info.objects||{};var properties=info.properties||{};
Object.keys(objects).forEach(function(o){var obj={};objects[o].forEach(function(m){
obj[m]=function(){return call(o,m,arguments);};});
(properties[o]||[]).forEach(function(p){Object.defineProperty(obj,p,{get:function(){return call(o,p,[]);},enumerable:true});});
var shown=new Proxy(obj,{get:function(t,k,r){
if(typeof k!=="string"||k in t||k==="then"||k==="toJSON")return Reflect.get(t,k,r);
return function(){return call(o,k,arguments);};}});
Object.defineProperty(window,o,{value:shown,configurable:true,writable:false});});})();)JS";
  return script;
}

}  // namespace

// Throws, so answerChannel replies with an error and the page's call throws "no such method".
Value WindowScriptObject::invokeUndefinedMethod(const std::string&, const Array&, const FrameInfo&) {
  throw std::runtime_error("no such method");
}

// Answers at once, before returning: the method's value, or the text of a std::exception it
// throws.
void WindowScriptObject::callMethod(const std::string& method, const Array& arguments, const FrameInfo& frame,
                                    std::function<void(Reply)> reply) {
  Reply answer;
  try {
    answer.value = invokeMethod(method, arguments, frame);
  } catch (const std::exception& e) {
    answer.exception = e.what();
  }
  reply(std::move(answer));
}

// ---- frames and elements

void WebFrame::loadRequest(const URLRequest& request) {
  // Only the main frame reaches the engine; the same call on another frame does nothing.
  if (isMainFrame()) view_->engine().loadRequest(request);
}
void WebFrame::loadHTMLString(const std::string& html, const std::string& baseURL) {
  if (isMainFrame()) view_->engine().loadHTMLString(html, baseURL);
}
void WebFrame::reload() {
  if (isMainFrame()) view_->engine().reload();
}
void WebFrame::stopLoading() {
  if (isMainFrame()) view_->engine().stopLoading();
}

// The outer optional tells an answer from none, the inner one is the engine's own answer, so a
// time-out after 10 seconds and a missing property both give nullopt.
std::optional<std::string> DOMElement::property(const std::string& name) const {
  auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
  // Held through a shared pointer, so a callback arriving after the wait gave up still writes to
  // live storage.
  view_->engine().elementProperty(id_, name, [answer](std::optional<std::string> v) { *answer = std::move(v); });
  RunLoop::main().runUntil([&] { return answer->has_value(); }, 10);
  return answer->has_value() ? **answer : std::nullopt;
}

bool DOMElement::setProperty(const std::string& name, const std::string& value) {
  auto answer = std::make_shared<std::optional<bool>>();
  view_->engine().setElementProperty(id_, name, value, [answer](bool found) { *answer = found; });
  RunLoop::main().runUntil([&] { return answer->has_value(); }, 10);
  // A time-out counts as not found.
  return answer->value_or(false);
}

// ---- the view

LegacyWebView::LegacyWebView(Rect frame, bool nonPersistentDataStore, WebEngine* relatedEngine)
    : View(frame), mainFrame_(*this, FrameInfo{}) {
  WebEngineSettings settings;
  settings.userAgent = userAgent();
  settings.nonPersistentDataStore = nonPersistentDataStore;
  settings.javaScriptCanOpenWindowsAutomatically = true;
  settings.relatedEngine = relatedEngine;
  settings.filtersResources = true;
  settings.composited = false;  // each document asks a prompt() as it starts
  engine_ = DesktopBackend::current().createWebEngine(*this, settings);
  // Installed before any load, so every document the engine shows gets the start script.
  updateUserContent();
}

LegacyWebView::~LegacyWebView() {
  *alive_ = false;
  // The flag drops first, so callbacks the engine delivers while it is destroyed, and lambdas
  // posted earlier, find the view gone.
  engine_.reset();
}

// A delegate's policy or resource question, for its length (it may spin the loop).
struct LegacyWebView::AskingDelegate {
  LegacyWebView& view;
  std::shared_ptr<bool> alive;
  // Counts nested delegate questions; while the count is above zero, page calls are held by
  // runPageCall.
  explicit AskingDelegate(LegacyWebView& v) : view(v), alive(v.alive_) { ++view.askingDelegate_; }
  ~AskingDelegate() {
    // The question may have ended the view (its window closed).
    if (!*alive || --view.askingDelegate_ > 0 || view.heldPageCalls_.empty()) return;
    // From the loop, once the engine's callback has returned.
    RunLoop::main().post([&view = view, alive = alive] {
      // Checked again, since the view may end before the loop runs this.
      if (*alive) view.runHeldPageCalls();
    });
  }
};

void LegacyWebView::runPageCall(std::function<void()> call) {
  // Calls queue behind earlier held ones as well, keeping page order: an alert arriving after a
  // held prompt waits behind it.
  if (askingDelegate_ > 0 || !heldPageCalls_.empty()) {
    heldPageCalls_.push_back(std::move(call));
    return;
  }
  call();
}

void LegacyWebView::runHeldPageCalls() {
  // A local copy, since a call may destroy the view and its own flag with it.
  auto alive = alive_;
  // Stops as soon as a call starts a new delegate question; that question's end replays the rest.
  while (*alive && askingDelegate_ == 0 && !heldPageCalls_.empty()) {
    std::function<void()> call = std::move(heldPageCalls_.front());
    heldPageCalls_.pop_front();
    call();
  }
}

void LegacyWebView::updateUserContent() {
  engine_->setUserContent({UserScript{documentStartScript(), UserScriptInjectionTime::AtDocumentStart, false}}, {});
}

std::string LegacyWebView::mainFrameURL() const { return engine_->url(); }
std::string LegacyWebView::mainFrameTitle() const { return engine_->title(); }
bool LegacyWebView::isLoading() const { return engine_->isLoading(); }
double LegacyWebView::estimatedProgress() const { return engine_->estimatedProgress(); }
void LegacyWebView::goBack() { engine_->goBack(); }
void LegacyWebView::goForward() { engine_->goForward(); }
bool LegacyWebView::canGoBack() const { return engine_->canGoBack(); }
bool LegacyWebView::canGoForward() const { return engine_->canGoForward(); }

void LegacyWebView::setWindowScriptObject(const std::string& name, std::shared_ptr<WindowScriptObject> object) {
  // An empty name or null object is ignored; an existing name is replaced. Only documents that ask
  // with cleared afterwards see the change.
  if (name.empty() || !object) return;
  scriptObjects_[name] = std::move(object);
}

void LegacyWebView::removeWindowScriptObject(const std::string& name) { scriptObjects_.erase(name); }

std::shared_ptr<WindowScriptObject> LegacyWebView::windowScriptObject(const std::string& name) const {
  auto it = scriptObjects_.find(name);
  // Unknown names give nullptr.
  return it == scriptObjects_.end() ? nullptr : it->second;
}

// The same text the start script sends for a call: the marker, then JSON with object, method and
// arguments.
std::string LegacyWebView::scriptObjectCallPrompt(const std::string& object, const std::string& method,
                                                  const Array& arguments) {
  Value call;
  call["object"] = object;
  call["method"] = method;
  call["arguments"] = Value(arguments);
  return std::string(kChannelMarker) + call.toJSON();
}

std::string LegacyWebView::windowObjectClearedPrompt() {
  Value cleared;
  cleared["cleared"] = true;
  return std::string(kChannelMarker) + cleared.toJSON();
}

// Malformed JSON or a non-dictionary gets an error reply. A cleared request answers with every
// registered object's method names and, only for objects that have some, property names. Any other
// request names an object and method: an exposed name goes to callMethod, which may reply later,
// any other to invokeUndefinedMethod. Each path calls answer at most once.
void LegacyWebView::answerChannel(const std::string& payload, const FrameInfo& frame,
                                  std::function<void(std::optional<std::string>)> answer) {
  auto request = Value::fromJSON(payload);
  Value reply;
  if (!request.ok() || !request->isDictionary()) {
    reply["error"] = "malformed call";
    return answer(reply.toJSON());
  }
  if ((*request)["cleared"].boolValue()) {
    WebFrame webFrame = frameFor(frame);
    // The delegate runs before the list is built, so objects it registers now reach this document.
    if (auto d = frameLoadDelegate_.lock()) d->didClearWindowObject(*this, webFrame);
    Value objects = Dictionary();
    Value properties = Dictionary();
    for (const auto& [name, object] : scriptObjects_) {
      Array methods;
      for (const auto& m : object->exposedMethods()) methods.emplace_back(m);
      objects[name] = Value(std::move(methods));
      Array values;
      for (const auto& p : object->exposedProperties()) values.emplace_back(p);
      if (!values.empty()) properties[name] = Value(std::move(values));
    }
    reply["objects"] = std::move(objects);
    // Left out when empty; the page script then uses an empty object.
    if (!properties.asDictionary()->empty()) reply["properties"] = std::move(properties);
    return answer(reply.toJSON());
  }
  // Missing fields become empty strings, and an empty name is never registered, so such a call
  // gets "no such object".
  std::string objectName = (*request)["object"].stringValue().value_or("");
  std::string method = (*request)["method"].stringValue().value_or("");
  auto object = windowScriptObject(objectName);
  if (!object) {
    reply["error"] = "no such object";
    return answer(reply.toJSON());
  }
  const auto methods = object->exposedMethods();
  const auto properties = object->exposedProperties();
  // Property names are called like methods: the page's getter sends the property name with no
  // arguments.
  const bool exposed = std::find(methods.begin(), methods.end(), method) != methods.end() ||
                       std::find(properties.begin(), properties.end(), method) != properties.end();
  const Array* given = (*request)["arguments"].asArray();
  // Arguments that are not an array become an empty list.
  const Array arguments = given ? *given : Array();
  auto keep = object;  // the method may remove its own object
  struct Answering {
    int& count;
    // answeringCalls_ counts answerChannel calls on the stack for as long as this call lasts; a
    // reply delivered later falls outside it.
    explicit Answering(int& c) : count(++c) {}
    ~Answering() { --count; }
  } answering(answeringCalls_);
  // A later answer finds the view gone (its window closed, the run ended) and goes nowhere:
  // the engine drops the page's waiting call with its view.
  auto write = [alive = alive_, answer = std::move(answer)](WindowScriptObject::Reply result) {
    if (!*alive) return;
    Value written;
    // An exception becomes error, a scriptResult() value becomes script for the page to evaluate,
    // anything else is sent as value; std::as_const keeps the key lookup read-only.
    if (result.exception)
      written["error"] = *result.exception;
    else if (const std::string* script = std::as_const(result.value)[kScriptResultKey].asString())
      written["script"] = *script;
    else
      written["value"] = std::move(result.value);
    answer(written.toJSON());
  };
  if (exposed) return keep->callMethod(method, arguments, frame, std::move(write));
  WindowScriptObject::Reply result;
  try {
    result.value = keep->invokeUndefinedMethod(method, arguments, frame);
  } catch (const std::exception& e) {
    result.exception = e.what();
  }
  write(std::move(result));
}

// The page evaluates the script and takes its result as the call's return value.
Value LegacyWebView::scriptResult(const std::string& script) {
  Value value;
  value[kScriptResultKey] = script;
  return value;
}

// Matches exactly the one-key dictionary the page script's arg() makes for a function argument.
bool LegacyWebView::isFunctionHandle(const Value& value) {
  return value.isDictionary() && value.asDictionary()->size() == 1 && value[kFunctionHandleKey].isNumber();
}

void LegacyWebView::callFunction(const Value& handle, const Array& arguments) {
  if (!isFunctionHandle(handle)) return;
  // For handle 3 and arguments [1,"a"] this is window[name](3,[1,"a"]); with the name written as
  // JSON so its control characters are escaped; the result is ignored.
  const std::string call = "window[" + Value(std::string(kCallFunctionName)).toJSON() + "](" +
                           std::to_string(handle[kFunctionHandleKey].intValue()) + "," + Value(arguments).toJSON() +
                           ");";
  engine_->evaluateJavaScript(call, [](Result<Value>) {});
}

std::string LegacyWebView::stringByEvaluatingJavaScript(const std::string& script, double timeoutSeconds) {
  auto answer = std::make_shared<std::optional<Result<Value>>>();
  engine_->evaluateJavaScript(script, [answer](Result<Value> r) { *answer = std::move(r); });
  RunLoop::main().runUntil([&] { return answer->has_value(); }, timeoutSeconds);
  // A time-out, an error or null all give the empty string; booleans become "true" or "false",
  // strings stay as they are, and numbers and containers are written as JSON, so 2.5 gives "2.5".
  if (!answer->has_value() || !(*answer)->ok()) return "";
  const Value& v = (**answer).value();
  if (v.isNull()) return "";
  if (v.isBool()) return v.boolValue() ? "true" : "false";
  if (auto s = v.stringValue()) return *s;
  return v.toJSON();
}

void LegacyWebView::evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion) {
  engine_->evaluateJavaScript(script, std::move(completion));
}

std::optional<DOMElement> LegacyWebView::elementById(const std::string& id, double timeoutSeconds) {
  auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
  // The element's id property is asked only to learn whether the element exists.
  engine_->elementProperty(id, "id", [answer](std::optional<std::string> v) { *answer = std::move(v); });
  RunLoop::main().runUntil([&] { return answer->has_value(); }, timeoutSeconds);
  if (!answer->has_value() || !answer->value()) return std::nullopt;
  // The element keeps its id, and each later lookup goes through that id again.
  return DOMElement(*this, id);
}

std::string LegacyWebView::userAgent() const {
  if (!customUserAgent_.empty()) return customUserAgent_;
  if (applicationName_.empty()) return WKWebView::standardUserAgent();
  // With application name "App/2" this is the standard agent, a space, then "App/2".
  return WKWebView::standardUserAgent() + " " + applicationName_;
}

void LegacyWebView::setCustomUserAgent(std::string userAgent) {
  // Setting an empty custom agent returns to the standard-based one; the engine is told at once.
  customUserAgent_ = std::move(userAgent);
  engine_->setUserAgent(this->userAgent());
}

void LegacyWebView::setApplicationNameForUserAgent(std::string name) {
  applicationName_ = std::move(name);
  engine_->setUserAgent(userAgent());
}

void LegacyWebView::setTextSizeMultiplier(double multiplier) {
  // Rejects zero, negatives and NaN, since the comparison is false for NaN.
  if (!(multiplier > 0)) return;
  zoom_ = multiplier;
  engine_->setZoom(multiplier);
}

void LegacyWebView::setAllowsContextMenu(bool allows) {
  contextMenu_ = allows;
  engine_->setContextMenuEnabled(allows);
}

// ---- engine callbacks

void LegacyWebView::engineDecidePolicy(const NavigationAction& action,
                                       std::function<void(NavigationActionPolicy)> decide) {
  // Held for the whole call, so page calls that arrive while the delegate decides wait in the
  // queue.
  AskingDelegate asking(*this);
  auto d = policyDelegate_.lock();
  if (!d) {
    // Without a delegate, navigations within a frame are allowed and new-window ones, which have
    // no target frame, are cancelled.
    decide(action.targetFrame ? NavigationActionPolicy::Allow : NavigationActionPolicy::Cancel);
    return;
  }
  if (!action.targetFrame) {
    d->decidePolicyForNewWindowAction(*this, action, std::move(decide));
    return;
  }
  WebFrame frame = frameFor(*action.targetFrame);
  d->decidePolicyForNavigationAction(*this, action, frame, std::move(decide));
}

void LegacyWebView::engineDecideResponse(const NavigationResponse& response,
                                         std::function<void(NavigationResponsePolicy)> decide) {
  AskingDelegate asking(*this);
  if (auto d = policyDelegate_.lock())
    d->decidePolicyForMIMEType(*this, response, std::move(decide));
  else
    decide(response.showsAsPage() ? NavigationResponsePolicy::Allow : NavigationResponsePolicy::Cancel);
}

std::optional<std::string> LegacyWebView::engineDownloadDestination(const DownloadRequest& download) {
  if (auto d = policyDelegate_.lock()) return d->decideDownloadDestination(*this, download);
  return std::nullopt;
}

void LegacyWebView::engineDidStartProvisional(const Navigation& n) {
  if (auto d = frameLoadDelegate_.lock()) d->didStartProvisionalLoadForFrame(*this, mainFrame_);
}

void LegacyWebView::engineDidCommit(const Navigation& n) {
  // Replaced at commit, so later delegate calls see the committed URL while the provisional start
  // still reports the previous frame.
  mainFrame_ = WebFrame(*this, FrameInfo{true, n.url, ""});
  if (auto d = frameLoadDelegate_.lock()) d->didCommitLoadForFrame(*this, mainFrame_);
}

void LegacyWebView::engineDidFinish(const Navigation&) {
  if (auto d = frameLoadDelegate_.lock()) d->didFinishLoadForFrame(*this, mainFrame_);
}

void LegacyWebView::engineDidFail(const Navigation&, const WebError& error, bool provisional) {
  auto d = frameLoadDelegate_.lock();
  if (!d) return;
  // A provisional failure and a failure after commit go to different delegate methods.
  if (provisional)
    d->didFailProvisionalLoadWithError(*this, error, mainFrame_);
  else
    d->didFailLoadWithError(*this, error, mainFrame_);
}

void LegacyWebView::engineChallenge(const AuthenticationChallenge& challenge,
                                    std::function<void(AuthChallengeDisposition)> answer) {
  if (auto d = resourceDelegate_.lock())
    d->didReceiveAuthenticationChallenge(*this, challenge, std::move(answer));
  else
    answer(AuthChallengeDisposition::PerformDefaultHandling);
}

void LegacyWebView::engineAlert(const std::string& message, const FrameInfo& frame, std::function<void()> done) {
  runPageCall([this, message, frame, done = std::move(done)] {
    PageDialogScope dialog(this);
    if (auto d = uiDelegate_.lock()) {
      WebFrame f = frameFor(frame);
      d->runJavaScriptAlertPanelWithMessage(*this, message, f);
    }
    // Called once the delegate returns, or at once without one, so the page's alert() ends only
    // then.
    done();
  });
}

void LegacyWebView::engineConfirm(const std::string& message, const FrameInfo& frame,
                                  std::function<void(bool)> answer) {
  runPageCall([this, message, frame, answer = std::move(answer)] {
    PageDialogScope dialog(this);
    // Without a UI delegate the page's confirm() answers false.
    bool yes = false;
    if (auto d = uiDelegate_.lock()) {
      WebFrame f = frameFor(frame);
      yes = d->runJavaScriptConfirmPanelWithMessage(*this, message, f);
    }
    answer(yes);
  });
}

void LegacyWebView::enginePrompt(const std::string& prompt, const std::string& defaultText, const FrameInfo& frame,
                                 std::function<void(std::optional<std::string>)> answer) {
  runPageCall([this, prompt, defaultText, frame, answer = std::move(answer)] {
    // Marked prompts never reach the UI delegate and open no dialog scope; the marker is stripped
    // before parsing.
    if (prompt.starts_with(kChannelMarker)) return answerChannel(prompt.substr(kChannelMarker.size()), frame, answer);
    PageDialogScope dialog(this);
    std::optional<std::string> text;
    if (auto d = uiDelegate_.lock()) {
      WebFrame f = frameFor(frame);
      text = d->runJavaScriptTextInputPanelWithPrompt(*this, prompt, defaultText, f);
    }
    // Without a delegate the page's prompt() gets null.
    answer(std::move(text));
  });
}

WebEngine* LegacyWebView::engineCreateWebView(const NavigationAction& action) {
  AskingDelegate asking(*this);
  auto d = uiDelegate_.lock();
  if (!d) return nullptr;
  // The returned view is kept in opened_ so its engine outlives this call; a refusal gives the
  // engine nullptr.
  opened_ = d->createWebViewWithRequest(*this, action.request, action.windowFeatures);
  return opened_ ? &opened_->engine() : nullptr;
}

void LegacyWebView::engineProcessTerminated() {
  // Nobody is left to hear the page's answers; the page may load again under its dialogs.
  PageDialogScope::withdrawAll(this);
  if (auto d = frameLoadDelegate_.lock()) d->webContentProcessDidTerminate(*this);
}

void LegacyWebView::engineTitleChanged(const std::string& title) {
  if (auto d = frameLoadDelegate_.lock()) d->didReceiveTitle(*this, title, mainFrame_);
}

void LegacyWebView::engineDidClose() {
  if (auto d = uiDelegate_.lock()) d->webViewClose(*this);
}

void LegacyWebView::engineReadyToShow(const std::vector<std::string>& windowFeatures) {
  if (auto d = uiDelegate_.lock()) d->webViewShow(*this, windowFeatures);
}

bool LegacyWebView::enginePrintRequested() {
  auto d = uiDelegate_.lock();
  // True only when a UI delegate handles the print itself.
  return d && d->printFrameView(*this, mainFrame_);
}

std::vector<std::string> LegacyWebView::engineContextMenu(const ContextMenuElement& element,
                                                          const std::vector<std::string>& defaultItems) {
  if (auto d = uiDelegate_.lock()) return d->contextMenuItemsForElement(*this, element, defaultItems);
  return defaultItems;
}

bool LegacyWebView::engineResourceStarted(uint64_t identifier, const URLRequest& request) {
  AskingDelegate asking(*this);
  // The load goes on unless the delegate answers nullopt; the request it returns is not passed on.
  if (auto d = resourceDelegate_.lock()) return d->willSendRequest(*this, identifier, request).has_value();
  return true;
}

void LegacyWebView::engineResourceFinished(uint64_t identifier) {
  if (auto d = resourceDelegate_.lock()) d->didFinishLoadingFromDataSource(*this, identifier);
}

void LegacyWebView::engineResourceFailed(uint64_t identifier, const WebError& error) {
  if (auto d = resourceDelegate_.lock()) d->didFailLoadingWithError(*this, identifier, error);
}

void LegacyWebView::engineConsoleMessage(const ConsoleMessage& message) {
  auto d = uiDelegate_.lock();
  if (!d) return;
  const char* level = "LogMessageLevel";
  switch (message.level) {
    case ConsoleMessage::Level::Error: level = "ErrorMessageLevel"; break;
    case ConsoleMessage::Level::Warning: level = "WarningMessageLevel"; break;
    case ConsoleMessage::Level::Debug: level = "DebugMessageLevel"; break;
    // Info and Log both report as LogMessageLevel.
    case ConsoleMessage::Level::Info:
    case ConsoleMessage::Level::Log: break;
  }
  Dictionary entry;
  entry.set("message", Value(message.text));
  entry.set("MessageLevel", Value(level));
  entry.set("sourceURL", Value(message.sourceURL));
  entry.set("lineNumber", Value(static_cast<int64_t>(message.lineNumber)));
  d->addMessageToConsole(*this, entry);
}

}  // namespace hv
