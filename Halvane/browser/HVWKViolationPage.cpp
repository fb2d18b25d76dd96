/*
 * Implements the page side for either engine by wrapping the view, held weakly, in an Evaluator.
 * Each question evaluates a script, then runs the current run loop until the completion stores an
 * answer or kAnswerTimeout seconds pass. A gone view, a failed script or a timeout all give
 * nullopt, which the handler treats as no answer for now. disableSecurity stops whatever manager
 * the given getter returns.
 */
#include "browser/HVWKViolationPage.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/MLog.h"
#include "hv/run_loop.h"
#include "lockdown/HVProcessManager.h"

HVWKViolationPage::HVWKViolationPage(std::weak_ptr<hv::WKWebView> webView,
                                     std::function<std::shared_ptr<HVProcessManager>()> processManager)
    : evaluate_(evaluatorFor(std::move(webView))), processManager_(std::move(processManager)) {}

HVWKViolationPage::HVWKViolationPage(std::weak_ptr<hv::LegacyWebView> webView,
                                     std::function<std::shared_ptr<HVProcessManager>()> processManager)
    : evaluate_(evaluatorFor(std::move(webView))), processManager_(std::move(processManager)) {}

std::optional<hv::Value> HVWKViolationPage::evaluate(const std::string& script) {
  // Shared with the completion, so an answer that arrives after the timeout writes into live
  // storage.
  auto answer = std::make_shared<std::optional<hv::Result<hv::Value>>>();
  if (!evaluate_(script, [answer](hv::Result<hv::Value> result) { answer->emplace(std::move(result)); }))
    return std::nullopt;
  // The loop keeps running while it waits, so other notifications can arrive meanwhile; the
  // handler's busy flag covers that.
  hv::RunLoop::current().runUntil([&] { return answer->has_value(); }, kAnswerTimeout);
  if (!answer->has_value()) {
    HVLOG_WARNING("The page did not answer within {} seconds", kAnswerTimeout);
    return std::nullopt;
  }
  if (!(*answer)->ok()) return std::nullopt;
  return (*answer)->value();
}

std::optional<bool> HVWKViolationPage::processAlertCallExists() {
  std::optional<hv::Value> answer = evaluate(
      "function checkIfProcessAlertExists(){if(typeof window.ProcessAlert === 'function'){return true;}else{return "
      "false;}} checkIfProcessAlertExists()");
  if (!answer) return std::nullopt;
  // An answer that is not a boolean counts as no ProcessAlert.
  return answer->isBool() ? *answer->asBool() : false;
}

std::optional<int> HVWKViolationPage::callProcessAlert(int32_t pid, const std::string& name, int32_t type) {
  // The name goes in as a JSON string literal.
  std::optional<hv::Value> answer =
      evaluate(fmt::format("ProcessAlert({}, {}, {})", pid, hv::Value(name).toJSON(), type));
  return answer ? integerAnswer(*answer) : std::nullopt;
}

// Example: 2 and 2.0 give 2; 2.5, 1e10, "3x", " 3" and "" give nullopt; "-4" gives -4. Reals must
// lie strictly between -2147483648 and 2147483648.
std::optional<int> HVWKViolationPage::integerAnswer(const hv::Value& value) {
  if (const int64_t* i = value.asInt()) {
    if (*i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int>(*i);
    return std::nullopt;
  }
  if (const double* d = value.asReal()) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 2147483648.0) return static_cast<int>(*d);
    return std::nullopt;
  }
  if (const std::string* s = value.asString()) {
    int parsed = 0;
    auto [end, error] = std::from_chars(s->data(), s->data() + s->size(), parsed);
    if (error == std::errc() && end == s->data() + s->size() && !s->empty()) return parsed;
  }
  return std::nullopt;
}

void HVWKViolationPage::disableSecurity() {
  // With no getter, or a getter returning null, only the log line remains.
  if (std::shared_ptr<HVProcessManager> manager = processManager_ ? processManager_() : nullptr)
    manager->stopProcessManager();
  HVLOG_INFO("DisableSecurity: disabled via javascript.");
}
