// The floating panel of permitted applications.
#pragma once

#include <memory>

class DockManager {
 public:
  virtual ~DockManager() = default;
  // The shared panel manager; replaceable for tests (nullptr restores the standard one).
  static std::shared_ptr<DockManager> sharedInstance();
  static void setShared(std::shared_ptr<DockManager> manager);

  // Opens and fills the panel.
  virtual void SystemPanel() = 0;
};
