// The page object's process list, the temporary ignore set and the page's millisecond clock.
#include <fmt/format.h>

#include <set>

#include "core/HVSettings.h"
#include "core/NBStringExtensions.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/NBProcessInfo.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// The timer period in seconds: the page's clock is set ten times a second.
constexpr double kTickInterval = 0.1;

// Names that differ only in case collapse into one entry.
std::set<std::string> loweredSet(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const std::string& name : names) set.insert(hv::lowered(name));
  return set;
}

bool listed(const std::string& name, const std::set<std::string>& lowerList) {
  const std::string lower = hv::lowered(name);
  // An exact match on the lowered name is tried first, then the process manager's own matching
  // against the same lowered set.
  return lowerList.count(lower) > 0 || HVProcessManager::matchesProcessName(lower, lowerList);
}

const char* flag(bool value) { return value ? "1" : "0"; }

// The set is allocated once and never deleted, so it outlives static destruction. It has no lock,
// so it is used from the main thread only.
std::set<std::string>& ignoreSet() {
  static auto* set = new std::set<std::string>;
  return *set;
}

}  // namespace

std::string HVJavaScriptAccessible::getProcessesAsXML() {
  HVSettings& settings = HVSettings::settings();
  const std::set<std::string> blacklist = loweredSet(settings.processesToQuitOnLaunch());
  const std::set<std::string> whitelist = loweredSet(settings.permittedApplications());
  NBProcessInfo& info = NBProcessInfo::sharedProcessInfo();
  std::string xml = "<Processes>\r\n";
  for (const NBProcess& process : info.allProcesses()) {
    const bool active = HVProcessManager::isProcessActive(process);
    const bool whitelisted = listed(process.appName, whitelist);
    // The whitelist is tested against `appName` and the blacklist against `name`. A whitelisted
    // process always shows blacklist="0".
    const bool blacklisted = !whitelisted && listed(process.name, blacklist);
    // The process's own user is used if present; otherwise the uid is looked up, giving an empty
    // name if that fails.
    const std::string user = process.user ? *process.user : info.getUsernameForUID(process.uid).value_or("");
    // Every value from outside is escaped, the user's name too: the page parses this as XML,
    // and any local user can start a process whose name holds control bytes or bad UTF-8.
    xml += fmt::format(
        "<Process id=\"{}\" name=\"{}\" active=\"{}\" application=\"{}\" blacklist=\"{}\" whitelist=\"{}\" "
        "user=\"{}\" />\r\n",
        process.pid, nb::stringByEscapingXMLAttribute(process.name), flag(active), flag(!process.isBackgroundOnly), flag(blacklisted),
        flag(whitelisted), nb::stringByEscapingXMLAttribute(user));
  }
  xml += "</Processes>\r\n";
  return xml;
}

// ---- the temporary ignore set (main thread)

const std::set<std::string>& HVJavaScriptAccessible::temporaryIgnoreSet() { return ignoreSet(); }
void HVJavaScriptAccessible::addToTemporaryIgnoreSet(const std::string& name) { ignoreSet().insert(name); }
void HVJavaScriptAccessible::clearTemporaryIgnoreSet() { ignoreSet().clear(); }

// ---- the page's clock

void HVJavaScriptAccessible::startSetTickCountTimer() {
  // Later calls do nothing while a timer exists.
  if (setTickCountTimer_) return;
  // The timer holds only a weak pointer, so ticks after this object is destroyed do nothing. If
  // the object is not owned by a `shared_ptr`, the weak pointer is empty and no tick ever runs.
  std::weak_ptr<HVJavaScriptAccessible> weak = weak_from_this();
  setTickCountTimer_ = hv::RunLoop::current().scheduleTimer(kTickInterval, true, [weak](hv::Timer&) {
    if (auto self = weak.lock()) self->setTickCount();
  });
}

void HVJavaScriptAccessible::setTickCount() {
  std::shared_ptr<WKWebViewJavascriptBridge> bridge = wkBridge();
  if (!bridge) return;
  const hv::Value tick = services().system->getTickCount();
  // The tick is written as JSON, so 123456 gives "setTickCount(123456)". Without a bridge, the
  // tick is skipped.
  bridge->evaluateJavascript(fmt::format("setTickCount({})", tick.toJSON()));
}
