// Quitting and killing applications, and the killbot.
#include <signal.h>

#include <algorithm>
#include <charconv>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/desktop_services.h"
#include "hv/dispatch.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/HVProcessManager.h"

using hv::lowered;

namespace {

// Only a whole string of digits giving a positive value counts. "123" gives 123, while "12a", "",
// "0", "-5" and values past int32 range give nullopt.
std::optional<int32_t> pidFromText(const std::string& text) {
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  // The separator goes only between items: {"a","b"} with "," gives "a,b", and an empty list gives
  // "".
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

}  // namespace

// Only patterns with a leading or trailing '*' whose core has at least three characters are tried.
// "*rec*" matches anywhere, "*rec" only at the end and "rec*" only at the start, while "*ab*" and
// "***" never match. Prefix and suffix tests compare against name as given, so callers pass it
// lower-cased.
bool HVProcessManager::matchesProcessName(const std::string& name, const std::set<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    bool leading = !pattern.empty() && pattern.front() == '*';
    bool trailing = !pattern.empty() && pattern.back() == '*';
    if (!leading && !trailing) continue;  // exact names are the callers' business
    size_t first = pattern.find_first_not_of('*');
    if (first == std::string::npos) continue;
    // The core is the pattern with its stars stripped from both ends: "**zoom*" gives "zoom". Any
    // star inside the core is compared literally.
    std::string core = pattern.substr(first, pattern.find_last_not_of('*') - first + 1);
    if (core.size() < 3) continue;
    std::string lowerCore = lowered(core);
    if (leading && trailing) {
      if (lowered(name).find(lowerCore) != std::string::npos) return true;
    } else if (leading) {
      if (name.size() >= lowerCore.size() &&
          name.compare(name.size() - lowerCore.size(), lowerCore.size(), lowerCore) == 0)
        return true;
    } else if (name.compare(0, lowerCore.size(), lowerCore) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<NBProcess> HVProcessManager::allApplicationsFromProcesses(const std::vector<NBProcess>& processes) {
  std::vector<NBProcess> apps;
  // Applications are the processes not marked background-only.
  for (const NBProcess& p : processes)
    if (!p.isBackgroundOnly) apps.push_back(p);
  return apps;
}

std::vector<NBProcess> HVProcessManager::nonPermittedAppsStillRunning() {
  std::vector<NBProcess> apps = allApplicationsFromProcesses(currentProcessList());
  std::vector<std::string> permitted = HVSettings::settings().permittedApplications();
  // With no permitted list, every application is returned whatever its state. Otherwise only
  // running ones that match no permitted name, exactly or by wildcard, on the lower-cased app name
  // are returned.
  if (permitted.empty()) return apps;
  std::set<std::string> names;
  for (const std::string& name : permitted) names.insert(lowered(name));
  std::vector<NBProcess> out;
  for (const NBProcess& app : apps) {
    std::string lower = lowered(app.appName);
    if (!names.contains(lower) && app.processState == NBProcessStateRunning && !matchesProcessName(lower, names))
      out.push_back(app);
  }
  return out;
}

std::optional<std::vector<NBProcess>> HVProcessManager::appsToQuitAtStartup() {
  HVSettings& settings = HVSettings::settings();
  if (!settings.quitAllAppsOnLaunch()) return std::nullopt;
  std::vector<NBProcess> apps = nonPermittedAppsStillRunning();
  // When Finder should stay, processes named Finder are taken out of the list before it is
  // returned.
  if (!settings.quitFinderOnLaunch() &&
      std::any_of(apps.begin(), apps.end(), [](const NBProcess& p) { return p.appName == "Finder"; }))
    std::erase_if(apps, [](const NBProcess& p) { return p.name == "Finder"; });
  return apps;
}

void HVProcessManager::quitNonPermittedAppsStillRunning(const std::vector<NBProcess>& apps) {
  std::vector<std::string> pids;
  // Pids are passed on as text. The mapping table below is therefore looked up by pid string, and
  // pidFromText turns the entry back into a pid.
  for (const NBProcess& app : apps) pids.push_back(std::to_string(app.pid));
  quitNonPermittedAppNamesStillRunning(pids);
}

// This terminates every running application with exactly that name, except this process itself. It
// returns true if at least one terminate succeeded.
bool HVProcessManager::quitApplicationsNamed(const std::string& name) {
  bool quit = false;
  const int self = hv::Workspace::shared().selfApplication().pid;
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    if (app.name == name && app.pid != self) quit |= hv::Workspace::shared().terminateApplication(app.pid);
  return quit;
}

// Each entry is first mapped through appnameToUnixNameMapping, and unmapped entries pass
// unchanged. Each one then escalates: a polite terminate first, then killRunningApp, which tries
// terminate by name again and finally SIGKILL.
void HVProcessManager::quitNonPermittedAppNamesStillRunning(const std::vector<std::string>& entries) {
  if (entries.empty()) {
    HVLOG_INFO("Did not quit any apps because list was empty");
    return;
  }
  const std::map<std::string, std::string>& table = HVSettings::settings().appnameToUnixNameMapping();
  std::vector<std::string> resolved;
  for (const std::string& entry : entries) {
    auto mapped = table.find(entry);
    resolved.push_back(mapped == table.end() ? entry : mapped->second);
  }
  HVLOG_DEBUG("quitting apps: {}", joined(resolved, ","));
  for (const std::string& entry : resolved) {
    // A refused quit falls back to the stronger verbs, entry by entry.
    bool quit = false;
    // An entry that parses as a positive pid is treated as a pid, otherwise as an application
    // name. A mapped value made only of digits is therefore taken as a pid.
    if (std::optional<int32_t> pid = pidFromText(entry))
      quit = hv::Workspace::shared().terminateApplication(*pid);
    else
      quit = quitApplicationsNamed(entry);
    if (quit) continue;
    HVLOG_DEBUG("error executing quit apps script: {}", entry);
    // For a pid, the app name comes from a fresh process list; if the process is already gone,
    // nothing more is tried.
    if (std::optional<int32_t> pid = pidFromText(entry)) {
      std::vector<NBProcess> list = processList();
      auto it = std::find_if(list.begin(), list.end(), [&](const NBProcess& p) { return p.pid == *pid; });
      if (it != list.end()) killRunningApp(it->appName);
    } else {
      killRunningApp(entry);
    }
  }
}

void HVProcessManager::killRunningApp(const std::string& appName) {
  // An empty name stops here, before any name comparison or signal.
  if (appName.empty()) {
    HVLOG_INFO("Did not kill any app because appName was empty");
    return;
  }
  if (quitApplicationsNamed(appName)) return;
  HVLOG_DEBUG("error executing kill app script: {}", appName);
  killApplication(appName);
}

void HVProcessManager::killApplication(const std::string& appName) {
  if (appName.empty()) {
    HVLOG_INFO("Did not kill any app because appName was empty");
    return;
  }
  // Forced: every process with that application name gets SIGKILL (only ours reach it).
  bool any = false;
  for (const NBProcess& p : processList()) {
    // A process matches when its appName or its name equals appName exactly. Failures are logged
    // per process, and the "no process named" line appears only when no signal succeeded.
    if (p.appName != appName && p.name != appName) continue;
    if (hv::Status killed = hv::Workspace::shared().signal(p.pid, SIGKILL); killed.ok())
      any = true;
    else
      HVLOG_DEBUG("error executing KillNonLoggedInApps script: {}", killed.error().description);
  }
  if (!any) HVLOG_DEBUG("error executing KillNonLoggedInApps script: no process named {}", appName);
}

// The match is exact and case-sensitive on the running application's name, and a line is logged
// only on a hit.
bool HVProcessManager::checkForRunningApplication(const std::string& name) {
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications()) {
    if (app.name != name) continue;
    HVLOG_INFO("\"{}\" is running and the app name \"{}\" is matching", app.name, name);
    return true;
  }
  return false;
}

// A setting that is not an array is ignored, as are entries that are not strings. Each running
// name gets terminate, then on failure killRunningApp, which retries terminate and then sends
// SIGKILL.
void HVProcessManager::processKillLOnExlitList() {
  hv::Value names = HVSettings::settings().AppsToKillOnExit();
  const hv::Array* list = names.asArray();
  if (!list) return;
  for (const hv::Value& entry : *list) {
    std::optional<std::string> name = entry.stringValue();
    if (!name || !checkForRunningApplication(*name)) continue;
    if (!quitApplicationsNamed(*name)) {
      HVLOG_DEBUG("error executing quit apps script: {}", *name);
      killRunningApp(*name);
    }
  }
}

bool HVProcessManager::killNonWhitelistedApps(const std::vector<NBProcess>& apps) {
  // Counts persist across calls and are not reset here. An app listed in four calls triggers on
  // the fourth; at the fifth its count is 5 and it is skipped.
  for (const NBProcess& app : apps) ++appNameCountDictionary_[app.appName];
  HVSettings& settings = HVSettings::settings();
  // The loop iterates over a copy of the counts. At a count of exactly 4 the app joins the dynamic
  // exclude list and is reported once per name, tracked in reportedApps_, and only when an error
  // URL is set.
  for (const auto& [name, count] : std::map<std::string, int>(appNameCountDictionary_)) {
    if (count != 4) continue;
    HVLOG_WARNING("App '{}' appears {} times in non-permitted list", name, count);
    NBProcessInfo::sharedProcessInfo().addAppToDynamicExcludeList(name);
    std::optional<std::string> errorURL = settings.errorURL().stringValue();
    if (reportedApps_.contains(name) || !errorURL) continue;
    HVServiceInterface& service = HVServiceInterface::sharedInstance();
    service.setErrorURL(*errorURL);
    service.reportError(name, "3", "29", false, hv::Dictionary());
    HVLOG_INFO("HalvaneErrorTypeCannotKillProcess Error reported for app: {}", name);
    hv::SystemLog::log("HalvaneErrorTypeCannotKillProcess Error reported for app: {}", name);
    reportedApps_.insert(name);
  }
  // Every listed app is still asked to terminate, including any just excluded. The function
  // returns true in every case.
  for (const NBProcess& app : apps)
    if (!hv::Workspace::shared().terminateApplication(app.pid))
      HVLOG_DEBUG("error executing quit apps script: {}", app.pid);
  return true;
}

namespace {

std::vector<std::string> killbotPatterns() {
  std::vector<std::string> patterns;
  hv::Value names = HVSettings::settings().killbotProcesses();
  if (const hv::Array* list = names.asArray())
    for (const hv::Value& v : *list)
      if (auto name = v.stringValue(); name && !name->empty()) patterns.push_back(*name);
  return patterns;
}

}  // namespace

void HVProcessManager::killbotTimerFired() {
  if (!isRunning()) return;
  // One pass at a time: a slow pass is not joined by the next tick's. The settings are
  // read here, on the main thread.
  std::vector<std::string> patterns = killbotPatterns();
  // The exchange claims the flag atomically, so while a pass is still running this tick starts
  // none. The pass clears the flag when it ends on the global queue.
  if (!patterns.empty() && !killbotPassRunning_.exchange(true)) {
    (void)HVSettings::settings().processToAppNameMappings();
    std::weak_ptr<HVProcessManager> weak = weak_from_this();
    hv::DispatchQueue::global()->async([weak, patterns] {
      if (auto self = weak.lock()) {
        self->killProcessesMatching(patterns);
        self->killbotPassRunning_ = false;
      }
    });
  }
  // The tick's cache is refreshed only if one is held.
  if (cachedProcesses_) cacheInternalAllProcessesList();
}

void HVProcessManager::killNotAllowedProcesses() { killProcessesMatching(killbotPatterns()); }

// Each process whose appName glob-matches any pattern is sent SIGKILL, and failures are logged by
// pid. With no patterns or no match nothing is signalled.
void HVProcessManager::killProcessesMatching(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return;
  std::vector<NBProcess> matched;
  for (const NBProcess& p : processList())
    if (std::any_of(patterns.begin(), patterns.end(),
                    [&](const std::string& pattern) { return nb::globMatches(pattern, p.appName); }))
      matched.push_back(p);
  if (matched.empty()) return;
  std::vector<std::string> names;
  for (const NBProcess& p : matched) names.push_back(p.appName);
  HVLOG_DEBUG("process to terminate Apple Script called {}", joined(names, ", "));
  // The forced kill makes the polite terminate of the same pass moot.
  for (const NBProcess& p : matched)
    if (hv::Status killed = hv::Workspace::shared().signal(p.pid, SIGKILL); !killed.ok())
      hv::SystemLog::log("Failed to force quit process with PID: {}. Error: {}", p.pid, killed.error().description);
}
