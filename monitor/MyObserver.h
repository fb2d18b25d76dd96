// Finds the running browser and watches it: the monitor ends when the browser quits, or at
// once when it is not running.
#pragma once

#include <cstdint>

#include "hv/notification_center.h"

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
  void applicationTerminated(const hv::Notification& notification);

  static constexpr const char* kBrowserName = "Halvane";

 private:
  hv::NotificationCenter::ObserverId observer_ = 0;
};

}  // namespace monitor
