// What the program learns of the desktop it runs on, one small service per family of facts:
// the system's version and the machine's model, the screens, the workspace's running
// applications, the symbolic hot keys, network reachability. The program reads them only
// through these interfaces; a desktop backend (the simulated desktop today) installs its
// implementations once, before the program starts (Halvane/main.cpp, the tests' main).
//
// Thread-safe as long as the installed implementations are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/geometry.h"
#include "hv/notification_center.h"
#include "hv/url.h"

namespace hv {

struct OSVersion {
  int major = 14;
  int minor = 0;
  int patch = 0;
  // "14.2.1"; "14.0" when the patch level is 0.
  std::string string() const;
  static std::optional<OSVersion> parse(std::string_view text);
  // Version gates compare (major, minor) only.
  bool atLeast(int atLeastMajor, int atLeastMinor) const {
    return major > atLeastMajor || (major == atLeastMajor && minor >= atLeastMinor);
  }
  bool operator==(const OSVersion&) const = default;
};

struct Screen {
  Rect frame{};
  Rect visibleFrame{};  // empty: same as frame
  bool mirrored = false;
  uint32_t displayID = 0;  // never 0 from a backend: screens without one are numbered in order
};

struct RunningApplication {
  std::string name;
  std::string bundleIdentifier;
  int pid = 0;
  bool hidden = false;
  bool active = false;   // this is the frontmost application
  bool stopped = false;  // paused by a stop signal
  bool regular = true;   // a foreground application (else an agent without a Dock icon)
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual OSVersion osVersion() const = 0;
  virtual std::string machineModel() const = 0;
  static SystemFacts& shared();
  static void install(SystemFacts& facts);
};

// The desktop's web browser and web engine, whose versions a user agent names
// ("Version/17.1 Safari/605.1.15"); never empty. The real desktop's windows show the
// simulated desktop's browser, as they report its system version.
class BrowserFacts {
 public:
  virtual ~BrowserFacts() = default;
  // The installed browser's short version ("17.1").
  virtual std::string browserVersion() const = 0;
  // The web engine's build version as a browser's user agent gives it ("605.1.15").
  virtual std::string webEngineVersion() const = 0;
  static BrowserFacts& shared();
  static void install(BrowserFacts& facts);
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Primary screen first.
  virtual std::vector<Screen> screens() const = 0;
  static Screens& shared();
  static void install(Screens& screens);
};

// Posted on a workspace's notificationCenter(), on the main run loop, when an application
// starts, ends or becomes the frontmost one. userInfo holds kWorkspaceApplicationKey:
// {"localizedName", "bundleIdentifier", "processIdentifier"} (hv/session_programs.h reads it).
inline constexpr const char* kWorkspaceDidLaunchApplicationNotification = "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr const char* kWorkspaceDidTerminateApplicationNotification =
    "NSWorkspaceDidTerminateApplicationNotification";
inline constexpr const char* kWorkspaceDidActivateApplicationNotification =
    "NSWorkspaceDidActivateApplicationNotification";
inline constexpr const char* kWorkspaceApplicationKey = "NSWorkspaceApplicationKey";

class Workspace {
 public:
  virtual ~Workspace() = default;
  // This program as the desktop sees it.
  virtual RunningApplication selfApplication() const = 0;
  // All running applications, this program included, in launch order.
  virtual std::vector<RunningApplication> runningApplications() const = 0;
  virtual std::optional<RunningApplication> frontmostApplication() const = 0;
  // Ends another application (a real process of ours behind it gets SIGTERM); false when
  // no application has that pid.
  virtual bool terminateApplication(int pid) = 0;
  // Hides another application; false when no application has that pid.
  virtual bool hideApplication(int pid) = 0;
  // Makes an application (this program too) the frontmost one.
  virtual bool activateApplication(int pid) = 0;
  // Hides or shows this program's windows (hv::Application's hide and unhide).
  virtual void setOwnApplicationHidden(bool hidden) = 0;
  // SIGSTOP, SIGCONT, SIGTERM or SIGKILL to a process or application: a real process only
  // when this program started it (hv/process_table.h); an application that only the
  // desktop runs is stopped, continued or ended there. EPERM for anything else.
  virtual Status signal(int pid, int signalNumber) = 0;
  // Starts the application bundle a file URL names, with these launch arguments; its
  // process id. The standard form starts the bundle's executable (CFBundleExecutable,
  // else the bundle's name) as a detached child through the command runner; a desktop
  // that lists applications lists it while it runs.
  virtual Result<int> launchApplication(const Url& url, const std::vector<std::string>& arguments);
  // Whether an application that launchApplication started has ended (true for unknown pids).
  virtual bool isTerminated(int pid) const;
  // The application launched / terminated / activated notifications (above).
  NotificationCenter& notificationCenter() { return notifications_; }
  static Workspace& shared();
  static void install(Workspace& workspace);

 private:
  NotificationCenter notifications_;
};

// The window server's switch for each symbolic hot key (a system shortcut, by number); all
// are on until switched off.
class SymbolicHotKeys {
 public:
  virtual ~SymbolicHotKeys() = default;
  virtual bool isEnabled(int hotKey) const = 0;
  // False when the switch could not be changed.
  virtual bool setEnabled(int hotKey, bool enabled) = 0;
  static SymbolicHotKeys& shared();
  static void install(SymbolicHotKeys& hotKeys);
};

// A window as the window server lists it.
struct WindowInfo {
  uint32_t number = 0;
  int ownerPid = 0;
  std::string ownerName;
  int layer = 0;
  double alpha = 1;
  bool onScreen = true;
  Rect bounds;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // On-screen windows, front to back: higher layers first; at one layer, this program's
  // windows in their order, then the other applications' in theirs.
  virtual std::vector<WindowInfo> onScreenWindows() const = 0;
  // The on-screen windows in front of the window with that number (none when unknown).
  std::vector<WindowInfo> onScreenWindowsAbove(uint32_t windowNumber) const;
  // Whether a screen recorder is watching the screen.
  virtual bool screenWatcherPresent() const = 0;
  // Captures every display for this program; false when that failed.
  virtual bool captureAllDisplays() = 0;
  // Gives every display this program captured back to the others.
  virtual void releaseAllDisplays() = 0;
  static WindowServer& shared();
  static void install(WindowServer& server);
};

class Reachability {
 public:
  virtual ~Reachability() = default;
  virtual bool networkReachable() const = 0;
  static Reachability& shared();
  static void install(Reachability& reachability);
};

}  // namespace hv
