/*
 * Implements the page's tab calls and the events that flow back to the page. Most calls first
 * check the startTabUICalled_ flag (closeTab and endTabUI do not), turn the page's value into a
 * dictionary, and hand the work to the browser window controller when one exists. Each call
 * returns an HVTabAnswer kind and text, which becomes either prefixed text or, through legacyForm,
 * a thrown reason or a promise made by evaluating a script. Listeners are kept one per event in
 * callbacks_, indexed by HVTabEvent. makeTabEvent sends them their payload as JSON.
 */
#include "scripting/HVPageTabs.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/MLog.h"
#include "hv/desktop_services.h"
#include "hv/host_info.h"
#include "hv/strings.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageWindow.h"

namespace {

constexpr const char* kNotStarted = "startTabUI needs to be called first";
constexpr const char* kParamNotValid = "Supplied param not valid";

// The order must match HVTabEvent, since HVTabEventName and eventIndex index this table by the
// enum's value.
const char* const kEventNames[] = {"TabCreated",    "TabClosed",    "TabMaxLimitReached",
                                   "TabFocus",      "TabBlur",      "TabResized",
                                   "TabNavigation", "TabUrlLoaded", "TabNavigationBlocked"};

HVTabAnswer answer(HVTabAnswer::Kind kind, std::string text) { return {kind, std::move(text)}; }

// Only string values can match, compared without case, so "TOP" passes for "top".
bool oneOfIgnoringCase(const hv::Value& value, std::initializer_list<const char*> accepted) {
  const std::string* text = value.asString();
  if (!text) return false;
  for (const char* candidate : accepted)
    if (hv::equalsIgnoringCase(*text, candidate)) return true;
  return false;
}

// A size that is a number with no fraction; null counts as 0.
bool isWholeNumber(const hv::Value& value) {
  if (value.isNull()) return true;
  if (!value.isInt() && !value.isReal()) return false;
  // 50.0 passes and 50.5 fails; the last test also rejects any whole value whose intValue reads
  // differently.
  const double real = value.doubleValue();
  return std::isfinite(real) && real == std::trunc(real) && static_cast<double>(value.intValue()) == real;
}

// Clamped to the int32 range, so 5000000000 becomes INT32_MAX, which validateTabConfig then
// rejects as above 100.
int32_t sizeValue(const hv::Value& value) {
  const int64_t size = value.intValue();
  return static_cast<int32_t>(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX));
}

// Absent keys come back as null, which is logged as "(null)".
std::string logged(const hv::Value& value) { return value.isNull() ? "(null)" : value.description(); }

std::shared_ptr<HVPageWindow> window() { return HVJavaScriptAccessible::browserWindowController(); }

}  // namespace

// The event must be below Count; Count itself would index past the table.
const char* HVTabEventName(HVTabEvent event) { return kEventNames[static_cast<int>(event)]; }

// The kind's prefix, "$$" and the text, e.g. Exception with "Missing required param" gives
// "Exception$$Missing required param".
std::optional<std::string> HVTabAnswer::prefixed() const {
  switch (kind) {
    case Kind::None: return std::nullopt;
    case Kind::Success: return "Success$$" + text;
    case Kind::Exception: return "Exception$$" + text;
    case Kind::ExceptionReject: return "ExceptionReject$$" + text;
    case Kind::PromiseResolve: return "PromiseResolve$$" + text;
    case Kind::PromiseReject: return "PromiseReject$$" + text;
  }
  return std::nullopt;
}

// Arrays, numbers, and text that parses to anything but an object all give an empty dictionary.
hv::Dictionary HVPageTabInterface::scriptObjectToJson(const hv::Value& value) {
  if (const hv::Dictionary* object = value.asDictionary()) return *object;
  if (const std::string* text = value.asString()) {
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(*text);
    if (parsed.ok() && parsed->isDictionary()) return *parsed->asDictionary();
  }
  return {};
}

std::string HVPageTabInterface::jsonText(const hv::Value& value) {
  hv::Result<std::string> text = value.toStrictJSON(true);
  // What JSON cannot carry answers an empty container of the same kind.
  std::string json = text.ok() ? *text : std::string(value.isArray() ? "[]" : "{}");
  // An escaped slash loses its backslash (erase, not replace: GCC 12 warns falsely on the latter).
  for (size_t at = json.find("\\/"); at != std::string::npos; at = json.find("\\/", at + 1)) json.erase(at, 1);
  return json;
}

// Checks run in a fixed order and the first failure names the reason: position, orientation, the
// two sizes, then limit behavior. The position, orientation and limit behavior keys are optional.
// Sizes of 70 and 40 sum to 110 and fail with kParamNotValid.
std::optional<std::string> HVPageTabInterface::validateTabConfig(const hv::Dictionary& configuration) {
  const hv::Value& size = configuration.get("sizePercentage");
  const hv::Value& minDriver = configuration.get("minDriverSizePercentage");
  const bool integers = isWholeNumber(size) && isWholeNumber(minDriver);
  if (const hv::Value* position = configuration.find("tabPanePosition");
      position && !oneOfIgnoringCase(*position, {"top", "bottom", "left", "right"}))
    return "tabPanePosition is not valid";
  if (const hv::Value* orientation = configuration.find("orientation");
      orientation && !oneOfIgnoringCase(*orientation, {"ltr", "rtl"}))
    return "Orientation is not valid";
  // These are read before the whole-number test, but !integers is tested first, so fractional
  // sizes fail regardless of their value.
  const int64_t a = size.intValue(), b = minDriver.intValue();
  if (!integers || a < 0 || a > 100 || b < 0 || b > 100 || a + b > 100) return kParamNotValid;
  if (const hv::Value* behavior = configuration.find("tabLimitBehavior")) {
    const std::string* text = behavior->asString();
    // Unlike position and orientation, this comparison keeps case, so "Replace" is rejected.
    if (!text || (*text != "replace" && *text != "error")) return "tabLimitBehavior is not valid";
  }
  return std::nullopt;
}

HVTabAnswer HVPageTabInterface::startTabUI(const hv::Value& page) {
  using K = HVTabAnswer::Kind;
  HVLOG_DEBUG("startTabUI called");
  const hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  // Only macOS 10.15 or later is accepted.
  if (!os.atLeast(10, 15)) return answer(K::Exception, "Feature is not supported in this Mac OS version");
  if (startTabUICalled_) return answer(K::Exception, "StartTabUi already called");
  const hv::Dictionary configuration = scriptObjectToJson(page);
  // An empty dictionary also covers a page value that is neither an object nor JSON object text.
  if (configuration.empty() || !configuration.contains("sizePercentage") ||
      !configuration.contains("minDriverSizePercentage"))
    return answer(K::Exception, "Missing required param");

  // The sizes and texts are stored and logged before validation, so a rejected configuration still
  // leaves them set while the flag stays false.
  sizePercentage_ = sizeValue(configuration.get("sizePercentage"));
  minDriverSizePercentage_ = sizeValue(configuration.get("minDriverSizePercentage"));
  tabPanePosition_ = configuration.get("tabPanePosition");
  tabOrientation_ = configuration.get("orientation");
  tabLimitBehavior_ = configuration.get("tabLimitBehavior");
  HVLOG_INFO("sizePercentage = {}", sizePercentage_);
  HVLOG_INFO("minDriverSizePercentage = {}", minDriverSizePercentage_);
  HVLOG_INFO("tabPanePosition = {}", logged(tabPanePosition_));
  HVLOG_INFO("tabOrientation = {}", logged(tabOrientation_));
  HVLOG_INFO("tabLimitBehavior = {}", logged(tabLimitBehavior_));

  if (std::optional<std::string> reason = validateTabConfig(configuration)) return answer(K::Exception, *reason);
  // The flag is set even when there is no window controller.
  if (auto controller = window()) controller->startTabUI(configuration);
  startTabUICalled_ = true;
  return answer(K::Success, "Tab UI started successfully");
}

HVTabAnswer HVPageTabInterface::addTab(const hv::Value& page, HVTabPageObject* tab) {
  using K = HVTabAnswer::Kind;
  HVLOG_DEBUG("addTab tab HV Java Script Accessible called");
  // Before startTabUI this rejects with ExceptionReject, whereas getTabs answers a plain
  // Exception.
  if (!startTabUICalled_) return answer(K::ExceptionReject, kNotStarted);
  const hv::Dictionary request = scriptObjectToJson(page);
  const std::string* startUrl = request.get("startUrl").asString();
  if (!startUrl || startUrl->empty()) return answer(K::Exception, kParamNotValid);
  auto controller = window();
  // Without a controller, info is empty and the call resolves with "{}".
  const hv::Dictionary info = controller ? controller->addTab(request, tab) : hv::Dictionary{};
  HVLOG_INFO("infoDict - {} keys", info.size());
  // A string under "Error" from the controller turns the answer into a rejection carrying that
  // text.
  if (const std::string* error = info.get("Error").asString()) return answer(K::PromiseReject, *error);
  return answer(K::PromiseResolve, jsonText(info));
}

HVTabAnswer HVPageTabInterface::getTabs() {
  using K = HVTabAnswer::Kind;
  HVLOG_DEBUG("getTabs called");
  if (!startTabUICalled_) return answer(K::Exception, kNotStarted);
  auto controller = window();
  // Without a controller the call resolves with "[]".
  return answer(K::PromiseResolve, jsonText(controller ? controller->getTabs() : hv::Array{}));
}

HVTabAnswer HVPageTabInterface::closeTab(const std::string& tabID) {
  HVLOG_DEBUG("closeTab called");
  // There is no started check here; the answer always resolves with "Tab Closed".
  if (auto controller = window()) controller->closeTab(tabID);
  return answer(HVTabAnswer::Kind::PromiseResolve, "Tab Closed");
}

HVTabAnswer HVPageTabInterface::endTabUI(bool dropCallbacks) {
  HVLOG_DEBUG("endTabUI called");
  // Position, orientation and limit behavior keep their values; the next successful startTabUI
  // overwrites them.
  sizePercentage_ = minDriverSizePercentage_ = 0;
  startTabUICalled_ = false;
  if (auto controller = window()) controller->endTabUI();
  if (dropCallbacks)
    for (Callback& callback : callbacks_) callback = {};
  return answer(HVTabAnswer::Kind::PromiseResolve, "Tab Ended");
}

namespace {
// The match is exact and keeps case; addTabEventListener silently ignores unknown names.
std::optional<int> eventIndex(const std::string& name) {
  for (int i = 0; i < static_cast<int>(HVTabEvent::Count); ++i)
    if (name == kEventNames[i]) return i;
  return std::nullopt;
}
}  // namespace

void HVPageTabInterface::addTabEventListener(const std::string& event, HVBridgeResponse callback) {
  std::optional<int> index = eventIndex(event);
  if (!index) return;
  HVLOG_INFO("{} Event called", event);
  // Each event keeps one callback, and a new registration replaces the previous one of either
  // form.
  callbacks_[*index] = Callback{std::move(callback), {}};
}

void HVPageTabInterface::addTabEventListener(const std::string& event, const hv::Value& pageFunction) {
  std::optional<int> index = eventIndex(event);
  if (!index) return;
  HVLOG_INFO("{} Event called", event);
  // A null pageFunction leaves nothing kept, which clears the event.
  callbacks_[*index] = Callback{{}, pageFunction};
}

bool HVPageTabInterface::hasCallback(HVTabEvent event) const { return callbacks_[static_cast<int>(event)].kept(); }

void HVPageTabInterface::makeTabEvent(HVTabEvent event, const hv::Dictionary& payload) {
  // The callback is copied, so a listener that re-registers or ends the layout during its own call
  // does not change the function being run.
  const Callback callback = callbacks_[static_cast<int>(event)];
  if (!callback.kept()) return;
  try {
    const std::string json = jsonText(hv::Value(payload));
    // The bridge callback takes precedence. A page function is called only when the legacy call
    // hook is set; otherwise the event is dropped.
    if (callback.block)
      callback.block(hv::Value(json));
    else if (legacy_.call)
      legacy_.call(callback.pageFunction, json);
  } catch (const std::exception& error) {
    // Exceptions are logged and do not reach the controller that raised the event.
    HVLOG_ERROR("Exception in {} callback: {}", HVTabEventName(event), error.what());
  }
}

HVPageTabInterface::LegacyForm HVPageTabInterface::legacyForm(const HVTabAnswer& result) const {
  using K = HVTabAnswer::Kind;
  // Reasons and texts enter the promise scripts as JSON string literals, never as code.
  auto evaluate = [this](const std::string& script) {
    // Without an evaluate hook the promise value is null.
    return legacy_.evaluate ? legacy_.evaluate(script) : hv::Value();
  };
  // The text as a JSON string literal, e.g. Tab Closed becomes "Tab Closed" with quotes.
  const std::string literal = hv::Value(result.text).toJSON();
  switch (result.kind) {
    case K::None:
    case K::Success: return {};
    // No promise is made; the reason is thrown instead.
    case K::Exception: return {{}, result.text};
    case K::ExceptionReject:
      // The rejected promise and the thrown reason are both returned.
      return {evaluate(fmt::format("new Promise(function(resolve, reject) {{ reject({}); }});", literal)), result.text};
    case K::PromiseResolve: {
      // Tab records resolve as objects, the short confirmations as texts.
      const bool json = !result.text.empty() && (result.text[0] == '{' || result.text[0] == '[');
      return {evaluate(fmt::format("new Promise(function(resolve, reject) {{ resolve({}); }});",
                                   json ? result.text : literal)),
              std::nullopt};
    }
    case K::PromiseReject:
      return {evaluate(fmt::format("new Promise(function(resolve, reject) {{ reject({}); }});", literal)),
              std::nullopt};
  }
  return {};
}
