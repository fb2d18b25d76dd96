// The system lockdown: switches system features off and writes the restore file at start,
// restores them from that file and removes it at stop.
#pragma once

#include <functional>
#include <memory>

class HVSystemLockdown {
 public:
  using Factory = std::function<std::shared_ptr<HVSystemLockdown>()>;
  virtual ~HVSystemLockdown() = default;
  static std::shared_ptr<HVSystemLockdown> create();
  static void setFactory(Factory factory);

  virtual void startLockdown() = 0;
  virtual void stopLockdown() = 0;
};
