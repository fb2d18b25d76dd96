/*
 * Keeps the simulated desktop's state in one Impl behind a mutex: OS facts, screens, running
 * applications and the frontmost one, queued alert answers and shown alerts, modifier flags, a
 * launch URL, reachability and window records. SimDesktop reads and changes it through locked
 * getters and setters. loadFromJSON applies a whole JSON description at once or not at all.
 * Changes to applications and to the front post workspace notifications and activation changes to
 * the main run loop. SimulatedDesktopServices forwards the program's system-service interfaces to
 * the shared SimDesktop, and installSimulatedDesktopServices installs them with the other
 * simulated subsystems.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/run_loop.h"
#include "hv/session_programs.h"
#include "hv/sim/accessibility.h"
#include "hv/sim/audio.h"
#include "hv/sim/desktop.h"
#include "hv/sim/devices.h"
#include "hv/sim/file_panels.h"
#include "hv/sim/preference_tools.h"
#include "simulated_workspace.h"

namespace hv {

using json = nlohmann::json;

// Every field is guarded by mutex. The helpers below assume the caller already holds it.
struct SimDesktop::Impl {
  mutable std::mutex mutex;
  OSVersion osVersion;
  std::string machineModel;
  std::string browserVersion;
  std::string webEngineVersion;
  std::vector<SimScreen> screens;
  SimApplication self;
  std::vector<SimApplication> apps;  // the others, in launch order
  int frontmost = 0;                 // pid, 0 = none
  // answers is consumed first-in first-out by answerAlert, and shown receives every alert it
  // answers.
  std::deque<AlertAnswer> answers;
  std::vector<ShownAlert> shown;
  size_t beeps = 0;
  uint64_t modifiers = 0;
  std::optional<std::string> launchURL;
  bool reachable = true;
  std::vector<SimWindow> windows;
  // resetLocked does not touch this counter, so window numbers stay unique across resets.
  uint32_t nextWindowNumber = 1;
  bool screenWatcher = false;
  bool captured = false;
  size_t releases = 0;

  // Restores the defaults. Self takes the real process pid and starts out frontmost.
  void resetLocked() {
    windows.clear();
    screenWatcher = false;
    captured = false;
    releases = 0;
    osVersion = OSVersion{14, 0, 0};
    machineModel = "MacBookPro18,3";
    browserVersion = "17.1";
    webEngineVersion = "605.1.15";
    // The default is a single non-mirrored screen with display ID 1, whose visible frame is 944
    // high out of 982.
    screens = {SimScreen{Rect{0, 0, 1512, 982}, Rect{0, 0, 1512, 944}, false, 1}};
    self = SimApplication{"Halvane", "com.orn.halvane", static_cast<int>(::getpid()), false, false};
    apps.clear();
    frontmost = self.pid;
    answers.clear();
    shown.clear();
    beeps = 0;
    modifiers = 0;
    launchURL.reset();
    reachable = true;
  }

  // True for self's pid or any other application's pid; 0 is never known unless a record holds it.
  bool knownPid(int pid) const {
    return pid == self.pid ||
           std::any_of(apps.begin(), apps.end(), [&](const SimApplication& a) { return a.pid == pid; });
  }

  // The returned pointer refers into self or the apps vector, so it is invalidated when apps grows
  // or shrinks.
  SimApplication* findLocked(int pid) {
    if (pid == self.pid) return &self;
    for (auto& a : apps)
      if (a.pid == pid) return &a;
    return nullptr;
  }

  // Each screen without an ID gets the next number above every ID seen so far: IDs [0, 5, 0]
  // become [1, 5, 6]. An empty visible frame is filled with the whole frame.
  void numberScreens() {
    uint32_t next = 1;
    for (auto& s : screens) {
      if (s.displayID == 0) s.displayID = next;
      next = std::max(next, s.displayID) + 1;
      if (s.visibleFrame.isEmpty()) s.visibleFrame = s.frame;
    }
  }
};

namespace {

// The simulation's workspace, where its application notifications go.
Workspace& simulatedWorkspace();

// Applications starting, ending and coming to the front, heard on the main run loop.
void postWorkspaceNotification(const char* name, const SimApplication& app) {
  // The application is captured by value, so the notification carries its state at posting time
  // even if the list changes before the main loop runs it.
  RunLoop::main().post([name, app] {
    simulatedWorkspace().notificationCenter().post(
        name, nullptr, Value(Dictionary{{kWorkspaceApplicationKey, applicationDescription(app)}}));
  });
}

// Tells the application object, on the main run loop, that it gained or lost the front.
void notifyActivation(bool active) {
  // The application object is looked up when the task runs; if none exists then, nothing happens.
  RunLoop::main().post([active] {
    if (Application* app = Application::shared()) app->activationChanged(active);
  });
}

std::optional<uint64_t> modifierByName(std::string name) {
  // Names are lowercased first, so "Shift" and "SHIFT" both match; alt and fn are accepted as
  // aliases.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "capslock") return ModifierFlag::CapsLock;
  if (name == "shift") return ModifierFlag::Shift;
  if (name == "control") return ModifierFlag::Control;
  if (name == "option" || name == "alt") return ModifierFlag::Option;
  if (name == "command") return ModifierFlag::Command;
  if (name == "numericpad") return ModifierFlag::NumericPad;
  if (name == "help") return ModifierFlag::Help;
  if (name == "function" || name == "fn") return ModifierFlag::Function;
  return std::nullopt;
}

Error configError(std::string text) { return Error{"SimDesktop", 1, std::move(text)}; }

Rect rectFrom(const json& j) {
  // This throw, like any JSON type error, is caught by loadFromJSON and turned into a
  // configuration error.
  if (!j.is_array() || j.size() != 4) throw std::runtime_error("a frame is [x, y, width, height]");
  return Rect{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
}

// A string names a button title and an unsigned number gives a button index. An object may hold
// "button" as either, plus "text" for the alert's text field, for example {"button": 1, "text":
// "x"}.
AlertAnswer answerFrom(const json& j) {
  AlertAnswer a;
  if (j.is_string()) {
    a.button = j.get<std::string>();
  } else if (j.is_number_unsigned()) {
    a.index = j.get<size_t>();
  } else if (j.is_object()) {
    if (j.contains("button")) {
      if (j["button"].is_string())
        a.button = j["button"].get<std::string>();
      else
        a.index = j["button"].get<size_t>();
    }
    if (j.contains("text")) a.text = j["text"].get<std::string>();
  } else {
    throw std::runtime_error("an alert answer is a button title, an index or an object");
  }
  return a;
}

}  // namespace

SimDesktop& SimDesktop::shared() {
  // Never deleted, so objects destroyed at exit can still reach it.
  static SimDesktop* desktop = new SimDesktop();  // used by objects destroyed at exit
  return *desktop;
}

// The constructor starts from the same defaults as reset.
SimDesktop::SimDesktop() : impl_(std::make_unique<Impl>()) { impl_->resetLocked(); }
SimDesktop::~SimDesktop() = default;

void SimDesktop::reset() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->resetLocked();
  }
  // Devices are reset as well, after the desktop lock is released.
  sim::SimDevices::shared().reset();
}

Status SimDesktop::loadFromJSON(std::string_view text) {
  // Parsing does not throw; a syntax error yields a discarded value that is rejected here.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return configError("the desktop description is not a JSON object");
  // Build the new state aside so a bad description changes nothing.
  Impl next;
  bool selfWasFront = false;
  {
    // Fields absent from the JSON keep their current values. Window records, beep and release
    // counts, and capture and watcher state are neither copied nor replaced.
    std::lock_guard lock(impl_->mutex);
    selfWasFront = impl_->frontmost == impl_->self.pid;
    next.osVersion = impl_->osVersion;
    next.machineModel = impl_->machineModel;
    next.browserVersion = impl_->browserVersion;
    next.webEngineVersion = impl_->webEngineVersion;
    next.screens = impl_->screens;
    next.self = impl_->self;
    next.apps = impl_->apps;
    next.frontmost = impl_->frontmost;
    next.answers = impl_->answers;
    next.shown = impl_->shown;
    next.modifiers = impl_->modifiers;
    next.launchURL = impl_->launchURL;
    next.reachable = impl_->reachable;
  }
  // A missing required key or a wrong JSON type throws, and the catch below returns an error with
  // nothing changed.
  try {
    if (j.contains("osVersion")) {
      auto v = OSVersion::parse(j["osVersion"].get<std::string>());
      if (!v) return configError("osVersion is not a version like \"14.2.1\"");
      next.osVersion = *v;
    }
    if (j.contains("machineModel")) next.machineModel = j["machineModel"].get<std::string>();
    // An empty string for either version is rejected rather than stored.
    for (auto [key, field] :
         {std::pair{"browserVersion", &next.browserVersion}, std::pair{"webEngineVersion", &next.webEngineVersion}}) {
      if (!j.contains(key)) continue;
      *field = j[key].get<std::string>();
      if (field->empty()) return configError(fmt::format("{} is empty", key));
    }
    if (j.contains("screens")) {
      // A "screens" key replaces the whole list instead of merging into it.
      next.screens.clear();
      for (const auto& s : j["screens"]) {
        SimScreen screen;
        screen.frame = rectFrom(s.at("frame"));
        if (s.contains("visibleFrame")) screen.visibleFrame = rectFrom(s["visibleFrame"]);
        screen.mirrored = s.value("mirrored", false);
        screen.displayID = s.value("displayID", 0u);
        next.screens.push_back(screen);
      }
      next.numberScreens();
    }
    if (j.contains("self")) {
      const auto& s = j["self"];
      next.self.name = s.value("name", next.self.name);
      next.self.bundleIdentifier = s.value("bundleId", next.self.bundleIdentifier);
    }
    // Each pid must be positive, differ from self's and be unique; checking knownPid before the
    // push catches duplicates within the list. If several entries are marked active, the last one
    // wins, and a front pid that is no longer known falls back to self.
    if (j.contains("applications")) {
      next.apps.clear();
      for (const auto& a : j["applications"]) {
        SimApplication app;
        app.name = a.value("name", std::string());
        app.bundleIdentifier = a.value("bundleId", std::string());
        app.pid = a.at("pid").get<int>();
        app.hidden = a.value("hidden", false);
        if (app.pid <= 0 || app.pid == next.self.pid || next.knownPid(app.pid))
          return configError(fmt::format("application pid {} is not a new positive pid", app.pid));
        next.apps.push_back(app);
        if (a.value("active", false)) next.frontmost = app.pid;
      }
      if (!next.knownPid(next.frontmost)) next.frontmost = next.self.pid;
    }
    // Given by pid, or by name or bundle identifier; when several applications match, the last in
    // the list wins. This key is applied after "applications", so it overrides their active flags.
    if (j.contains("frontmostApplication")) {
      const auto& f = j["frontmostApplication"];
      int pid = 0;
      if (f.is_number_integer()) {
        pid = f.get<int>();
      } else {
        const std::string key = f.get<std::string>();
        if (key == next.self.bundleIdentifier || key == next.self.name) pid = next.self.pid;
        for (const auto& a : next.apps)
          if (a.bundleIdentifier == key || a.name == key) pid = a.pid;
      }
      if (!next.knownPid(pid)) return configError("frontmostApplication names no running application");
      next.frontmost = pid;
    }
    if (j.contains("alertAnswers")) {
      next.answers.clear();
      for (const auto& a : j["alertAnswers"]) next.answers.push_back(answerFrom(a));
    }
    // Either a raw bitmask, or an array of names OR-ed together, so ["shift", "command"] gives
    // Shift | Command.
    if (j.contains("modifierFlags")) {
      const auto& m = j["modifierFlags"];
      if (m.is_number_unsigned()) {
        next.modifiers = m.get<uint64_t>();
      } else {
        next.modifiers = 0;
        for (const auto& name : m) {
          auto flag = modifierByName(name.get<std::string>());
          if (!flag) return configError(fmt::format("unknown modifier {}", name.dump()));
          next.modifiers |= *flag;
        }
      }
    }
    if (j.contains("networkReachable")) next.reachable = j["networkReachable"].get<bool>();
    if (j.contains("launchURL")) next.launchURL = j["launchURL"].get<std::string>();
  } catch (const std::exception& e) {
    return configError(fmt::format("bad desktop description: {}", e.what()));
  }
  // Devices parse the same text. If that fails, the function returns before any desktop state is
  // replaced.
  if (Status devices = sim::SimDevices::shared().loadFromJSON(text); !devices) return devices;
  bool selfIsFront = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->osVersion = next.osVersion;
    impl_->machineModel = std::move(next.machineModel);
    impl_->browserVersion = std::move(next.browserVersion);
    impl_->webEngineVersion = std::move(next.webEngineVersion);
    impl_->screens = std::move(next.screens);
    impl_->self = std::move(next.self);
    impl_->apps = std::move(next.apps);
    impl_->frontmost = next.frontmost;
    impl_->answers = std::move(next.answers);
    impl_->modifiers = next.modifiers;
    impl_->launchURL = std::move(next.launchURL);
    impl_->reachable = next.reachable;
    selfIsFront = impl_->frontmost == impl_->self.pid;
  }
  // Activation is reported only when self gains or loses the front, and only after the lock is
  // released.
  if (selfIsFront != selfWasFront) notifyActivation(selfIsFront);
  return Status::success();
}

Status SimDesktop::loadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file is read in binary mode and parsed as one string.
  if (!in) return configError(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return loadFromJSON(text.str());
}

Status SimDesktop::loadFromEnvironment() {
  const char* path = std::getenv("HV_SIM_DESKTOP");
  // An unset or empty variable leaves the desktop unchanged and counts as success.
  if (!path || !*path) return Status::success();
  return loadFromFile(path);
}

OSVersion SimDesktop::osVersion() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->osVersion;
}

void SimDesktop::setOSVersion(OSVersion version) {
  std::lock_guard lock(impl_->mutex);
  impl_->osVersion = version;
}

std::string SimDesktop::machineModel() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->machineModel;
}

void SimDesktop::setMachineModel(std::string model) {
  std::lock_guard lock(impl_->mutex);
  impl_->machineModel = std::move(model);
}

std::string SimDesktop::browserVersion() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->browserVersion;
}

std::string SimDesktop::webEngineVersion() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->webEngineVersion;
}

void SimDesktop::setBrowserVersions(std::string browser, std::string engine) {
  std::lock_guard lock(impl_->mutex);
  impl_->browserVersion = std::move(browser);
  impl_->webEngineVersion = std::move(engine);
}

std::vector<SimScreen> SimDesktop::screens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->screens;
}

void SimDesktop::setScreens(std::vector<SimScreen> screens) {
  std::lock_guard lock(impl_->mutex);
  impl_->screens = std::move(screens);
  // Screens are renumbered on every set, so a zero ID or an empty visible frame is filled in.
  impl_->numberScreens();
}

SimApplication SimDesktop::selfApplication() const {
  std::lock_guard lock(impl_->mutex);
  SimApplication self = impl_->self;
  // The active flag is derived from frontmost rather than stored.
  self.active = impl_->frontmost == self.pid;
  return self;
}

void SimDesktop::setSelfApplication(std::string name, std::string bundleIdentifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->self.name = std::move(name);
  impl_->self.bundleIdentifier = std::move(bundleIdentifier);
}

std::vector<SimApplication> SimDesktop::runningApplications() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<SimApplication> out;
  out.push_back(impl_->self);
  out.insert(out.end(), impl_->apps.begin(), impl_->apps.end());
  // Self comes first, then the others in launch order, each with active recomputed.
  for (auto& a : out) a.active = a.pid == impl_->frontmost;
  return out;
}

void SimDesktop::addRunningApplication(SimApplication app) {
  std::lock_guard lock(impl_->mutex);
  // A caller's active flag is ignored; only setFrontmostApplication changes the front.
  app.active = false;
  // A non-positive pid is dropped. A pid already known replaces that application's record without
  // a notification, and self's record is never replaced.
  if (app.pid <= 0 || impl_->knownPid(app.pid)) {
    // A pid can belong to one application only: the newer entry replaces the older.
    if (SimApplication* old = impl_->findLocked(app.pid); old && old != &impl_->self) *old = app;
    return;
  }
  impl_->apps.push_back(app);
  postWorkspaceNotification(kWorkspaceDidLaunchApplicationNotification, app);
}

bool SimDesktop::removeRunningApplication(int pid) {
  std::lock_guard lock(impl_->mutex);
  auto it = std::find_if(impl_->apps.begin(), impl_->apps.end(), [&](const SimApplication& a) { return a.pid == pid; });
  if (it == impl_->apps.end()) return false;
  // The termination notification copies the record before it is erased. The application's windows
  // go with it, and if it was frontmost, no application is left in front.
  postWorkspaceNotification(kWorkspaceDidTerminateApplicationNotification, *it);
  impl_->apps.erase(it);
  std::erase_if(impl_->windows, [&](const SimWindow& w) { return w.ownerPid == pid; });
  if (impl_->frontmost == pid) impl_->frontmost = 0;
  return true;
}

uint32_t SimDesktop::addWindow(SimWindow window) {
  std::lock_guard lock(impl_->mutex);
  // Numbers come from the shared counter, so any number the caller set is overwritten.
  window.number = impl_->nextWindowNumber++;
  impl_->windows.push_back(window);
  return window.number;
}

std::vector<SimWindow> SimDesktop::windows() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->windows;
}

bool SimDesktop::setApplicationStopped(int pid, bool stopped) {
  std::lock_guard lock(impl_->mutex);
  SimApplication* app = impl_->findLocked(pid);
  if (!app) return false;
  app->stopped = stopped;
  return true;
}

bool SimDesktop::screenWatcherPresent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->screenWatcher;
}

void SimDesktop::setScreenWatcherPresent(bool present) {
  std::lock_guard lock(impl_->mutex);
  impl_->screenWatcher = present;
}

bool SimDesktop::displaysCaptured() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->captured;
}

void SimDesktop::setDisplaysCaptured(bool captured) {
  std::lock_guard lock(impl_->mutex);
  impl_->captured = captured;
}

void SimDesktop::releaseDisplays() {
  std::lock_guard lock(impl_->mutex);
  impl_->captured = false;
  ++impl_->releases;
}

size_t SimDesktop::displayReleases() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->releases;
}

bool SimDesktop::setApplicationHidden(int pid, bool hidden) {
  std::lock_guard lock(impl_->mutex);
  SimApplication* app = impl_->findLocked(pid);
  if (!app) return false;
  app->hidden = hidden;
  return true;
}

std::optional<SimApplication> SimDesktop::frontmostApplication() const {
  std::lock_guard lock(impl_->mutex);
  const int pid = impl_->frontmost;
  if (pid == impl_->self.pid) {
    SimApplication self = impl_->self;
    self.active = true;
    return self;
  }
  for (const auto& a : impl_->apps)
    if (a.pid == pid) {
      SimApplication front = a;
      front.active = true;
      return front;
    }
  return std::nullopt;
}

// An unknown pid returns false with nothing changed. An activation notification is posted only
// when the front actually changes.
bool SimDesktop::setFrontmostApplication(int pid) {
  bool wasSelf = false;
  bool isSelf = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->knownPid(pid)) return false;
    wasSelf = impl_->frontmost == impl_->self.pid;
    const bool changed = impl_->frontmost != pid;
    impl_->frontmost = pid;
    isSelf = pid == impl_->self.pid;
    if (changed)
      if (SimApplication* app = impl_->findLocked(pid)) {
        SimApplication front = *app;
        front.active = true;
        postWorkspaceNotification(kWorkspaceDidActivateApplicationNotification, front);
      }
  }
  // Self's activation change is posted outside the lock, and only when self's frontmost status
  // flips.
  if (wasSelf != isSelf) notifyActivation(isSelf);
  return true;
}

void SimDesktop::enqueueAlertAnswer(AlertAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers.push_back(std::move(answer));
}

size_t SimDesktop::pendingAlertAnswerCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->answers.size();
}

std::vector<ShownAlert> SimDesktop::shownAlerts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

void SimDesktop::clearShownAlerts() {
  std::lock_guard lock(impl_->mutex);
  impl_->shown.clear();
}

void SimDesktop::beep() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->beeps;
}

size_t SimDesktop::beepCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->beeps;
}

// Pops one queued answer. A valid index wins; otherwise a matching title is used; anything else
// falls back to button 0, and the answer is still consumed. With buttons ["OK", "Cancel"], the
// answer "Cancel" gives 1 and index 5 gives 0. An answer's text replaces the alert's text, which
// is copied back to the caller.
size_t SimDesktop::answerAlert(ShownAlert alert, std::string* text) {
  std::lock_guard lock(impl_->mutex);
  size_t index = 0;
  if (!impl_->answers.empty()) {
    AlertAnswer answer = std::move(impl_->answers.front());
    impl_->answers.pop_front();
    if (answer.index && *answer.index < alert.buttons.size()) {
      index = *answer.index;
    } else if (answer.button) {
      auto it = std::find(alert.buttons.begin(), alert.buttons.end(), *answer.button);
      if (it != alert.buttons.end()) index = static_cast<size_t>(it - alert.buttons.begin());
    }
    if (answer.text) alert.text = *answer.text;
  }
  alert.answeredIndex = index;
  if (text) *text = alert.text;
  impl_->shown.push_back(std::move(alert));
  return index;
}

uint64_t SimDesktop::modifierFlags() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->modifiers;
}

void SimDesktop::setModifierFlags(uint64_t flags) {
  std::lock_guard lock(impl_->mutex);
  impl_->modifiers = flags;
}

void SimDesktop::injectKeyDown(uint16_t keyCode, std::string chars, uint64_t modifierFlags) {
  Application::postEvent(Event::keyDown(keyCode, std::move(chars), modifierFlags));
}

void SimDesktop::injectEvent(Event event) { Application::postEvent(std::move(event)); }

std::optional<std::string> SimDesktop::launchURL() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->launchURL;
}

void SimDesktop::setLaunchURL(std::optional<std::string> url) {
  std::lock_guard lock(impl_->mutex);
  impl_->launchURL = std::move(url);
}

std::optional<std::string> SimDesktop::takeLaunchURL() {
  std::lock_guard lock(impl_->mutex);
  // The URL can be taken only once; later calls return nullopt until it is set again.
  auto url = std::move(impl_->launchURL);
  impl_->launchURL.reset();
  return url;
}

void SimDesktop::openURL(std::string url) {
  // The get-URL event is dispatched later, on the main run loop, not during this call.
  RunLoop::main().post([url = std::move(url)] { AppleEventManager::shared().dispatch(AppleEvent::getURL(url)); });
}

bool SimDesktop::networkReachable() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reachable;
}

void SimDesktop::setNetworkReachable(bool reachable) {
  std::lock_guard lock(impl_->mutex);
  impl_->reachable = reachable;
}

namespace {

// The simulation as the program's desktop services.
class SimulatedDesktopServices final : public SystemFacts,
                                       public BrowserFacts,
                                       public Screens,
                                       public Workspace,
                                       public Reachability {
 public:
  OSVersion osVersion() const override { return SimDesktop::shared().osVersion(); }
  std::string machineModel() const override { return SimDesktop::shared().machineModel(); }
  std::string browserVersion() const override { return SimDesktop::shared().browserVersion(); }
  std::string webEngineVersion() const override { return SimDesktop::shared().webEngineVersion(); }
  std::vector<Screen> screens() const override { return SimDesktop::shared().screens(); }
  RunningApplication selfApplication() const override { return SimDesktop::shared().selfApplication(); }
  std::vector<RunningApplication> runningApplications() const override {
    return SimDesktop::shared().runningApplications();
  }
  std::optional<RunningApplication> frontmostApplication() const override {
    return SimDesktop::shared().frontmostApplication();
  }
  bool terminateApplication(int pid) override { return simulated::terminateApplication(pid); }
  bool hideApplication(int pid) override { return simulated::hideApplication(pid); }
  bool activateApplication(int pid) override { return simulated::activateApplication(pid); }
  void setOwnApplicationHidden(bool hidden) override {
    SimDesktop& desktop = SimDesktop::shared();
    // Hides self by looking up its pid; setApplicationHidden finds self through findLocked.
    desktop.setApplicationHidden(desktop.selfApplication().pid, hidden);
  }
  Status signal(int pid, int signalNumber) override { return simulated::signal(pid, signalNumber); }
  bool networkReachable() const override { return SimDesktop::shared().networkReachable(); }

  // A bundle's program runs as a real child; it joins the running applications under its
  // bundle name and leaves them when it ends.
  Result<int> launchApplication(const Url& url, const std::vector<std::string>& arguments) override {
    // The bundle is really launched by the base class. Its name falls back to the file stem, so
    // "/Applications/Foo.app" gives "Foo", and a missing bundle identifier becomes empty.
    Result<int> pid = Workspace::launchApplication(url, arguments);
    if (!pid.ok()) return pid;
    const std::string path = url.path();
    Bundle bundle(path);
    const std::string stem = std::filesystem::path(path).stem().string();
    RunningApplication app{bundle.objectForInfoDictionaryKey("CFBundleName").stringValue().value_or(stem),
                           bundle.objectForInfoDictionaryKey("CFBundleIdentifier").stringValue().value_or(""), *pid};
    SimDesktop::shared().addRunningApplication(app);
    return pid;
  }
  bool isTerminated(int pid) const override {
    // A pid that is no longer running is removed from the running list as a side effect; later
    // calls find nothing to remove and post no second notification.
    if (CommandRunner::shared().isRunning(pid)) return false;
    SimDesktop::shared().removeRunningApplication(pid);
    return true;
  }
};

}  // namespace

namespace {

SimulatedDesktopServices& simulatedServices() {
  // Never deleted, so the installed interfaces stay valid until exit.
  static auto* services = new SimulatedDesktopServices();  // lives until exit
  return *services;
}

// Defined here so postWorkspaceNotification can reach the same object that is installed as the
// workspace.
Workspace& simulatedWorkspace() { return simulatedServices(); }

}  // namespace

void installSimulatedDesktopServices() {
  // The single services object is installed under each interface it implements, after the backend
  // and before the other simulated subsystems.
  SimulatedDesktopServices* services = &simulatedServices();
  simulated::installDesktopBackend();
  SystemFacts::install(*services);
  BrowserFacts::install(*services);
  Screens::install(*services);
  Workspace::install(*services);
  Reachability::install(*services);
  SymbolicHotKeys::install(sim::simulatedSymbolicHotKeys());
  sim::installSimulatedDevices();
  WindowServer::install(simulated::windowServer());
  sim::installSimulatedAudio();
  sim::installSimulatedFilePanels();
  sim::installSimulatedAccessibility();
}

}  // namespace hv
