// The modal list of applications to quit before the test starts: Continue quits them one
// at a time, Cancel ends the run with exit code 1. It closes by itself once none is left.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hv {
class Window;
}
class HVProcessManager;

class HVNonPermittedAppWindowController {
 public:
  using Factory = std::function<std::shared_ptr<HVNonPermittedAppWindowController>(std::shared_ptr<HVProcessManager>)>;
  explicit HVNonPermittedAppWindowController(std::shared_ptr<HVProcessManager> processManager = nullptr);
  virtual ~HVNonPermittedAppWindowController();
  static std::shared_ptr<HVNonPermittedAppWindowController> create(std::shared_ptr<HVProcessManager> processManager);
  static void setFactory(Factory factory);

  // Runs the window modally until no application is left or Cancel is pressed.
  virtual void displayModalWindow();
  virtual bool allNonPermittedApplicationsTerminated() { return allNonPermittedApplicationsTerminated_; }

  // The buttons' actions.
  void continueAction();
  void cancelAction();

  // What the window shows.
  std::shared_ptr<hv::Window> window() const { return window_; }
  const std::string& appsToQuitText() const { return appsToQuitText_; }
  const std::string& appsToQuitCountText() const { return appsToQuitCountText_; }
  const std::string& messageText() const { return messageText_; }
  bool continueButtonEnabled() const { return continueButtonEnabled_; }

 private:
  std::shared_ptr<HVProcessManager> processManager_;
  std::shared_ptr<hv::Window> window_;
  std::string appsToQuitText_;
  std::string appsToQuitCountText_;
  std::string messageText_;
  bool continueButtonEnabled_ = true;
  bool allNonPermittedApplicationsTerminated_ = false;
  bool quitNonPermittedApps_ = false;
  bool modalAborted_ = false;
};
