// Session properties of the page object (set by the page and by the service client's
// responses, read back by the page and sent with error reports) and the page's clock.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

constexpr double kTickInterval = 0.1;

// Built afresh, not replaced in place: GCC 12 warns falsely of an overlapping copy there.
// Quotes may come escaped once or twice, and the whole object quoted.
std::string unescapeSessionText(std::string text) {
  text = hv::replacingOccurrences(text, "\\\\\"", "\"");
  text = hv::replacingOccurrences(text, "\\\"", "\"");
  size_t begin = text.find_first_not_of('"');
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of('"');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

void HVJavaScriptAccessible::setSessionProperties(const std::string& text) {
  HVLOG_INFO("setSessionProperty called");
  {
    std::lock_guard lock(servicesMutex_);
    if (!sessionProperties_) sessionProperties_.emplace();
  }
  std::string cleaned = unescapeSessionText(text);
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(cleaned);
  const hv::Dictionary* object = parsed.ok() ? parsed->asDictionary() : nullptr;
  if (!object) {
    // The text is the page's: only its size is logged.
    HVLOG_INFO("Error parsing JSON in set session property: {}",
               parsed.ok() ? std::string("not a JSON object") : parsed.error().description);
    HVLOG_INFO("Invalid JSON String: ({} bytes)", cleaned.size());
    HVLOG_INFO("Failed to parse JSON in set session property");
    return;
  }
  {
    std::lock_guard lock(servicesMutex_);
    // The first value set for a key stays; later sets only add keys.
    for (const auto& entry : *object)
      if (!sessionProperties_->contains(entry.first)) sessionProperties_->set(entry.first, entry.second);
  }
  if (HVSettings::settings().delayAdvancedSecurityChecks()) {
    {
      std::lock_guard lock(servicesMutex_);
      setSessionPropertyCalled_ = true;
    }
    (void)services_.system->clearPasteBoard();  // always 0
  }
}

std::string HVJavaScriptAccessible::getSessionProperties() const {
  std::lock_guard lock(servicesMutex_);
  if (!sessionProperties_ || sessionProperties_->empty()) return "{}";
  return hv::Value(*sessionProperties_).toJSON(true);
}

bool HVJavaScriptAccessible::sessionPropertyCalled() const {
  std::lock_guard lock(servicesMutex_);
  return setSessionPropertyCalled_;
}

// ---- the page's clock

void HVJavaScriptAccessible::startSetTickCountTimer() {
  if (setTickCountTimer_) return;
  std::weak_ptr<HVJavaScriptAccessible> weak = weak_from_this();
  setTickCountTimer_ = hv::RunLoop::current().scheduleTimer(kTickInterval, true, [weak](hv::Timer&) {
    if (auto self = weak.lock()) self->setTickCount();
  });
}

void HVJavaScriptAccessible::setTickCount() {
  std::shared_ptr<WKWebViewJavascriptBridge> bridge = wkBridge();
  if (!bridge) return;
  const hv::Value tick = services().system->getTickCount();
  bridge->evaluateJavascript(fmt::format("setTickCount({})", tick.toJSON()));
}
