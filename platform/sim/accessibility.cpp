/*
 * Stands in for the desktop accessibility service with one process-wide object that holds, per
 * process id, a main window frame, a child list, a not-responding mark and observers, all under
 * one mutex. Setters shape this state, and installSimulatedAccessibility installs the object so
 * the queries and actions below read and change it. Queries and window changes for a process
 * marked not responding return nullopt or false. Posted key events are logged, and an Escape
 * key-down sent to pid 0 removes the last window-like child of the frontmost application.
 * Observations are held weakly and are notified through the main run loop.
 */
#include "hv/sim/accessibility.h"

#include <algorithm>

#include "hv/desktop_services.h"
#include "hv/run_loop.h"

namespace hv::sim {

SimAccessibility& SimAccessibility::shared() {
  static SimAccessibility* instance = new SimAccessibility();  // lives until exit
  return *instance;
}

// Clearing observations_ means handles still held by callers stop receiving notifications.
void SimAccessibility::reset() {
  std::lock_guard lock(mutex_);
  trusted_ = true;
  prompts_ = 0;
  notResponding_.clear();
  mainWindows_.clear();
  children_.clear();
  keyEvents_.clear();
  observations_.clear();
}

void SimAccessibility::setTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

int SimAccessibility::promptCount() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

// Marking the same state twice is harmless, because erase and insert on the set ignore repeats.
void SimAccessibility::setResponding(int pid, bool responding) {
  std::lock_guard lock(mutex_);
  if (responding)
    notResponding_.erase(pid);
  else
    notResponding_.insert(pid);
}

void SimAccessibility::setMainWindow(int pid, std::optional<Rect> frame) {
  std::lock_guard lock(mutex_);
  if (frame)
    mainWindows_[pid] = *frame;
  else
    mainWindows_.erase(pid);
}

std::optional<Rect> SimAccessibility::mainWindowFrame(int pid) const {
  std::lock_guard lock(mutex_);
  auto it = mainWindows_.find(pid);
  if (it == mainWindows_.end()) return std::nullopt;
  return it->second;
}

// A stored nullopt makes children() report none, the same as having no entry.
void SimAccessibility::setChildren(int pid, std::optional<std::vector<AXChild>> children) {
  std::lock_guard lock(mutex_);
  children_[pid] = std::move(children);
}

std::vector<SimAccessibility::KeyEvent> SimAccessibility::postedKeyEvents() const {
  std::lock_guard lock(mutex_);
  return keyEvents_;
}

void SimAccessibility::clearPostedKeyEvents() {
  std::lock_guard lock(mutex_);
  keyEvents_.clear();
}

void SimAccessibility::notifyMainWindow(int pid, const std::string& notification) {
  std::vector<std::shared_ptr<Observation>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : observations_)
      if (auto o = weak.lock();
          o && o->pid == pid &&
          std::find(o->notifications.begin(), o->notifications.end(), notification) != o->notifications.end())
        targets.push_back(o);
  }
  for (const auto& o : targets)
    RunLoop::main().post([weak = std::weak_ptr<Observation>(o), notification] {
      if (auto live = weak.lock()) live->observer(notification);
    });
}

// Expired entries stay in observations_ until reset, but are not counted here.
size_t SimAccessibility::observerCount(int pid) const {
  std::lock_guard lock(mutex_);
  return std::count_if(observations_.begin(), observations_.end(), [pid](const std::weak_ptr<Observation>& w) {
    auto o = w.lock();
    return o && o->pid == pid;
  });
}

bool SimAccessibility::isProcessTrusted(bool prompt) {
  std::lock_guard lock(mutex_);
  // Every prompting call is counted, whatever the trust answer.
  if (prompt) ++prompts_;
  return trusted_;
}

std::optional<std::string> SimAccessibility::applicationRole(int pid) const {
  std::lock_guard lock(mutex_);
  // A pid of 0 or below never resolves to an application.
  if (pid <= 0 || notResponding_.count(pid)) return std::nullopt;
  return "AXApplication";
}

bool SimAccessibility::hasMainWindow(int pid) const {
  std::lock_guard lock(mutex_);
  return !notResponding_.count(pid) && mainWindows_.count(pid);
}

bool SimAccessibility::setMainWindowSize(int pid, Size size) {
  std::lock_guard lock(mutex_);
  auto it = mainWindows_.find(pid);
  if (it == mainWindows_.end() || notResponding_.count(pid)) return false;
  // Only the size changes, and the origin is kept.
  it->second.width = size.width;
  it->second.height = size.height;
  return true;
}

bool SimAccessibility::setMainWindowPosition(int pid, Point position) {
  std::lock_guard lock(mutex_);
  auto it = mainWindows_.find(pid);
  if (it == mainWindows_.end() || notResponding_.count(pid)) return false;
  it->second.x = position.x;
  it->second.y = position.y;
  return true;
}

std::optional<std::vector<AXChild>> SimAccessibility::children(int pid) const {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || notResponding_.count(pid)) return std::nullopt;
  return it->second;
}

// Ignores the not-responding mark and sets only the chosen child's flag, leaving the other
// children's flags as they are.
bool SimAccessibility::setChildMain(int pid, size_t index) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || !it->second || index >= it->second->size()) return false;
  (*it->second)[index].main = true;
  return true;
}

std::shared_ptr<void> SimAccessibility::observeMainWindow(int pid, const std::vector<std::string>& notifications,
                                                          Observer observer) {
  std::lock_guard lock(mutex_);
  // A main window must exist now; the returned pointer is the only strong owner, so dropping it
  // ends the observation.
  if (!mainWindows_.count(pid)) return nullptr;
  auto observation = std::make_shared<Observation>(Observation{pid, notifications, std::move(observer)});
  observations_.push_back(observation);
  return observation;
}

void SimAccessibility::postKeyEvent(int pid, uint16_t keyCode, bool keyDown, uint64_t flags) {
  // The frontmost application is looked up before mutex_ is taken, so the lock is not held across
  // the call into Workspace.
  std::optional<RunningApplication> front =
      pid == 0 && keyCode == kKeyCodeEscape && keyDown ? Workspace::shared().frontmostApplication() : std::nullopt;
  std::lock_guard lock(mutex_);
  // Every event is logged, whether or not it closes anything.
  keyEvents_.push_back(KeyEvent{pid, keyCode, keyDown, flags});
  if (!front) return;
  auto it = children_.find(front->pid);
  if (it == children_.end() || !it->second) return;
  auto& list = *it->second;
  // Searching from the end removes the last match: children [AXWindow, AXButton, AXSheet] lose the
  // AXSheet; std::next(child).base() is the forward iterator to that same element.
  for (auto child = list.rbegin(); child != list.rend(); ++child)
    if (child->role == "AXWindow" || child->role == "AXSheet" || child->role == "AXDialog") {
      list.erase(std::next(child).base());
      return;
    }
}

void installSimulatedAccessibility() { Accessibility::install(SimAccessibility::shared()); }

}  // namespace hv::sim
