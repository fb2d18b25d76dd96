// The monitor's application delegate: at launch it starts the log uploader, watches the
// browser and says so (core/HVMonitorHandover.h); at termination it puts back the settings
// of a restore file that is still there, zips the remaining logs, removes the identity file
// and the relaunch guard, lets a new run's monitor in, uploads its own run's archives, and
// unloads and deletes its launch agent and copy while they are still its own run's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MyObserver.h"
#include "hv/application.h"
#include "hv/instance_lock.h"

class UploadLogIfAvailable;

namespace monitor {

class AppDelegate : public hv::ApplicationDelegate {
 public:
  // `watchLock`: the one-monitor-at-a-time lock, held until this run is seen to;
  // `finishingLock`: core/HVMonitorHandover.h's, when it is held from the start.
  explicit AppDelegate(std::unique_ptr<hv::InstanceLock> watchLock = nullptr,
                       std::unique_ptr<hv::InstanceLock> finishingLock = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  bool applicationSupportsSecureRestorableState() const { return true; }

  void creatingRestoreFilePath();
  bool checkRestoreFileExists();
  // Waits (bounded) for the uploads of the archives there are now, this run's.
  void handleLogUploads();
  // Lets the next monitor in: the record that this one watches goes, and the lock.
  void stopWatching();
  // Deletes the identity file, and the relaunch guard once every setting is `restored`.
  void cleanupPlistFiles(bool restored = true);
  void loadHVAgent();
  bool isHVMonitorLoaded(const std::string& agentPlistPath);
  void loadHVMonitor();
  // Unloads and deletes this run's launch agent, then removes the copy (removeAgentFileExists).
  void DeleteAgentPlist();
  void unloadAgent();
  void removeAgentFileExists();

  const std::string& agentPlistPath() const { return agentPlistPath_; }
  const std::shared_ptr<UploadLogIfAvailable>& uploader() const { return uploader_; }
  bool browserFound() const { return browserFound_; }

  static constexpr const char* kAgentLabel = "com.quorvel.HVMonitor";
  static constexpr const char* kLaunchctl = "/bin/launchctl";
  // Seconds the termination waits for the last uploads at most (each upload has its own
  // bounded retries; this bounds the whole).
  static constexpr double kUploadWait = 300;
  // Seconds a new monitor waits for the one before to let go (a hang guard).
  static constexpr double kInstanceLockWait = 30;

 private:
  // Whether the launch agent's file hands over the browser this monitor watched.
  bool agentIsThisRuns() const;

  std::unique_ptr<hv::InstanceLock> watchLock_;
  std::unique_ptr<hv::InstanceLock> finishingLock_;
  std::string agentPlistPath_;
  std::optional<std::string> restoreFilePath_;
  std::shared_ptr<UploadLogIfAvailable> uploader_;
  std::unique_ptr<MyObserver> observer_;
  bool browserFound_ = false;
};

}  // namespace monitor
