/*
 * Builds the process list the page reads as XML: one Process element per process, each line ending
 * in CRLF. Each process is checked against the settings' permitted applications by its application
 * name, and against its quit-on-launch list by its process name, both compared in lower case. A
 * process that is on both lists is reported only as whitelisted.
 */
#include "services/HVPageProcessList.h"

#include <fmt/format.h>

#include <set>

#include "core/HVSettings.h"
#include "core/NBStringExtensions.h"
#include "hv/strings.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/NBProcessInfo.h"

namespace {

std::set<std::string> loweredSet(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const std::string& name : names) set.insert(hv::lowered(name));
  return set;
}

// Tries an exact lower-case match first, then falls back to whatever
// HVProcessManager::matchesProcessName accepts.
bool listed(const std::string& name, const std::set<std::string>& lowerList) {
  const std::string lower = hv::lowered(name);
  return lowerList.count(lower) > 0 || HVProcessManager::matchesProcessName(lower, lowerList);
}

const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string HVPageProcessList::xml() {
  HVSettings& settings = HVSettings::settings();
  const std::set<std::string> blacklist = loweredSet(settings.processesToQuitOnLaunch());
  const std::set<std::string> whitelist = loweredSet(settings.permittedApplications());
  NBProcessInfo& info = NBProcessInfo::sharedProcessInfo();
  std::string xml = "<Processes>\r\n";
  for (const NBProcess& process : info.allProcesses()) {
    // active comes from HVProcessManager::isProcessActive; application="1" marks a process that is
    // not background-only.
    const bool active = HVProcessManager::isProcessActive(process);
    const bool whitelisted = listed(process.appName, whitelist);
    const bool blacklisted = !whitelisted && listed(process.name, blacklist);
    // Uses the process's own user when known, else the name for its UID, else "".
    const std::string user = process.user ? *process.user : info.getUsernameForUID(process.uid).value_or("");
    // Every value from outside is escaped, the user's name too: the page parses this as XML,
    // and any local user can start a process whose name holds control bytes or bad UTF-8.
    xml += fmt::format(
        "<Process id=\"{}\" name=\"{}\" active=\"{}\" application=\"{}\" blacklist=\"{}\" whitelist=\"{}\" "
        "user=\"{}\" />\r\n",
        process.pid, nb::stringByEscapingXMLAttribute(process.name), flag(active), flag(!process.isBackgroundOnly),
        flag(blacklisted), flag(whitelisted), nb::stringByEscapingXMLAttribute(user));
  }
  xml += "</Processes>\r\n";
  return xml;
}
