// What the program may read and change of other applications through the desktop's
// accessibility interface: whether it is trusted, an application's element (its role, its
// main window's size and position, its children) and notifications of the main window;
// and the keyboard events it may post to one process or to the whole desktop.
//
// Applications are named by process identifier. The simulated desktop implements it for
// both backends (other applications are always simulated). Calls on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/geometry.h"

namespace hv {

// One child element of an application element; unreadable attributes are nullopt.
struct AXChild {
  std::optional<std::string> role;
  std::optional<std::string> title;
  bool main = false;
};

// Key codes and the Command modifier flag of posted keyboard events.
inline constexpr uint16_t kKeyCodeReturn = 36;
inline constexpr uint16_t kKeyCodeEscape = 53;
inline constexpr uint64_t kEventFlagCommand = 1ull << 20;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this program is trusted for accessibility; with `prompt` the desktop asks the
  // user when it is not.
  virtual bool isProcessTrusted(bool prompt) = 0;
  // The "AXRole" of the application's element; nullopt when it cannot be read (the
  // application does not answer, or there is none with that pid).
  virtual std::optional<std::string> applicationRole(int pid) const = 0;
  // Whether "AXMainWindow" of the application can be read.
  virtual bool hasMainWindow(int pid) const = 0;
  // "AXSize" and "AXPosition" of the main window (origin at the top left); false on failure.
  virtual bool setMainWindowSize(int pid, Size size) = 0;
  virtual bool setMainWindowPosition(int pid, Point position) = 0;
  // "AXChildren" of the application element; nullopt when it cannot be read.
  virtual std::optional<std::vector<AXChild>> children(int pid) const = 0;
  // Sets "AXMain" of a child; false when there is no such child.
  virtual bool setChildMain(int pid, size_t index) = 0;

  // Observes the main window for `notifications`; the callback runs on the main run loop
  // until the returned token is dropped. Null when no observer can be made.
  using Observer = std::function<void(const std::string& notification)>;
  virtual std::shared_ptr<void> observeMainWindow(int pid, const std::vector<std::string>& notifications,
                                                  Observer observer) = 0;

  // A key event posted to a process, or with pid 0 at the desktop's event tap.
  virtual void postKeyEvent(int pid, uint16_t keyCode, bool keyDown, uint64_t flags) = 0;

  static Accessibility& shared();
  static void install(Accessibility& accessibility);
};

}  // namespace hv
