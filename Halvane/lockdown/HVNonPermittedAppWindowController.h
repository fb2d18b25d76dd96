// The modal list of applications to quit before the test starts: Continue quits them one
// at a time, Cancel ends the run with exit code 1. It closes by itself once none is left.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hv {
class Button;
class TextField;
class Window;
}  // namespace hv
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
  std::string appsToQuitText() const;
  std::string appsToQuitCountText() const;
  std::string messageText() const;
  bool continueButtonEnabled() const;
  std::shared_ptr<hv::Button> continueButton() const { return continueButton_; }
  std::shared_ptr<hv::Button> cancelButton() const { return cancelButton_; }

 private:
  // The window and its three lines: the message, the names and the count.
  void makeWindow();

  std::shared_ptr<HVProcessManager> processManager_;
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::TextField> appsToQuitMessageTF_;
  std::shared_ptr<hv::TextField> appsToQuitTF_;
  std::shared_ptr<hv::TextField> appsToQuitCountTF_;
  std::shared_ptr<hv::Button> continueButton_;
  std::shared_ptr<hv::Button> cancelButton_;
  bool allNonPermittedApplicationsTerminated_ = false;
  bool quitNonPermittedApps_ = false;
  bool modalAborted_ = false;
};
