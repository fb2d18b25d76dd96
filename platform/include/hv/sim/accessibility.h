// The simulated accessibility of other applications: the trust switch, which applications
// answer, their main windows and child elements, and a record of the posted key events.
// An application answers unless told otherwise; it has a main window once one is set.
// An Escape posted at the desktop's event tap closes the last window, sheet or dialog
// child of the frontmost application, as a real dialog would close.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "hv/accessibility.h"
#include "hv/sim/control.h"

namespace hv::sim {

class SimAccessibility final : public Accessibility {
 public:
  static SimAccessibility& shared();

  struct KeyEvent {
    int pid = 0;
    uint16_t keyCode = 0;
    bool keyDown = false;
    uint64_t flags = 0;
    bool operator==(const KeyEvent&) const = default;
  };

  void reset();
  void setTrusted(bool trusted);
  // How often the trust check asked with the prompt.
  int promptCount() const;
  void setResponding(int pid, bool responding);
  void setMainWindow(int pid, std::optional<Rect> frame);
  // The main window's frame (AX coordinates), nullopt when it has none.
  std::optional<Rect> mainWindowFrame(int pid) const;
  void setChildren(int pid, std::optional<std::vector<AXChild>> children);
  std::vector<KeyEvent> postedKeyEvents() const;
  void clearPostedKeyEvents();
  // Tells the main window's observers of `pid` about a notification (on the main loop).
  void notifyMainWindow(int pid, const std::string& notification);
  size_t observerCount(int pid) const;

  bool isProcessTrusted(bool prompt) override;
  std::optional<std::string> applicationRole(int pid) const override;
  bool hasMainWindow(int pid) const override;
  bool setMainWindowSize(int pid, Size size) override;
  bool setMainWindowPosition(int pid, Point position) override;
  std::optional<std::vector<AXChild>> children(int pid) const override;
  bool setChildMain(int pid, size_t index) override;
  std::shared_ptr<void> observeMainWindow(int pid, const std::vector<std::string>& notifications,
                                          Observer observer) override;
  void postKeyEvent(int pid, uint16_t keyCode, bool keyDown, uint64_t flags) override;

 private:
  struct Observation {
    int pid;
    std::vector<std::string> notifications;
    Observer observer;
  };
  mutable std::mutex mutex_;
  bool trusted_ = true;
  int prompts_ = 0;
  std::set<int> notResponding_;
  std::map<int, Rect> mainWindows_;
  std::map<int, std::optional<std::vector<AXChild>>> children_;
  std::vector<KeyEvent> keyEvents_;
  std::vector<std::weak_ptr<Observation>> observations_;
};

// Makes the simulation the desktop's accessibility.
void installSimulatedAccessibility();

}  // namespace hv::sim
