// The modal list of applications to quit before the test starts (Continue / Cancel).
#pragma once

#include <functional>
#include <memory>

class HVProcessManager;

class HVNonPermittedAppWindowController {
 public:
  using Factory = std::function<std::shared_ptr<HVNonPermittedAppWindowController>(std::shared_ptr<HVProcessManager>)>;
  virtual ~HVNonPermittedAppWindowController() = default;
  static std::shared_ptr<HVNonPermittedAppWindowController> create(std::shared_ptr<HVProcessManager> processManager);
  static void setFactory(Factory factory);

  virtual void displayModalWindow() = 0;
  virtual bool allNonPermittedApplicationsTerminated() = 0;
};
