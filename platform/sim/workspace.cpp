/*
 * Implements the simulated desktop's actions on applications, and its window server, on top of
 * SimDesktop. An application that the simulation lists but that is not a descendant of this
 * process is handled only in the simulation's state. Real children are signalled through
 * ProcessTable first, and the simulation is updated after. The window server merges the program's
 * own visible windows, numbered from 1 << 24 upward, with the simulation's windows of non-hidden
 * applications, sorted by descending layer.
 */
#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "hv/process_table.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "simulated_workspace.h"

namespace hv::simulated {

namespace {

// Numbers of the program's own windows, stable for each window's life.
uint32_t ownWindowNumber(const Window* window) {
  // All three statics are shared by every caller and guarded by this mutex.
  static std::mutex mutex;
  static std::map<const Window*, uint32_t> numbers;
  static uint32_t next = 1u << 24;
  std::lock_guard lock(mutex);
  // Above 4096 entries, every call purges the entries of windows no longer in the registry. next
  // only grows, so a number is never handed out twice.
  if (numbers.size() > 4096) {
    std::vector<std::shared_ptr<Window>> live = Window::windows();
    std::erase_if(numbers, [&](const auto& entry) {
      return std::none_of(live.begin(), live.end(), [&](const auto& w) { return w.get() == entry.first; });
    });
  }
  // emplace leaves an existing entry alone, so a window keeps its number. The first window asked
  // about gets 16777216, the next 16777217.
  auto [it, inserted] = numbers.emplace(window, next);
  if (inserted) ++next;
  return it->second;
}

// True when any running application in the simulation has this pid.
bool listed(int pid) {
  std::vector<SimApplication> apps = SimDesktop::shared().runningApplications();
  return std::any_of(apps.begin(), apps.end(), [&](const SimApplication& a) { return a.pid == pid; });
}

// An application the simulation runs with no real process of ours behind it. Its pid may
// be that of some unrelated process of the host, which is never signalled.
bool simulatedOnly(int pid) { return listed(pid) && !ProcessTable::isDescendantOfSelf(pid); }

class SimulatedWindowServer final : public WindowServer {
 public:
  std::vector<WindowInfo> onScreenWindows() const override {
    SimDesktop& desktop = SimDesktop::shared();
    SimApplication self = desktop.selfApplication();
    std::vector<WindowInfo> out;
    for (const std::shared_ptr<Window>& w : Window::windows()) {
      if (!w->isVisible()) continue;
      // Own windows are reported with the program's own pid and name, full alpha, and the window's
      // level as their layer.
      out.push_back(WindowInfo{ownWindowNumber(w.get()), self.pid, self.name, w->level(), 1, true, w->frame()});
    }
    std::vector<SimApplication> apps = desktop.runningApplications();
    for (const SimWindow& w : desktop.windows()) {
      auto app = std::find_if(apps.begin(), apps.end(), [&](const SimApplication& a) { return a.pid == w.ownerPid; });
      // Windows whose owner is not running, or is hidden, are left out.
      if (app == apps.end() || app->hidden) continue;
      out.push_back(WindowInfo{w.number, w.ownerPid, app->name, w.layer, w.alpha, true, w.bounds});
    }
    // A stable sort keeps the registry's front-first order within a layer and keeps own windows
    // ahead of simulated ones on equal layers.
    std::stable_sort(out.begin(), out.end(),
                     [](const WindowInfo& a, const WindowInfo& b) { return a.layer > b.layer; });
    return out;
  }
  bool screenWatcherPresent() const override { return SimDesktop::shared().screenWatcherPresent(); }
  bool captureAllDisplays() override {
    SimDesktop::shared().setDisplaysCaptured(true);
    return true;
  }
  void releaseAllDisplays() override { SimDesktop::shared().releaseDisplays(); }
};

}  // namespace

bool terminateApplication(int pid) {
  // Refuses pid 0, pid 1, negative pids, this process, and any pid the simulation does not list.
  if (pid <= 1 || pid == ProcessTable::currentPid() || !listed(pid)) return false;
  // A real child must accept SIGTERM first. If the signal fails, the application stays listed.
  if (!simulatedOnly(pid) && !ProcessTable::signalOwnProcess(pid, SIGTERM).ok()) return false;
  return SimDesktop::shared().removeRunningApplication(pid);
}

bool hideApplication(int pid) {
  // This process can't hide itself; any other pid is left to SimDesktop to accept or refuse.
  if (pid == ProcessTable::currentPid()) return false;
  return SimDesktop::shared().setApplicationHidden(pid, true);
}

bool activateApplication(int pid) { return SimDesktop::shared().setFrontmostApplication(pid); }

Status signal(int pid, int signalNumber) {
  SimDesktop& desktop = SimDesktop::shared();
  // For simulated-only applications, no signal is sent. STOP and CONT toggle the stopped flag,
  // TERM and KILL remove the entry, and any other signal is ignored, yet success is still
  // reported.
  if (pid > 1 && pid != ProcessTable::currentPid() && simulatedOnly(pid)) {
    switch (signalNumber) {
      case SIGSTOP: desktop.setApplicationStopped(pid, true); break;
      case SIGCONT: desktop.setApplicationStopped(pid, false); break;
      case SIGTERM:
      case SIGKILL: desktop.removeRunningApplication(pid); break;
      default: break;
    }
    return Status::success();
  }
  // Every other pid, including 0, 1 and this process, goes to signalOwnProcess, and its status is
  // returned unchanged.
  Status sent = ProcessTable::signalOwnProcess(pid, signalNumber);
  if (sent.ok()) {
    // Keep the simulation's picture of an application that is a real child in step.
    if (signalNumber == SIGSTOP || signalNumber == SIGCONT) desktop.setApplicationStopped(pid, signalNumber == SIGSTOP);
    // Only KILL removes a real child here; after TERM it stays listed.
    if (signalNumber == SIGKILL) desktop.removeRunningApplication(pid);
  }
  return sent;
}

WindowServer& windowServer() {
  static SimulatedWindowServer* server = new SimulatedWindowServer();  // lives until exit
  return *server;
}

}  // namespace hv::simulated
