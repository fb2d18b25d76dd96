// The program's one way out: record the exit code and tell the page, alert, wait, terminate.
// The application layer implements it (its shut-down sequence) and makes it current; the parts
// that end a run (start-up, lockdown, security, the lockdown's own detectors) call it instead
// of reaching into the shut-down sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace hv {
class Alert;
}

class HVExitPath {
 public:
  virtual ~HVExitPath() = default;

  // Records the code (the first code of a run wins) and hands its description to the page.
  virtual void setExitCodeAndNotify(int32_t code) = 0;
  // Runs an alert modally above the program's windows; answers the button pressed.
  virtual long runAlert(hv::Alert& alert) = 0;
  // Spins the main run loop for the given seconds of clock time.
  virtual void wait(double seconds) = 0;
  // Asks the application to terminate. Under test this unwinds (hv::ApplicationTerminated).
  virtual void terminate() = 0;

  // The usual ending: the code, then terminate.
  void exitWithCode(int32_t code) {
    setExitCodeAndNotify(code);
    terminate();
  }

  // How long a run waits after its last alert before terminating.
  static constexpr double kExitWait = 3.0;

  // The exit path of the running program (null when there is none), as the application
  // layer's provider answers it.
  static std::shared_ptr<HVExitPath> current();
  static void setProvider(std::function<std::shared_ptr<HVExitPath>()> provider);
};
