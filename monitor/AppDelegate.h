// The monitor's application delegate: at launch it starts the log uploader and watches the
// browser; at termination it puts back the settings of a restore file that is still there,
// removes the identity file and the relaunch guard, zips and uploads the remaining logs,
// and unloads and deletes its own launch agent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MyObserver.h"
#include "hv/application.h"

class UploadLogIfAvailable;

namespace monitor {

class AppDelegate : public hv::ApplicationDelegate {
 public:
  AppDelegate();
  ~AppDelegate() override;

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  bool applicationSupportsSecureRestorableState() const { return true; }

  void creatingRestoreFilePath();
  bool checkRestoreFileExists();
  void handleLogUploads();
  // Deletes the identity file, and the relaunch guard once every setting is `restored`.
  void cleanupPlistFiles(bool restored = true);
  void loadHVAgent();
  bool isHVMonitorLoaded(const std::string& agentPlistPath);
  void loadHVMonitor();
  void DeleteAgentPlist();
  void removeAgentFileExists();

  const std::string& agentPlistPath() const { return agentPlistPath_; }
  const std::shared_ptr<UploadLogIfAvailable>& uploader() const { return uploader_; }
  bool browserFound() const { return browserFound_; }

  static constexpr const char* kAgentLabel = "com.quorvel.HVMonitor";
  static constexpr const char* kLaunchctl = "/bin/launchctl";
  // Seconds the termination waits for the last uploads at most (each upload has its own
  // bounded retries; this bounds the whole).
  static constexpr double kUploadWait = 300;

 private:
  std::string agentPlistPath_;
  std::optional<std::string> restoreFilePath_;
  std::shared_ptr<UploadLogIfAvailable> uploader_;
  std::unique_ptr<MyObserver> observer_;
  bool browserFound_ = false;
};

}  // namespace monitor
