// Deletes the screenshots, screen recordings and zip archives made in the screenshot
// folder or on the Desktop while the test runs; stopping sweeps once more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv {
class FolderWatch;
class Timer;
}  // namespace hv

class HVSnapshotManager {
 public:
  using Factory = std::function<std::shared_ptr<HVSnapshotManager>()>;
  HVSnapshotManager() = default;
  virtual ~HVSnapshotManager();
  static std::shared_ptr<HVSnapshotManager> create();
  static void setFactory(Factory factory);

  // Sweeps every second from now on, and whenever a file appears in a swept folder.
  virtual void startWatching();
  virtual void stopWatching();
  bool isWatching() const { return startDate_.has_value(); }

  // The screenshot folder ("location" of the screen-capture preferences) when set, then
  // the Desktop.
  std::vector<std::string> snapshotsFolders() const;
  // The screenshot type, "png" when not set.
  std::string snapshotsFileExtension() const;
  void deleteSnapshots();

 private:
  std::optional<double> startDate_;
  std::shared_ptr<hv::Timer> deleteTimer_;
  std::vector<std::shared_ptr<hv::FolderWatch>> folderWatches_;
};
