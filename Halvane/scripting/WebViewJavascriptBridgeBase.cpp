/*
 * Carries messages between a page script and native handlers. Outgoing messages get an optional
 * callback id and wait in a startup queue until injectJavascriptFile releases it. After that, each
 * one goes out as a script evaluated through the delegate on the main thread. Incoming messages
 * arrive as the JSON array that the page's queue fetch returns, and each is either an answer
 * matched to a stored callback or a call routed to a registered handler. The Outbox is shared with
 * answer closures, so late answers still reach the queue; after destruction they find a null
 * delegate and go nowhere.
 */
#include "scripting/WebViewJavascriptBridgeBase.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/strings.h"
#include "hv/url.h"

namespace {

// Process-wide switches shared by every bridge; they are atomics because any thread that logs a
// message reads them.
std::atomic<bool> loggingEnabled{false};
// Byte limit for one logged message; logMessage treats a negative value as 0.
std::atomic<int> logMaxLength{500};

// The lower-cased host of a URL whose scheme is "https" or "wvjbscheme", else nullopt.
std::optional<std::string> bridgeHost(std::string_view url) {
  // Text that does not parse as a URL is never a bridge URL.
  std::optional<hv::Url> parsed = hv::Url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string scheme = parsed->schemeLower();
  if (scheme != "https" && scheme != "wvjbscheme") return std::nullopt;
  return hv::lowered(parsed->host().value_or(""));
}

// isQueueMessageURL looks for this marker anywhere in the host, not as the whole host.
constexpr const char* kQueueHost = "__wvjb_queue_message__";

// Logs a message only while bridge logging is switched on (nothing switches it on).
void logMessage(const char* action, const hv::Value& json);
constexpr const char* kLoadedHost = "__bridge_loaded__";

}  // namespace

// outbox_ is already built by its member initializer, so the delegate can be stored before reset()
// creates the startup queue.
WebViewJavascriptBridgeBase::WebViewJavascriptBridgeBase(Delegate* delegate) {
  outbox_->delegate = delegate;
  reset();
}

WebViewJavascriptBridgeBase::~WebViewJavascriptBridgeBase() {
  // Taken under the same recursive lock as evaluate(), so clearing the delegate waits for any
  // script being evaluated; answer closures that run later find it null.
  std::lock_guard lock(outbox_->delegateMutex);
  outbox_->delegate = nullptr;
}

void WebViewJavascriptBridgeBase::reset() {
  std::lock_guard lock(outbox_->mutex);
  // An empty queue, as opposed to nullopt, makes queueMessage hold every message until
  // injectJavascriptFile takes the queue.
  outbox_->startupMessageQueue.emplace();
  outbox_->responseCallbacks.clear();
  // Callback ids start again at objc_cb_1; the table was cleared just before, so old and new ids
  // cannot meet in it.
  outbox_->uniqueId = 0;
}

void WebViewJavascriptBridgeBase::registerHandler(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  // A second registration under the same name replaces the first.
  messageHandlers_[name] = std::move(handler);
}

void WebViewJavascriptBridgeBase::removeHandler(const std::string& name) {
  std::lock_guard lock(mutex_);
  messageHandlers_.erase(name);
}

void WebViewJavascriptBridgeBase::setFrameFilter(std::function<bool(const std::string&)> allowed) {
  std::lock_guard lock(mutex_);
  frameAllowed_ = std::move(allowed);
}

size_t WebViewJavascriptBridgeBase::pendingResponseCallbacks() const {
  std::lock_guard lock(outbox_->mutex);
  return outbox_->responseCallbacks.size();
}

// ---- to the page

void WebViewJavascriptBridgeBase::sendData(std::optional<hv::Value> data, HVBridgeResponse responseCallback,
                                           std::optional<std::string> handlerName) {
  // Members are added only when given: a message with no data, callback or handler name is an
  // empty object.
  hv::Value message{hv::Dictionary{}};
  if (data) message["data"] = std::move(*data);
  if (responseCallback) {
    std::string callbackId;
    {
      std::lock_guard lock(outbox_->mutex);
      // Pre-increment, so the first id after reset is "objc_cb_1".
      callbackId = fmt::format("objc_cb_{}", ++outbox_->uniqueId);
      // Stored before the message is queued, so an answer cannot come back before its callback is
      // in the table.
      outbox_->responseCallbacks[callbackId] = std::move(responseCallback);
    }
    message["callbackId"] = callbackId;
  }
  if (handlerName) message["handlerName"] = std::move(*handlerName);
  outbox_->queueMessage(std::move(message));
}

void WebViewJavascriptBridgeBase::Outbox::queueMessage(hv::Value message) {
  {
    std::lock_guard lock(mutex);
    if (startupMessageQueue) {
      startupMessageQueue->push_back(std::move(message));
      return;
    }
  }
  // Runs outside the lock: evaluating the script may bring page messages back into the bridge, and
  // those take this mutex again.
  dispatchMessage(message);
}

std::string WebViewJavascriptBridgeBase::dispatchScriptFor(const std::string& messageJSON) {
  std::string text = messageJSON;
  // Backslashes are doubled first; doing it later would double the backslashes the other
  // replacements add. For example, a"b becomes a\"b, not a\\"b.
  text = hv::replacingOccurrences(text, "\\", "\\\\");
  text = hv::replacingOccurrences(text, "\"", "\\\"");
  // Single quotes are escaped because the text is placed inside a single-quoted script literal
  // below.
  text = hv::replacingOccurrences(text, "'", "\\'");
  text = hv::replacingOccurrences(text, "\n", "\\n");
  text = hv::replacingOccurrences(text, "\r", "\\r");
  text = hv::replacingOccurrences(text, "\f", "\\f");
  // U+2028 and U+2029 end a line inside a string literal in older JavaScript engines, so they are
  // escaped like \n.
  text = hv::replacingOccurrences(text, "\u2028", "\\u2028");
  text = hv::replacingOccurrences(text, "\u2029", "\\u2029");
  // The type test makes the script do nothing when the page has no bridge object, for example
  // after navigating away.
  return "if(typeof WebViewJavascriptBridge === 'object' && WebViewJavascriptBridge !== null) "
         "{WebViewJavascriptBridge._handleMessageFromObjC('" +
         text + "');}";
}

void WebViewJavascriptBridgeBase::Outbox::dispatchMessage(const hv::Value& message) {
  // The JSON text is logged as a string value so logMessage prints it as it is.
  const std::string json = message.toJSON();
  logMessage("SEND", hv::Value(json));
  const std::string script = dispatchScriptFor(json);
  // Answers may come from any thread; the page is reached from the main thread only.
  hv::DispatchQueue::main()->sync([this, &script] { evaluate(script); });
}

void WebViewJavascriptBridgeBase::Outbox::evaluate(const std::string& script) {
  // Recursive: evaluating may bring the page's next messages back into the bridge.
  std::lock_guard lock(delegateMutex);
  // The delegate is null once the core's destructor has run, so late answers are dropped here.
  if (delegate) delegate->evaluateJavascript(script);
}

void WebViewJavascriptBridgeBase::injectJavascriptFile() {
  // The bridge script is evaluated before the held messages, so the page object exists when their
  // dispatch scripts run.
  outbox_->evaluate(javascriptBridgeScript());
  std::optional<std::vector<hv::Value>> queued;
  {
    std::lock_guard lock(outbox_->mutex);
    // The swap leaves startupMessageQueue as nullopt, so from now on queueMessage dispatches
    // directly; a second call finds nothing queued.
    queued.swap(outbox_->startupMessageQueue);
  }
  // Held messages go out in the order they were sent.
  if (queued)
    for (const hv::Value& message : *queued) outbox_->dispatchMessage(message);
}

void WebViewJavascriptBridgeBase::disableJavscriptAlertBoxSafetyTimeout() {
  sendData(std::nullopt, nullptr, "_disableJavascriptAlertBoxSafetyTimeout");
}

// ---- from the page

void WebViewJavascriptBridgeBase::flushMessageQueue(const std::optional<std::string>& messageQueueString,
                                                    const std::string& frameURL) {
  // nullopt and empty text are treated alike: nothing is parsed or dispatched.
  if (!messageQueueString || messageQueueString->empty()) {
    HVLOG_WARNING(
        "WebViewJavascriptBridge: WARNING: ObjC got nil while fetching the message queue JSON from webview. This can "
        "happen if the WebViewJavascriptBridge JS is not currently present in the webview, e.g if the webview just "
        "loaded a new page.");
    return;
  }
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(*messageQueueString);
  // Anything other than a JSON array, such as an object or text that fails to parse, is rejected
  // whole.
  if (!parsed.ok() || !parsed->isArray()) {
    // The queue text is the page's: its size is logged, never its content.
    HVLOG_WARNING("WebViewJavascriptBridge: WARNING: Invalid message queue of {} bytes received",
                  messageQueueString->size());
    return;
  }
  bool allowed = true;
  {
    std::lock_guard lock(mutex_);
    // Without a filter every frame is allowed. The filter runs under mutex_, so it must not call
    // registerHandler, removeHandler or setFrameFilter, which lock the same non-recursive mutex.
    if (frameAllowed_) allowed = frameAllowed_(frameURL);
  }
  if (!allowed) HVLOG_WARNING("WebViewJavascriptBridge: messages of a frame outside the allowed URLs are not honoured");
  // Elements are handled in array order; a non-object element is skipped while the rest still go
  // through.
  for (const hv::Value& element : *parsed->asArray()) {
    if (!element.isDictionary()) {
      HVLOG_WARNING("WebViewJavascriptBridge: WARNING: Invalid {} received: {} bytes",
                    element.isArray() ? "array" : "value", element.toJSON().size());
      continue;
    }
    dispatchFromPage(element, allowed);
  }
}

HVBridgeResponse WebViewJavascriptBridgeBase::answerTo(const hv::Value& callbackId) {
  // A call without a string callbackId wants no answer, so its responder does nothing.
  if (!callbackId.isString()) return [](const hv::Value&) {};
  // Captures the shared Outbox, not this, so a handler may answer later from any thread, even
  // after the core is gone.
  return [outbox = outbox_, id = *callbackId.asString()](const hv::Value& answer) {
    hv::Value message{hv::Dictionary{}};
    message["responseId"] = id;
    message["responseData"] = answer;
    outbox->queueMessage(std::move(message));
  };
}

void WebViewJavascriptBridgeBase::dispatchFromPage(const hv::Value& message, bool frameAllowed) {
  logMessage("RCVD", message);
  if (const hv::Value* responseId = message.asDictionary()->find("responseId")) {
    // A refused frame's answer is ignored before the lookup, so its callback stays in the table.
    if (!frameAllowed) return;
    HVBridgeResponse callback;
    {
      std::lock_guard lock(outbox_->mutex);
      auto& callbacks = outbox_->responseCallbacks;
      auto found = responseId->isString() ? callbacks.find(*responseId->asString()) : callbacks.end();
      if (found != callbacks.end()) {
        // The callback is moved out and erased under the lock, then called outside it, so it runs
        // once and may itself send new messages.
        callback = std::move(found->second);
        callbacks.erase(found);
      }
    }
    // An answer for a callback that does not exist (any more) is dropped.
    if (callback)
      callback(message["responseData"]);
    else
      HVLOG_WARNING("WebViewJavascriptBridge: WARNING: answer for an unknown callback dropped");
    return;
  }
  // Built before the handler lookup, so handled, refused and unknown calls all answer through the
  // same responder.
  HVBridgeResponse respond = answerTo(message["callbackId"]);
  const hv::Value& name = message["handlerName"];
  Handler handler;
  // A refused frame or a non-string name leaves handler empty, which takes the not-found path
  // below.
  if (frameAllowed && name.isString()) {
    std::lock_guard lock(mutex_);
    auto found = messageHandlers_.find(*name.asString());
    // Copied rather than referenced, so the handler runs outside the lock and may register or
    // remove handlers.
    if (found != messageHandlers_.end()) handler = found->second;
  }
  if (handler) {
    handler(message["data"], std::move(respond));
    return;
  }
  HVLOG_WARNING("WVJBNoHandlerException, No handler for message from JS: {} bytes, handler name of {} bytes",
                message.toJSON().size(), name.isString() ? name.asString()->size() : 0);
  // The caller's own data comes back, with errorDetails added when it is an object; without a
  // callbackId this answer goes nowhere.
  respond(createErrorJson(message["data"], "jsHandlerNotFound"));
}

hv::Value WebViewJavascriptBridgeBase::createErrorJson(const hv::Value& data, const std::string& text) {
  // Strings, numbers, null and other scalar values are returned as they are.
  if (!data.isDictionary() && !data.isArray()) return data;
  // Example: {"a":1} with text "jsHandlerNotFound" returns
  // {"a":1,"errorDetails":"jsHandlerNotFound"}, and the input is left untouched.
  hv::Value copy = data;
  // Setting a member on an array raises there, which hands the data back unchanged.
  if (copy.isDictionary() && !text.empty()) copy["errorDetails"] = text;
  return copy;
}

// ---- URL tests and commands

bool WebViewJavascriptBridgeBase::isSchemeMatch(std::string_view url) { return bridgeHost(url).has_value(); }

bool WebViewJavascriptBridgeBase::isQueueMessageURL(std::string_view url) {
  std::optional<std::string> host = bridgeHost(url);
  // A substring test: the marker may sit anywhere in the lower-cased host, and only https and
  // wvjbscheme URLs qualify.
  return host && host->find(kQueueHost) != std::string::npos;
}

bool WebViewJavascriptBridgeBase::isBridgeLoadedURL(std::string_view url) {
  std::optional<std::string> host = bridgeHost(url);
  return host && host->find(kLoadedHost) != std::string::npos;
}

bool WebViewJavascriptBridgeBase::isWebViewJavascriptBridgeURL(std::string_view url) {
  return isQueueMessageURL(url) || isBridgeLoadedURL(url);
}

void WebViewJavascriptBridgeBase::logUnkownMessage(const std::string& url) {
  HVLOG_WARNING("WebViewJavascriptBridge: WARNING: Received unknown WebViewJavascriptBridge command {}", url);
}

std::string WebViewJavascriptBridgeBase::webViewJavascriptCheckCommand() {
  return "typeof WebViewJavascriptBridge == 'object';";
}

std::string WebViewJavascriptBridgeBase::webViewJavascriptFetchQueyCommand() {
  return "WebViewJavascriptBridge._fetchQueue();";
}

std::string WebViewJavascriptBridgeBase::javascriptBridgeScript() {
  // The resource is looked up and read again on every call; nothing is cached.
  std::optional<std::string> path = hv::Bundle::main().pathForResource("WebViewJavascriptBridge", "js");
  std::string text;
  if (path) {
    hv::Result<std::string> read = hv::files::readText(*path);
    if (read.ok()) text = std::move(*read);
  }
  // A missing or unreadable resource yields an empty script, which injectJavascriptFile still
  // evaluates.
  if (text.empty()) HVLOG_ERROR("WebViewJavascriptBridge: the page script resource is missing");
  return text;
}

// ---- logging

void WebViewJavascriptBridgeBase::enableLogging() { loggingEnabled = true; }
void WebViewJavascriptBridgeBase::setLogMaxLength(int length) { logMaxLength = length; }

namespace {

void logMessage(const char* action, const hv::Value& json) {
  if (!loggingEnabled) return;
  // String values are logged as their text, other values as JSON.
  std::string text = json.isString() ? *json.asString() : json.toJSON(true);
  // A negative limit counts as 0, so every non-empty message is then logged as the "[...]" form
  // with no text.
  const size_t max = static_cast<size_t>(std::max(0, logMaxLength.load()));
  if (text.size() > max) {
    // The loop steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on the first
    // byte of a character. With max 2 and "aé", byte 2 is é's second byte, so cut becomes 1 and
    // only "a" is logged.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    HVLOG_INFO("WVJB {}: {} [...]", action, text.substr(0, cut));
  } else {
    HVLOG_INFO("WVJB {}: {}", action, text);
  }
}

}  // namespace
