// Callbacks the page keeps for later events, and the exit description they get at the end.
#include <fmt/format.h>

#include <utility>

#include "core/ExitCode.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/date_format.h"
#include "hv/dispatch.h"
#include "hv/run_loop.h"
#include "scripting/HVJavaScriptAccessible.h"

// Appends without checking for duplicates, so registering the same page function twice makes it
// answer twice on each later delivery; the kind's integer value indexes callbacks_.
void HVJavaScriptAccessible::keepCallback(CallbackKind kind, HVBridgeResponse callback) {
  std::lock_guard lock(mutex_);
  callbacks_[static_cast<int>(kind)].push_back(std::move(callback));
}

// Returns a copy taken under the lock, so callers run the callbacks after mutex_ is released, and
// a callback that registers another one is not held up by it.
std::vector<HVBridgeResponse> HVJavaScriptAccessible::callbacksOf(CallbackKind kind) const {
  std::lock_guard lock(mutex_);
  return callbacks_[static_cast<int>(kind)];
}

// ---- registrations from the page

void HVJavaScriptAccessible::registerErrorCallBack(HVBridgeResponse callback) {
  keepCallback(CallbackKind::Error, std::move(callback));
  registerErrorCallbacks();
}

void HVJavaScriptAccessible::registerNetworkCallBack(HVBridgeResponse callback) {
  // The callback is kept before registering because registerNetworkCallback answers the newest
  // kept Network callback, which is then this one.
  keepCallback(CallbackKind::Network, std::move(callback));
  registerNetworkCallback();
}

void HVJavaScriptAccessible::registerPowerCallBack(HVBridgeResponse callback) {
  keepCallback(CallbackKind::Power, std::move(callback));
  registerPowerCallback();
}

void HVJavaScriptAccessible::registerExitCallBack(HVBridgeResponse callback) {
  keepCallback(CallbackKind::Exit, std::move(callback));
}

void HVJavaScriptAccessible::monitorZoomLevelCallBack(HVBridgeResponse callback) {
  // Copied rather than moved because the same callback is kept for deliverLater and also handed to
  // the controls.
  keepCallback(CallbackKind::Zoom, callback);
  services_.controls->addZoomCallBack(std::move(callback));
}

void HVJavaScriptAccessible::addTabEventListenerFromPage(const hv::Value& events, HVBridgeResponse callback) {
  tabs_.addTabEventListener(events.description(), std::move(callback));
}

void HVJavaScriptAccessible::startAcrobatListenerFromPage(int32_t port, HVBridgeResponse callback) {
  {
    std::lock_guard lock(mutex_);
    // Only one Acrobat callback is held, and each call replaces it; the inner scope releases the
    // lock before the listener starts.
    acrobatCallBackMethod_ = std::move(callback);
  }
  services_.applications->startAcrobatListener(port);
}

HVBridgeResponse HVJavaScriptAccessible::acrobatCallBackMethod() const {
  std::lock_guard lock(mutex_);
  return acrobatCallBackMethod_;
}

void HVJavaScriptAccessible::registerErrorCallbacks() { HVPageEventSources::shared()->startErrorWatchers(); }

void HVJavaScriptAccessible::registerNetworkCallback() {
  std::optional<hv::Value> current = HVPageEventSources::shared()->startRegisterNetworkCallBack();
  // When the source reports no current state, nothing answers now, and the callback waits for
  // makeRegisterNetworkCallback.
  if (!current) return;
  std::vector<HVBridgeResponse> kept = callbacksOf(CallbackKind::Network);
  // Only the most recently kept callback gets the current state here; earlier Network callbacks
  // are not called.
  if (!kept.empty() && kept.back()) kept.back()(*current);
}

void HVJavaScriptAccessible::registerPowerCallback() {
  std::optional<hv::Value> current = HVPageEventSources::shared()->registerBatteryNotifications();
  if (!current) return;
  std::vector<HVBridgeResponse> kept = callbacksOf(CallbackKind::Power);
  if (!kept.empty() && kept.back()) kept.back()(*current);
}

// ---- delivery of later events

void HVJavaScriptAccessible::deliverLater(CallbackKind kind, const hv::Value& payload) {
  std::vector<HVBridgeResponse> kept = callbacksOf(kind);
  // Nothing is queued when no callback of this kind exists; otherwise each kept callback runs
  // once, with its own copy of the payload, on the global queue rather than the caller's thread.
  if (kept.empty()) return;
  // The object (and with it the bridge the blocks answer through) lives until delivered.
  hv::DispatchQueue::global()->async([self = weak_from_this().lock(), kept = std::move(kept), payload] {
    for (const HVBridgeResponse& callback : kept)
      if (callback) callback(payload);
  });
}

void HVJavaScriptAccessible::makeRegisterErrorCallBack(const hv::Value& payload) {
  deliverLater(CallbackKind::Error, payload);
}
void HVJavaScriptAccessible::makeRegisterNetworkCallback(const hv::Value& payload) {
  deliverLater(CallbackKind::Network, payload);
}
void HVJavaScriptAccessible::makeRegisterPowerCallBack(const hv::Value& payload) {
  deliverLater(CallbackKind::Power, payload);
}
void HVJavaScriptAccessible::makeMonitorZoomlevelCallBack(const hv::Value& payload) {
  deliverLater(CallbackKind::Zoom, payload);
}

// ---- the exit description

namespace {

// The configured description of a code, "" when there is none or the list is unreadable.
std::string configuredDescription(int32_t code) {
  // The setting may be null, a JSON string, a dictionary holding "ExitCodes", or the array itself,
  // and each form is reduced to the array; e.g. the string
  // {"ExitCodes":[{"code":3,"description":"Paused"}]} with code 3 gives "Paused".
  hv::Value list = HVSettings::settings().getExitCodes();
  if (list.isNull()) return {};
  if (list.isString()) {
    hv::Result<hv::Value> parsed = hv::Value::fromJSON(*list.asString());
    if (!parsed.ok()) {
      HVLOG_ERROR("exitDescriptionForCode: failed to parse exit codes JSON: {}", parsed.error().description);
      return {};
    }
    list = std::move(*parsed);
  }
  if (list.isDictionary()) list = hv::Value(list["ExitCodes"]);
  if (!list.isArray()) {
    HVLOG_ERROR("exitDescriptionForCode: failed to parse exit codes JSON: {}", "");
    return {};
  }
  for (const hv::Value& entry : *list.asArray()) {
    // The first dictionary entry whose "code" matches wins; entries without a code are skipped,
    // and a match with no description gives "".
    if (!entry.isDictionary() || entry["code"].isNull() || entry["code"].intValue() != code) continue;
    return entry["description"].stringValue().value_or("");
  }
  return {};
}

}  // namespace

std::string HVJavaScriptAccessible::exitDescriptionForCode(int32_t code) {
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded, including codes with no configured description.
    exitDescriptionRequests_.push_back(code);
  }
  // Keys in sorted order, as the page's readers expect them.
  hv::Dictionary details;
  details.set("description", configuredDescription(code));
  details.set("exitCode", hv::Value(code));
  details.set("timeUTC", hv::formatDate("yyyy-M-d H:mm:ss", hv::nowDate(), hv::TimeZone::UTC));
  // The result is a one-element JSON array; e.g. code 5 with nothing configured gives one entry
  // with an empty description, exitCode 5 and the current UTC time.
  const std::string text = hv::Value(hv::Array{hv::Value(std::move(details))}).toJSON();
  HVLOG_ERROR("RegisterExitCallBacks : exit details: {}", text);
  return text;
}

void HVJavaScriptAccessible::makeRegisterExitCallbacks(const hv::Value& exitDescription) {
  {
    std::lock_guard lock(mutex_);
    // The description is recorded even when no exit callback exists yet.
    exitCallbackDescriptions_.push_back(exitDescription);
  }
  std::vector<HVBridgeResponse> kept = callbacksOf(CallbackKind::Exit);
  if (kept.empty()) {
    HVLOG_INFO("RegisterExitCallbacks: no callbacks registered yet, skipping");
    return;
  }
  // Callbacks run synchronously on the calling thread in registration order; the run loop then
  // runs for half a second.
  for (const HVBridgeResponse& callback : kept)
    if (callback) callback(exitDescription);
  // Lets the answers reach the page before the caller terminates.
  hv::RunLoop::current().runFor(0.5);
}

void HVJavaScriptAccessible::makeCallback(int32_t code) {
  HVLOG_INFO("exitCodeObject check");
  ExitCode& holder = ExitCode::init();
  HVLOG_INFO("exitCodeObject -{}", fmt::ptr(&holder));
  // The code is stored on the holder before the callback check, so it is kept even when the page
  // never registered an exit callback.
  holder.setExitCode(code);
  // Without exit callbacks the description is never built, so exitDescriptionForCode records no
  // request for this code.
  if (callbacksOf(CallbackKind::Exit).empty()) return;
  const std::string description = exitDescriptionForCode(code);
  if (description.empty()) return;
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(description);
  // The text is parsed back so callbacks receive the array as a value, not a string; if parsing
  // fails, no callback runs.
  if (parsed.ok()) makeRegisterExitCallbacks(*parsed);
}
