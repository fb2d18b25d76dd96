// Watches the browser that loaded the monitor: the monitor ends when that process quits, or
// at once when it is not running. The browser is the process handed over in the monitor's
// launch arguments (its id and start time); a program is never taken for it by its name.
#pragma once

#include <memory>
#include <optional>

#include "core/CompanionBrowserProcess.h"
#include "hv/notification_center.h"

namespace hv {
class ProcessExitWatch;
}

namespace monitor {

class MyObserver {
 public:
  MyObserver() = default;
  ~MyObserver();
  MyObserver(const MyObserver&) = delete;
  MyObserver& operator=(const MyObserver&) = delete;

  // Answers whether the browser was found (and is now watched); otherwise the monitor
  // application is asked to terminate.
  bool checkHVStatus();
  // The browser handed over at launch, once checkHVStatus() has read it.
  const std::optional<CompanionBrowserProcess::Identity>& browser() const { return browser_; }
  // A did-terminate notification: ends the monitor only when it names the watched browser
  // and that process has really ended.
  void applicationTerminated(const hv::Notification& notification);

  static constexpr const char* kBrowserName = "Halvane";

 private:
  void browserEnded();

  std::optional<CompanionBrowserProcess::Identity> browser_;
  std::shared_ptr<hv::ProcessExitWatch> watch_;
  bool watching_ = false;
};

}  // namespace monitor
