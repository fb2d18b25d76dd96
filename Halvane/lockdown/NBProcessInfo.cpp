/*
 * Builds process records from the kernel process table, then merges in the workspace's running
 * applications. Names are lengthened or given a display name, and applications that do not come
 * from a process of ours get their own record. Background-only status comes from the dynamic
 * exclude list and from a foreground map of window owners and regular applications. User names are
 * cached per uid, and the menu-bar height is computed once. The per-instance mutex guards the uid
 * cache and the exclude list, and a separate global lock guards the replaceable shared lister.
 */
#include "lockdown/NBProcessInfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/desktop_services.h"
#include "hv/process_table.h"
#include "hv/strings.h"

namespace {

std::mutex& infoMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<NBProcessInfo>& infoShared() {
  static auto* i = new std::shared_ptr<NBProcessInfo>;
  return *i;
}

// macOS reports nearly every live process as running; Linux tells sleeping and waiting
// apart, which the rules here do not.
int32_t stateFor(char kernelState) {
  switch (kernelState) {
    case 'R':
    case 'S':
    case 'D':
    case 'I':
    case 'W':
    case 'P': return NBProcessStateRunning;
    case 'T':
    case 't': return NBProcessStateStopped;
    case 'Z':
    case 'X':
    case 'x': return NBProcessStateZombie;
    // Any other letter, including an unknown one, becomes Idle.
    default: return NBProcessStateIdle;
  }
}

bool beginsWith(const std::string& text, const std::string& prefix) {
  // An empty prefix matches any text.
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- record

void NBProcess::setName(const std::string& workspaceName) {
  if (workspaceName == name) return;
  // Case-sensitive. With name "Calc", "Calculator" replaces it; "Notes" on a record named "notesd"
  // becomes otherName. An empty name is always replaced, since every text begins with it.
  if (beginsWith(workspaceName, name) || name == "LaunchCFMApp")
    name = workspaceName;
  else
    otherName = workspaceName;
}

bool NBProcess::isOwnedByCurrentUser() const {
  // Looks up the current user's name afresh on each call. The answer is false when the record has
  // no user or the lookup fails.
  return user && hv::ProcessTable::userName(hv::ProcessTable::currentUid()) == user;
}

std::string NBProcess::appNameFor(const std::string& name) {
  // Read on pool threads too: the store is held while its table is read.
  const std::shared_ptr<HVSettings> settings = HVSettings::current();
  const hv::Dictionary& table = settings->processToAppNameMappings();
  // An entry that is missing or is not a string leaves the name unchanged.
  if (std::optional<std::string> mapped = table.get(name).stringValue()) return *mapped;
  return name;
}

std::string NBProcess::description() const {
  return fmt::format("<NBProcess> - {}, {}, {}", pid, name, user.value_or("(null)"));
}

// ---- lister

NBProcessInfo::NBProcessInfo() = default;

NBProcessInfo& NBProcessInfo::sharedProcessInfo() {
  std::lock_guard lock(infoMutex());
  // Created lazily under the lock; after setShared(nullptr), the next call makes a fresh standard
  // lister.
  if (!infoShared()) infoShared() = std::make_shared<NBProcessInfo>();
  return *infoShared();
}

void NBProcessInfo::setShared(std::shared_ptr<NBProcessInfo> info) {
  std::lock_guard lock(infoMutex());
  infoShared() = std::move(info);
}

std::optional<std::string> NBProcessInfo::getUsernameForUID(uint32_t uid) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = usernameByUIDs_.find(uid); it != usernameByUIDs_.end()) return it->second;
  }
  // The lookup runs outside the lock, so two threads may both ask for an uncached uid; the later
  // write wins.
  std::optional<std::string> name = hv::ProcessTable::userName(uid);
  if (!name) {
    HVLOG_WARNING("Could not get login name for userID: {}", uid);
    // Failures are not cached: each later call for this uid asks again and logs again.
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  usernameByUIDs_[uid] = *name;
  return name;
}

NBProcess NBProcessInfo::recordFor(const hv::ProcessEntry& entry) {
  NBProcess record;
  record.name = entry.command.empty() ? "Unknown" : entry.command;
  record.pid = entry.pid;
  record.uid = entry.uid;
  record.user = getUsernameForUID(entry.uid);
  record.processState = stateFor(entry.state);
  return record;
}

std::vector<NBProcess> NBProcessInfo::allProcesses() {
  std::vector<hv::ProcessEntry> table = hv::ProcessTable::all(false);
  // An unreadable table gives an empty list without consulting the workspace.
  if (table.empty()) return {};
  std::vector<NBProcess> list;
  list.reserve(table.size());
  for (const hv::ProcessEntry& entry : table) list.push_back(recordFor(entry));
  // Runs before the name mapping below, so appName is taken from the final, possibly lengthened
  // name. The mapping also covers records added for simulated applications.
  if (useProcessManagerToFetchExtraInfo) fetchInfoUsingProcessManager(list, true);
  // Process watches and the killbot read it on pool threads: the store is held meanwhile.
  const std::shared_ptr<HVSettings> settings = HVSettings::current();
  const hv::Dictionary& table2 = settings->processToAppNameMappings();
  for (NBProcess& p : list) {
    std::optional<std::string> mapped = table2.get(p.name).stringValue();
    p.appName = mapped ? *mapped : p.name;
  }
  return list;
}

void NBProcessInfo::fetchInfoUsingProcessManager(std::vector<NBProcess>& list, bool withTable) {
  std::unordered_map<int32_t, size_t> byPid;
  byPid.reserve(list.size());
  // Maps each pid to its position and is kept in step as records are appended, so a later
  // application with the same pid finds its record.
  for (size_t i = 0; i < list.size(); ++i) byPid.emplace(list[i].pid, i);
  const int32_t self = hv::ProcessTable::currentPid();
  std::optional<std::map<int32_t, std::string>> foreground;

  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications()) {
    auto found = byPid.find(app.pid);
    // An application the simulated desktop runs without a process of ours behind it gets a
    // record of its own (in place of whatever unrelated host process has that pid).
    bool ours = app.pid == self || (found != byPid.end() && hv::ProcessTable::isDescendantOfSelf(app.pid));
    if (!ours) {
      NBProcess simulated;
      simulated.name = app.name.empty() ? "Unknown" : app.name;
      simulated.pid = app.pid;
      simulated.uid = hv::ProcessTable::currentUid();
      simulated.user = getUsernameForUID(simulated.uid);
      simulated.processState = app.stopped ? NBProcessStateStopped : NBProcessStateRunning;
      if (found != byPid.end()) {
        list[found->second] = std::move(simulated);
      } else {
        byPid.emplace(app.pid, list.size());
        list.push_back(std::move(simulated));
      }
      // Looked up again so that found points at the record that was just replaced or appended.
      found = byPid.find(app.pid);
    }
    NBProcess& record = list[found->second];
    if (!app.name.empty()) record.setName(app.name);
    if (!withTable) continue;
    // An excluded name on either side, or an application without a name, counts as background-only
    // without building the foreground map.
    if (isInDynamicExcludeList(record.name) || app.name.empty() || isInDynamicExcludeList(app.name)) {
      record.isBackgroundOnly = true;
    } else {
      // Built at most once per call, and only when some application needs it.
      if (!foreground) foreground = runningProcessesList();
      record.isBackgroundOnly = !foreground->contains(app.pid);
    }
  }
}

std::vector<std::string> NBProcessInfo::allProcessNames() {
  std::vector<std::string> names;
  // Gives name after workspace lengthening, not appName or the display name.
  for (const NBProcess& process : allProcesses()) names.push_back(process.name);
  return names;
}

void NBProcessInfo::addAppToDynamicExcludeList(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Duplicates are ignored; the search is linear.
  if (std::find(dynamicExcludeList_.begin(), dynamicExcludeList_.end(), name) != dynamicExcludeList_.end()) return;
  dynamicExcludeList_.push_back(name);
  HVLOG_INFO("Adding app '{}' to dynamic exclude list", name);
}

bool NBProcessInfo::isInDynamicExcludeList(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return std::find(dynamicExcludeList_.begin(), dynamicExcludeList_.end(), name) != dynamicExcludeList_.end();
}

double NBProcessInfo::menuBarHeight() {
  // Read once, but not under a static's guard: when the display goes away in the middle of the
  // read, the shut-down runs from inside it (hv/gtk_desktop.h) and may come here again.
  static std::atomic<double> height{0};
  if (const double known = height.load(); known > 0) return known;
  // Starts at the floor of 50, so the cached value is always positive and the load above finds it
  // on later calls. Each screen's gap is frame top minus visible top: a gap of 25 keeps 50, a gap
  // of 64 gives 64, and an empty visible frame gives 0.
  double h = 50.0;
  for (const hv::Screen& s : hv::Screens::shared().screens()) {
    const hv::Rect& visible = s.visibleFrame.isEmpty() ? s.frame : s.visibleFrame;
    h = std::max(h, s.frame.maxY() - visible.maxY());
  }
  height.store(h);
  return h;
}

std::map<int32_t, std::string> NBProcessInfo::runningProcessesList() {
  std::map<int32_t, std::string> map;
  // The workspace's window list cannot fail: an empty one means no windows.
  std::vector<hv::WindowInfo> windows = hv::WindowServer::shared().onScreenWindows();
  const double menuBar = menuBarHeight();
  for (const hv::WindowInfo& w : windows) {
    if (w.ownerPid == 0) continue;
    std::string path = [&] {
      auto e = hv::ProcessTable::find(w.ownerPid);
      return e ? e->executablePath : std::string();
    }();
    // A window whose owner path cannot be read has an empty path, so it counts as non-system and
    // is kept.
    bool systemPath = beginsWith(path, "/System/") || beginsWith(path, "/usr/");
    // A system-path owner counts only with a window that is on screen, visible, taller than the
    // menu bar and at layer 21 or above. A window 30 high stays out, since the height is at least
    // 50.
    bool prominent = w.onScreen && w.alpha > 0 && w.bounds.height > menuBar && w.layer >= 21;
    // When one pid has several windows, the last window's owner name is kept.
    if (!systemPath || prominent) map[w.ownerPid] = w.ownerName.empty() ? "Unknown" : w.ownerName;
  }
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    if (app.regular) map[app.pid] = app.name;
  return map;
}

std::map<std::string, std::string> NBProcessInfo::getProcess() {
  std::map<std::string, std::string> map;
  for (const hv::ProcessEntry& entry : hv::ProcessTable::all())
    if (!entry.executablePath.empty()) map[hv::lastPathComponent(entry.executablePath)] = entry.executablePath;
  return map;
}
