// Deletes screenshots and recordings made while the test runs.
#pragma once

#include <functional>
#include <memory>

class HVSnapshotManager {
 public:
  using Factory = std::function<std::shared_ptr<HVSnapshotManager>()>;
  virtual ~HVSnapshotManager() = default;
  static std::shared_ptr<HVSnapshotManager> create();
  static void setFactory(Factory factory);

  virtual void startWatching() = 0;
  virtual void stopWatching() = 0;
};
