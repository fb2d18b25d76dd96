// The application object: event dispatch, launch-link (Apple) events, activation, the
// window list and termination. The program's own application class derives from it.
//
// Termination: terminate() asks the delegate, runs its shut-down handler
// (applicationWillTerminate) and then does not return: it throws ApplicationTerminated.
// Application::run() catches it and returns, so main() ends the process normally; a test
// harness catches it directly (EXPECT_THROW(..., hv::ApplicationTerminated)) and inspects
// isTerminated(). ApplicationTerminated deliberately does not derive from std::exception,
// so handlers for ordinary errors do not swallow it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/event.h"
#include "hv/window.h"

namespace hv {

constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr uint32_t kInternetEventClass = fourCharCode("GURL");
inline constexpr uint32_t kAEGetURL = fourCharCode("GURL");
inline constexpr uint32_t keyDirectObject = fourCharCode("----");

// An Apple event: class, ID and string parameters by keyword.
struct AppleEvent {
  uint32_t eventClass = 0;
  uint32_t eventID = 0;
  std::map<uint32_t, std::string> parameters;

  static AppleEvent getURL(std::string url);
  // The string value of a parameter (the direct object is keyDirectObject).
  std::optional<std::string> stringParameter(uint32_t keyword) const;
  // e.g. "<AppleEvent GURL/GURL {'----': "halvane://x"}>"
  std::string description() const;
};

class AppleEventManager {
 public:
  using Handler = std::function<void(const AppleEvent& event, AppleEvent& reply)>;
  static AppleEventManager& shared();

  void setEventHandler(uint32_t eventClass, uint32_t eventID, Handler handler);
  void removeEventHandler(uint32_t eventClass, uint32_t eventID);
  // Runs the handler registered for the event; false when there is none.
  bool dispatch(const AppleEvent& event);

 private:
  std::map<std::pair<uint32_t, uint32_t>, Handler> handlers_;
};

// Thrown by Application::terminate() once the shut-down handler has run.
struct ApplicationTerminated {
  int status = 0;
};

class ApplicationDelegate {
 public:
  enum class TerminateReply { Now, Cancel, Later };
  virtual ~ApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
  virtual void applicationWillTerminate() {}
  virtual void applicationDidBecomeActive() {}
  virtual void applicationDidResignActive() {}
};

// Notifications posted on the default centre with the application as object.
inline constexpr const char* kApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";

class Application {
 public:
  Application();
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The live application object (the most recently created one), or nullptr.
  static Application* shared();

  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  const std::vector<std::string>& arguments() const { return arguments_; }

  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

  // ---- launching and running
  // Will-finish, then the link the desktop backend was opened with (if any), then did-finish;
  // then the backend hears of it (the simulated one may end the run there).
  void finishLaunching();
  bool isLaunched() const { return launched_; }
  // finishLaunching, then the main run loop until termination. Answers the exit status.
  int run();
  bool isRunning() const { return running_; }

  // ---- events
  // Queues an event for dispatch on the main run loop (thread-safe).
  static void postEvent(Event event);
  // Dispatches an event; the base class passes it to the key window's responder chain.
  virtual void sendEvent(const Event& event);
  // A local monitor of key-down events: it sees each key-down delivered to this program
  // before the responder chain and answers the event to pass on (nothing swallows it).
  // Monitors are never removed.
  using KeyDownMonitor = std::function<std::optional<Event>(const Event&)>;
  void addLocalMonitorForKeyDown(KeyDownMonitor monitor);
  // Runs the monitors over an event (backends call it for the key-downs they deliver).
  std::optional<Event> applyLocalMonitors(const Event& event);
  // A key-down a desktop received in one of its windows goes where the desktop's own event
  // loop sends it: this object's sendEvent first (the program's keys, then the monitors),
  // then the window's responder chain. Answers whether something took it, so that the
  // desktop does not hand it on to the focused widget too.
  bool deliverKeyDown(const Event& event, Window& window);
  // A key-down struck in one of the desktop's own dialogs (an alert, a panel, a menu): the
  // program's keys and the monitors see it as they see every key of this program. Answers
  // whether the program's keys took it; otherwise the dialog gets it.
  bool deliverDialogKeyDown(const Event& event);
  // Sends an action message to a target (nullptr: the first responder). Answers whether
  // something handled it.
  bool sendAction(const std::string& action, const void* target = nullptr, const void* sender = nullptr);

  // What reached the responder chain and which actions were sent (inspected by tests and
  // by the window layer).
  void setResponderChainHandler(std::function<void(const Event&)> handler) { responderHandler_ = std::move(handler); }
  void setActionHandler(std::function<bool(const std::string& action)> handler) { actionHandler_ = std::move(handler); }
  const std::vector<Event>& eventsPassedToResponders() const { return passedEvents_; }
  const std::vector<std::string>& sentActions() const { return sentActions_; }

  // ---- windows
  std::vector<std::shared_ptr<Window>> windows() const { return Window::windows(); }
  std::shared_ptr<Window> keyWindow() const { return Window::keyWindow(); }

  // ---- activation (the desktop's frontmost application)
  void activateIgnoringOtherApps(bool flag);
  bool isActive() const;
  void hide();
  void unhide();
  bool isHidden() const;
  // Called by the desktop when this program becomes or stops being frontmost.
  void activationChanged(bool active);

  // ---- termination
  // Asks the delegate, runs the shut-down handler and unwinds (throws ApplicationTerminated).
  // Returns only when the delegate cancels. Called off the main thread, it posts itself to
  // the main run loop and returns.
  void terminate(const void* sender = nullptr);
  // The delegate's answer to a TerminateReply::Later request.
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  bool isTerminated() const { return terminated_; }
  int terminateRequestCount() const { return terminateRequests_; }

  // How long a TerminateReply::Later request waits for its reply before terminating anyway.
  static constexpr double kTerminateReplyTimeout = 300.0;

 private:
  std::vector<std::string> arguments_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  bool launched_ = false;
  bool running_ = false;
  bool terminating_ = false;
  bool terminated_ = false;
  bool awaitingReply_ = false;
  int terminateRequests_ = 0;
  std::optional<bool> pendingReply_;
  std::function<void(const Event&)> responderHandler_;
  std::function<bool(const std::string&)> actionHandler_;
  std::vector<Event> passedEvents_;
  std::vector<std::string> sentActions_;
  std::vector<KeyDownMonitor> keyDownMonitors_;
  // A key-down a desktop delivers to one of its windows (none: a dialog of its own), and
  // what became of it.
  struct KeyDelivery {
    bool underway = false;
    Window* window = nullptr;
    bool reachedWindow = false;
    bool windowTookEvent = false;
  };
  bool deliver(const Event& event, Window* window);
  KeyDelivery delivery_;
};

// The keyboard's current modifier flags (not those of an event).
uint64_t currentModifierFlags();

// SIGTERM and SIGINT post a termination request to the main run loop from then on.
void installTerminationSignalHandlers();
// The descriptor that is readable while a termination signal waits for the main run loop to
// take it (the loop reads it), or -1 when there can be none. For a desktop whose own loops may
// hold the main run loop: it may end them, so that the loop gets to it.
int terminationSignalDescriptor();

}  // namespace hv
