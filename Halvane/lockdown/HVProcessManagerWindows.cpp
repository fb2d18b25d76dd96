// Windows above the browser, and hiding the applications that may run but not be seen.
#include <algorithm>
#include <charconv>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/desktop_services.h"
#include "hv/dispatch.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVProcessManager.h"

using hv::lowered;

namespace {

// Windows whose owner has this name count as the browser window.
constexpr const char* kBrowserWindowOwner = "Halvane";

// The output has the form "(a, b)", and an empty list gives "()". out.size() > 1 means an item has
// already been added after "(".
std::string describe(const std::vector<NBProcess>& processes) {
  std::string out = "(";
  for (const NBProcess& p : processes) out += (out.size() > 1 ? ", " : "") + p.description();
  return out + ")";
}

std::map<int32_t, NBProcess> hideButAllowProcessMap(const std::vector<NBProcess>& list) {
  std::map<int32_t, NBProcess> map;
  for (const std::string& text : HVSettings::settings().hideButAllow()) {
    int32_t pid = 0;
    // A failed parse leaves pid at 0. Only entries whose pid is found in the given list go into
    // the map.
    std::from_chars(text.data(), text.data() + text.size(), pid);
    auto it = std::find_if(list.begin(), list.end(), [&](const NBProcess& p) { return p.pid == pid; });
    if (it != list.end()) map.emplace(pid, *it);
  }
  return map;
}

}  // namespace

// Each listed pid is hidden, then the code checks whether any of them still has a window above the
// browser window. If so, this application is activated once and the check runs again, logging
// whatever remains.
void HVProcessManager::hideApplicationsWithProcessID() {
  std::vector<std::string> pids = HVSettings::settings().hideButAllow();
  if (pids.empty()) return;
  for (const std::string& text : pids) {
    int32_t pid = 0;
    // Trailing text is not rejected, so "12x" hides pid 12. A parse failure or a refused hide is
    // logged and the loop moves on.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || !hv::Workspace::shared().hideApplication(pid))
      hv::SystemLog::log("Error in hiding the window {}", text);
  }
  std::vector<NBProcess> visible = checkHideButAllowAppsVisibility();
  if (visible.empty()) {
    hv::SystemLog::write("All hide-but-allow apps successfully hidden, no focus change needed");
    return;
  }
  HVLOG_INFO("Found {} hide-but-allow apps still visible above HV window, changing focus to HV", visible.size());
  hv::Workspace::shared().activateApplication(hv::Workspace::shared().selfApplication().pid);
  std::vector<NBProcess> still = checkHideButAllowAppsVisibility();
  if (!still.empty()) HVLOG_INFO("still visible after focus change {}", describe(still));
}

// Each app is hidden by its own task on the main queue. Empty input calls the completion with
// false at once, before returning.
void HVProcessManager::hideNonPermittedRunningApps(const std::vector<NBProcess>& apps, Completion completion) {
  if (apps.empty()) {
    completion(false);
    return;
  }
  // One hiding run: every record counts towards the total (also one without a name), and
  // the completion runs once, when the last record is done.
  struct Run {
    size_t finished = 0;
    size_t total = 0;
    bool anyHidden = false;
    bool result = false;
    Completion completion;
  };
  auto run = std::make_shared<Run>();
  run->total = apps.size();
  run->completion = std::move(completion);
  // finishOne is reached exactly once per record on every path, including through
  // bringHalvaneToFront. The completion receives true if any hide succeeded or any follow-up
  // reported true.
  auto finishOne = [run](bool result) {
    run->result |= result;
    if (++run->finished == run->total) run->completion(run->result || run->anyHidden);
  };
  std::weak_ptr<HVProcessManager> weak = weak_from_this();
  for (const NBProcess& app : apps) {
    if (app.appName.empty()) {
      hv::DispatchQueue::main()->async([finishOne] { finishOne(false); });
      continue;
    }
    hv::DispatchQueue::main()->async([weak, app, apps, run, finishOne] {
      auto self = weak.lock();
      if (!self) return finishOne(false);
      if (hv::Workspace::shared().hideApplication(app.pid)) {
        HVLOG_INFO("{} app hidden", app.appName);
        run->anyHidden = true;
      } else {
        HVLOG_DEBUG("Error hiding app '{}': {}", app.appName, "no such application");
      }
      // Visibility is checked against the whole list after each single hide. With three apps, the
      // first task may still see the other two and bring the browser to front.
      std::vector<NBProcess> visible = self->checkNonPermittedAppsVisibility(apps);
      if (visible.empty()) return finishOne(false);
      HVLOG_INFO("Some apps couldn't be hidden, bringing HV to front: {}", describe(visible));
      self->bringHalvaneToFront(visible, finishOne);
    });
  }
}

// This activates this application, then, unless accessibility handling is under way, rechecks the
// windows. Whatever is still above is terminated through killNonWhitelistedApps, which returns
// true.
void HVProcessManager::bringHalvaneToFront(const std::vector<NBProcess>& apps, Completion completion) {
  std::weak_ptr<HVProcessManager> weak = weak_from_this();
  hv::DispatchQueue::main()->async([weak, apps, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return completion(false);
    bool activated = hv::Workspace::shared().activateApplication(hv::Workspace::shared().selfApplication().pid);
    if (activated)
      HVLOG_INFO("Halvane brought to front successfully");
    else
      HVLOG_DEBUG("Failed to execute System Events activation script: {}", "activation refused");
    if (self->handlingAccessibilityProcesses_) return completion(activated);
    std::vector<NBProcess> visible = self->checkNonPermittedAppsVisibility(apps);
    if (visible.empty()) return completion(activated);
    HVLOG_INFO("Some apps still visible after bringing HV to front, killing them: {}", describe(visible));
    completion(self->killNonWhitelistedApps(visible) || activated);
  });
}

// Among windows owned by the browser name, the widest one on layer 0 is chosen; failing that, the
// first owned window; 0 means none. Every owned window is appended to hvWindows.
uint32_t HVProcessManager::findHalvaneWindowID(const std::vector<hv::WindowInfo>& windows,
                                               std::vector<hv::WindowInfo>& hvWindows) {
  uint32_t best = 0;
  double bestWidth = 0;
  for (const hv::WindowInfo& w : windows) {
    if (w.ownerName != kBrowserWindowOwner) continue;
    hvWindows.push_back(w);
    // For example, layer-0 widths of 800 and 1440 pick the 1440 window, and a width of 0 never
    // wins.
    if (w.layer == 0 && w.bounds.width > bestWidth) {
      best = w.number;
      bestWidth = w.bounds.width;
    }
  }
  if (best != 0) return best;
  if (hvWindows.empty()) return 0;
  hv::SystemLog::log("Falling back to first HV window with ID: {}", hvWindows.front().number);
  return hvWindows.front().number;
}

std::vector<NBProcess> HVProcessManager::checkWindowsAboveHalvane(uint32_t windowNumber,
                                                                  const std::map<int32_t, NBProcess>& processMap) {
  std::vector<NBProcess> out;
  const double menuBar = NBProcessInfo::menuBarHeight();
  for (const hv::WindowInfo& w : hv::WindowServer::shared().onScreenWindowsAbove(windowNumber)) {
    // Windows without an owner pid, or no taller than the menu bar, are ignored. Each tracked
    // process appears once, in window order.
    if (w.ownerPid == 0 || w.bounds.height <= menuBar) continue;
    auto it = processMap.find(w.ownerPid);
    if (it == processMap.end() || std::find(out.begin(), out.end(), it->second) != out.end()) continue;
    hv::SystemLog::log("Found window of tracked app: {} (PID: {})", it->second.appName, it->second.pid);
    out.push_back(it->second);
  }
  return out;
}

std::vector<NBProcess> HVProcessManager::checkNonPermittedAppsVisibility(const std::vector<NBProcess>& apps) {
  std::map<int32_t, NBProcess> map;
  for (const NBProcess& app : apps) map.emplace(app.pid, app);
  std::vector<hv::WindowInfo> hvWindows;
  uint32_t window = findHalvaneWindowID(hv::WindowServer::shared().onScreenWindows(), hvWindows);
  // With no browser window found, the result is empty and callers treat it as nothing visible; the
  // hiding run then finishes with false.
  if (window == 0) {
    hv::SystemLog::write("HV window not found");
    return {};
  }
  hv::SystemLog::log("Using HV window with ID: {} for visibility checks", window);
  std::vector<NBProcess> visible = checkWindowsAboveHalvane(window, map);
  HVLOG_INFO("Visible non-permitted processes after checking windows: {}", describe(visible));
  return visible;
}

std::vector<NBProcess> HVProcessManager::checkHideButAllowAppsVisibility() {
  // The map is built from a fresh process list, restricted to the hideButAllow pids.
  std::map<int32_t, NBProcess> map = hideButAllowProcessMap(processList());
  std::vector<hv::WindowInfo> hvWindows;
  uint32_t window = findHalvaneWindowID(hv::WindowServer::shared().onScreenWindows(), hvWindows);
  if (window == 0) {
    hv::SystemLog::write("HV window not found for hide-but-allow visibility check");
    return {};
  }
  hv::SystemLog::log("Using HV window with ID: {} for hide-but-allow visibility checks", window);
  std::vector<NBProcess> visible = checkWindowsAboveHalvane(window, map);
  hv::SystemLog::log(" hidebutallow {}", describe(visible));
  HVLOG_INFO("Visible hide-but-allow processes after checking windows: {}", describe(visible));
  return visible;
}

// Process names are matched exactly after lower-casing. Matches that are also running applications
// are removed from the Dock on the main queue. With no match, the completion gets false at once.
void HVProcessManager::hideProcessesByNames(const std::vector<std::string>& names, Completion completion) {
  std::set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(lowered(name));
  std::vector<hv::RunningApplication> apps = hv::Workspace::shared().runningApplications();
  std::vector<NBProcess> found;
  for (const NBProcess& p : processList()) {
    if (p.name.empty() || !wanted.contains(lowered(p.name))) continue;
    if (std::any_of(apps.begin(), apps.end(), [&](const hv::RunningApplication& a) { return a.pid == p.pid; })) {
      int32_t pid = p.pid;
      hv::DispatchQueue::main()->async([pid] { DockManager::sharedInstance()->removeAppFromDock(pid); });
    }
    found.push_back(p);
    HVLOG_INFO("Found process to hide: {}", p.description());
  }
  if (found.empty()) {
    HVLOG_INFO("No running processes found to hide");
    completion(false);
    return;
  }
  hideNonPermittedRunningApps(found, [completion = std::move(completion)](bool hidden) {
    HVLOG_INFO("{}", hidden ? "Successfully hid processes" : "Failed to hide some processes");
    completion(hidden);
  });
}

void HVProcessManager::handleAccessibilityProcesses() {
  std::vector<std::string> names = HVSettings::settings().accessibilityProcessesList();
  if (names.empty()) {
    HVLOG_INFO("No accessibility processes to handle");
    return;
  }
  // While the flag is set, pauseProcessesWithNames also pauses permitted names and
  // bringHalvaneToFront skips killing. The final callback clears it, including when nothing was
  // found.
  handlingAccessibilityProcesses_ = true;
  std::weak_ptr<HVProcessManager> weak = weak_from_this();
  // The list is read on a background queue; the hiding steps run on the main queue.
  hv::DispatchQueue::global()->async([weak, names] {
    auto self = weak.lock();
    if (!self) return;
    self->hideProcessesByNames(names, [weak, names](bool hidden) {
      auto self = weak.lock();
      if (!self) return;
      int32_t level = self->currentSecurityLevel();
      // Pausing follows only a successful hide, and only at levels 2 and 3. Empty names are
      // dropped before pausing.
      if (hidden && (level == 2 || level == 3)) {
        std::set<std::string> lower;
        for (const std::string& name : names)
          if (!name.empty()) lower.insert(lowered(name));
        self->pauseProcessesWithNames(lower);
      }
      self->handlingAccessibilityProcesses_ = false;
    });
  });
}
