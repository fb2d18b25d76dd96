#include "hv/application.h"

#include <fmt/format.h>

#include <utility>

#include "hv/clock.h"
#include "hv/desktop_backend.h"
#include "hv/desktop_services.h"
#include "hv/main_thread.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"

namespace hv {
namespace {

Application* g_shared = nullptr;

std::string codeText(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

}  // namespace

// ---- Apple events

AppleEvent AppleEvent::getURL(std::string url) {
  AppleEvent e;
  e.eventClass = kInternetEventClass;
  e.eventID = kAEGetURL;
  e.parameters[keyDirectObject] = std::move(url);
  return e;
}

std::optional<std::string> AppleEvent::stringParameter(uint32_t keyword) const {
  auto it = parameters.find(keyword);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

std::string AppleEvent::description() const {
  std::string params;
  for (const auto& [keyword, value] : parameters) {
    if (!params.empty()) params += ", ";
    params += fmt::format("'{}':\"{}\"", codeText(keyword), value);
  }
  return fmt::format("<AppleEvent: '{}'\\'{}'{{ {} }}>", codeText(eventClass), codeText(eventID), params);
}

AppleEventManager& AppleEventManager::shared() {
  static AppleEventManager manager;
  return manager;
}

void AppleEventManager::setEventHandler(uint32_t eventClass, uint32_t eventID, Handler handler) {
  handlers_[{eventClass, eventID}] = std::move(handler);
}

void AppleEventManager::removeEventHandler(uint32_t eventClass, uint32_t eventID) {
  handlers_.erase({eventClass, eventID});
}

bool AppleEventManager::dispatch(const AppleEvent& event) {
  auto it = handlers_.find({event.eventClass, event.eventID});
  if (it == handlers_.end() || !it->second) return false;
  Handler handler = it->second;  // the handler may replace itself
  AppleEvent reply;
  handler(event, reply);
  return true;
}

// ---- application

Application::Application() { g_shared = this; }

Application::~Application() {
  if (g_shared == this) g_shared = nullptr;
}

Application* Application::shared() { return g_shared; }

void Application::finishLaunching() {
  if (launched_) return;
  launched_ = true;
  if (delegate_) delegate_->applicationWillFinishLaunching();
  if (auto url = DesktopBackend::current().takeLaunchURL())
    AppleEventManager::shared().dispatch(AppleEvent::getURL(*url));
  if (delegate_) delegate_->applicationDidFinishLaunching();
  NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification, this);
  DesktopBackend::current().applicationDidFinishLaunching(*this);
}

int Application::run() {
  running_ = true;
  try {
    finishLaunching();
    if (!terminated_) RunLoop::main().run();
  } catch (const ApplicationTerminated& t) {
    running_ = false;
    return t.status;
  }
  running_ = false;
  return 0;
}

void Application::postEvent(Event event) {
  if (event.timestamp == 0) event.timestamp = Clock::shared().monotonic();
  RunLoop::main().post([event = std::move(event)] {
    if (Application* app = Application::shared()) app->sendEvent(event);
  });
}

void Application::sendEvent(const Event& event) {
  std::optional<Event> passed = applyLocalMonitors(event);
  if (!passed) return;
  if (std::exchange(delivery_.underway, false)) {
    // A desktop's window: its responder chain is the real one (and nothing is kept). A
    // dialog of the desktop's own handles the key itself.
    delivery_.reachedWindow = true;
    if (delivery_.window) delivery_.windowTookEvent = delivery_.window->sendEvent(*passed);
    return;
  }
  passedEvents_.push_back(*passed);
  if (responderHandler_) responderHandler_(*passed);
}

bool Application::deliverKeyDown(const Event& event, Window& window) { return deliver(event, &window); }

bool Application::deliverDialogKeyDown(const Event& event) { return deliver(event, nullptr); }

bool Application::deliver(const Event& event, Window* window) {
  // A key handler may spin the loop (a message waiting for its answer) and see another key.
  struct Restore {
    Application& app;
    KeyDelivery outer;
    ~Restore() { app.delivery_ = outer; }
  } restore{*this, std::exchange(delivery_, KeyDelivery{true, window, false, false})};
  sendEvent(event);
  // Not reaching the window means the program's keys or a monitor swallowed it.
  return !delivery_.reachedWindow || delivery_.windowTookEvent;
}

void Application::addLocalMonitorForKeyDown(KeyDownMonitor monitor) {
  HV_ASSERT_MAIN_THREAD("the application's event monitors");
  keyDownMonitors_.push_back(std::move(monitor));
}

std::optional<Event> Application::applyLocalMonitors(const Event& event) {
  if (event.type != EventType::KeyDown) return event;
  std::optional<Event> passed = event;
  // A copy: a monitor may add another one.
  std::vector<KeyDownMonitor> monitors = keyDownMonitors_;
  for (const KeyDownMonitor& monitor : monitors) {
    if (!passed) break;
    passed = monitor(*passed);
  }
  return passed;
}

bool Application::sendAction(const std::string& action, const void* target, const void* sender) {
  sentActions_.push_back(action);
  return actionHandler_ ? actionHandler_(action) : false;
}

// This program's place among the desktop's applications is the workspace's.
void Application::activateIgnoringOtherApps(bool) {
  Workspace& workspace = Workspace::shared();
  workspace.setOwnApplicationHidden(false);
  workspace.activateApplication(workspace.selfApplication().pid);
}

bool Application::isActive() const {
  Workspace& workspace = Workspace::shared();
  auto front = workspace.frontmostApplication();
  return front && front->pid == workspace.selfApplication().pid;
}

void Application::hide() { Workspace::shared().setOwnApplicationHidden(true); }

void Application::unhide() { Workspace::shared().setOwnApplicationHidden(false); }

bool Application::isHidden() const { return Workspace::shared().selfApplication().hidden; }

void Application::activationChanged(bool active) {
  if (delegate_) {
    if (active)
      delegate_->applicationDidBecomeActive();
    else
      delegate_->applicationDidResignActive();
  }
  NotificationCenter::defaultCenter().post(
      active ? kApplicationDidBecomeActiveNotification : kApplicationDidResignActiveNotification, this);
}

void Application::terminate(const void*) {
  if (!RunLoop::main().isCurrent()) {
    RunLoop::main().post([] {
      if (Application* app = Application::shared()) app->terminate();
    });
    return;
  }
  if (terminated_) throw ApplicationTerminated{};
  // A request while the shut-down handler runs or while a reply is awaited joins that one.
  if (terminating_ || awaitingReply_) return;
  ++terminateRequests_;

  pendingReply_.reset();
  auto reply = delegate_ ? delegate_->applicationShouldTerminate() : ApplicationDelegate::TerminateReply::Now;
  if (reply == ApplicationDelegate::TerminateReply::Cancel) return;
  if (reply == ApplicationDelegate::TerminateReply::Later) {
    // The delegate may already have replied (a modal alert answered inside the request).
    if (!pendingReply_) {
      awaitingReply_ = true;
      RunLoop::main().runUntil([this] { return pendingReply_.has_value(); }, kTerminateReplyTimeout);
      awaitingReply_ = false;
    }
    // No reply within the bound: terminate anyway rather than hang.
    bool go = pendingReply_.value_or(true);
    pendingReply_.reset();
    if (!go) return;
  }

  terminating_ = true;
  if (delegate_) {
    try {
      delegate_->applicationWillTerminate();
    } catch (const ApplicationTerminated&) {
    } catch (...) {
    }
  }
  NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification, this);
  terminating_ = false;
  terminated_ = true;
  // Unwinds out of every loop level up to run() (or the test harness); stopping the loop
  // instead would leave code after terminate() running.
  throw ApplicationTerminated{0};
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) { pendingReply_ = shouldTerminate; }

uint64_t currentModifierFlags() { return DesktopBackend::current().modifierFlags(); }

}  // namespace hv
