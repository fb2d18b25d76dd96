// The simulated desktop: the one place that holds what only a macOS desktop would know
// (screens, the workspace's applications, the frontmost application, alert answers, the
// keyboard's modifier state, network reachability). Tests set it up, drive and inspect it;
// when the program runs by hand, a JSON file named by HV_SIM_DESKTOP describes it. The
// alert answers, the modifier state and the launch link are the simulated backend's: a real
// desktop's alerts are answered by a person, its keyboard is the real one.
//
//   { "osVersion": "14.2.1", "machineModel": "MacBookPro18,3",
//     "browserVersion": "17.1", "webEngineVersion": "605.1.15",
//     "screens": [ { "frame": [0, 0, 1512, 982], "mirrored": false } ],   // primary first
//     "applications": [ { "name": "Finder", "bundleId": "com.apple.finder", "pid": 301,
//                         "hidden": false } ],
//     "frontmostApplication": "com.apple.finder",      // a bundle id, a name or a pid
//     "alertAnswers": [ "OK", 1, { "button": "Quit", "text": "typed" } ],
//     "modifierFlags": ["shift", "option"],            // or a number
//     "networkReachable": true,
//     "launchURL": "halvane://host/path?x=1" }
//
// Preference domains are not held here: they are real property-list files under
// $HOME/Library/Preferences (hv/user_defaults.h).
//
// The program itself reads these facts through hv/desktop_services.h; installDesktopServices()
// makes this simulation their implementation.
//
// Thread-safe. Changes that the program would learn of as events (activation, key events,
// links) are delivered on the main run loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/alert.h"
#include "hv/desktop_services.h"
#include "hv/error.h"
#include "hv/event.h"
#include "hv/geometry.h"
#include "hv/sim/control.h"

namespace hv {

using SimScreen = Screen;
using SimApplication = RunningApplication;

// A window of another application, as the window server would list it.
struct SimWindow {
  int ownerPid = 0;
  Rect bounds;
  int layer = 0;
  double alpha = 1;
  uint32_t number = 0;  // assigned when added
};

// One scripted answer for the next alert: a button by title or by index (0 = first), and
// the text typed into the alert's text field.
struct AlertAnswer {
  std::optional<std::string> button;
  std::optional<size_t> index;
  std::optional<std::string> text;

  static AlertAnswer buttonNamed(std::string title) {
    return AlertAnswer{std::move(title), std::nullopt, std::nullopt};
  }
  static AlertAnswer buttonAt(size_t i) { return AlertAnswer{std::nullopt, i, std::nullopt}; }
};

// An alert as it was shown, with the answer it got.
struct ShownAlert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  AlertStyle style = AlertStyle::Warning;
  int windowLevel = 0;
  bool sheet = false;
  bool hasTextField = false;
  size_t answeredIndex = 0;
  std::string text;  // the text field's value after the answer
};

class SimDesktop {
 public:
  static SimDesktop& shared();

  // Back to the defaults: macOS 14.0, "MacBookPro18,3", one 1512x982 screen, no other
  // applications, this program frontmost, no alert answers, no modifiers, network up.
  void reset();
  Status loadFromJSON(std::string_view json);
  Status loadFromFile(const std::string& path);
  // Loads the file named by HV_SIM_DESKTOP when set (success when it is not set).
  Status loadFromEnvironment();

  OSVersion osVersion() const;
  void setOSVersion(OSVersion version);
  std::string machineModel() const;
  void setMachineModel(std::string model);
  // The installed browser's version and its engine's ("17.1", "605.1.15").
  std::string browserVersion() const;
  std::string webEngineVersion() const;
  void setBrowserVersions(std::string browser, std::string engine);

  // Primary screen first.
  std::vector<SimScreen> screens() const;
  void setScreens(std::vector<SimScreen> screens);

  // This program as the desktop sees it (name "Halvane", its bundle id, its own pid).
  SimApplication selfApplication() const;
  void setSelfApplication(std::string name, std::string bundleIdentifier);
  // The other running applications plus this program, in launch order, with `active`
  // set on the frontmost one.
  std::vector<SimApplication> runningApplications() const;
  void addRunningApplication(SimApplication app);
  bool removeRunningApplication(int pid);
  bool setApplicationHidden(int pid, bool hidden);
  std::optional<SimApplication> frontmostApplication() const;
  // Makes an application frontmost; when this program gains or loses the front, the
  // application object hears of it on the main run loop. False for an unknown pid.
  bool setFrontmostApplication(int pid);

  // Alerts (shown on the simulated backend)
  void enqueueAlertAnswer(AlertAnswer answer);
  size_t pendingAlertAnswerCount() const;
  std::vector<ShownAlert> shownAlerts() const;
  void clearShownAlerts();
  // The system's alert sound, counted.
  void beep();
  size_t beepCount() const;
  // Answers an alert being shown from the queue (first button when empty), records it
  // and answers the index of the button pressed.
  size_t answerAlert(ShownAlert alert, std::string* text);

  // Keyboard
  uint64_t modifierFlags() const;
  void setModifierFlags(uint64_t flags);
  // Queues a key-down event for the application (dispatched on the main run loop).
  void injectKeyDown(uint16_t keyCode, std::string chars, uint64_t modifierFlags);
  void injectEvent(Event event);

  // Links of the program's URL scheme. The launch link is delivered while launching; a
  // link opened later arrives as a 'GURL' Apple event on the main run loop.
  std::optional<std::string> launchURL() const;
  void setLaunchURL(std::optional<std::string> url);
  std::optional<std::string> takeLaunchURL();
  void openURL(std::string url);

  bool networkReachable() const;
  void setNetworkReachable(bool reachable);

  // Other applications' windows, front first. A window of a hidden application is not
  // on screen; a removed application takes its windows with it.
  uint32_t addWindow(SimWindow window);
  std::vector<SimWindow> windows() const;
  bool setApplicationStopped(int pid, bool stopped);

  // A screen recorder watching the screen, and whether the displays were captured.
  bool screenWatcherPresent() const;
  void setScreenWatcherPresent(bool present);
  bool displaysCaptured() const;
  void setDisplaysCaptured(bool captured);
  // The program released the displays (captured or not); how often it did.
  void releaseDisplays();
  size_t displayReleases() const;

  SimDesktop();
  ~SimDesktop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs the simulated desktop as the implementation of the desktop services.
void installSimulatedDesktopServices();

}  // namespace hv
