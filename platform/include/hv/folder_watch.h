// Watches one folder (not its subfolders) for items that were written, moved in or out, or
// deleted, and reports each changed item's path on a run loop (inotify underneath).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hv/error.h"

namespace hv {

class RunLoop;

class FolderWatch {
 public:
  using Handler = std::function<void(const std::string& itemPath)>;

  // The folder must exist. `handler` runs on `loop`'s thread, once per change.
  static Result<std::shared_ptr<FolderWatch>> start(const std::string& folder, RunLoop& loop, Handler handler);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  const std::string& folder() const { return folder_; }
  void stop();

 private:
  FolderWatch() = default;
  void readEvents();

  std::string folder_;
  int fd_ = -1;
  RunLoop* loop_ = nullptr;
  uint64_t watch_ = 0;
  Handler handler_;
};

}  // namespace hv
