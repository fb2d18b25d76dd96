// The floating panel of permitted applications.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "hv/value.h"

class DockManager {
 public:
  virtual ~DockManager() = default;
  // The shared panel manager; replaceable for tests (nullptr restores the standard one).
  static std::shared_ptr<DockManager> sharedInstance();
  static void setShared(std::shared_ptr<DockManager> manager);

  // Opens and fills the panel.
  virtual void SystemPanel() = 0;
  // Rebuilds the list of applications (after the accessibility lock-down, for one).
  virtual void taskSwitcher() {}
  // Drops an application's button from the panel.
  virtual void removeAppFromDock(int32_t pid) {}
  // Redraws the panel's network icon from the network facts.
  virtual void updateNetworkIcon() {}
  // Starts power watching (once per process) and answers the current power payload.
  virtual std::optional<hv::Value> registerBatteryNotifications() { return std::nullopt; }
};
