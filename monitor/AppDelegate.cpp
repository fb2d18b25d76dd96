#include "AppDelegate.h"

#include "MonitorRestore.h"
#include "UploadLogIfAvailable.h"
#include "core/CompanionBundleSettings.h"
#include "core/CompanionLog.h"
#include "core/HVMonitorHandover.h"
#include "core/HVRelaunchGuard.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/main_thread.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "restore/HVRestoreFile.h"

namespace monitor {
namespace {

std::string ornPath(const std::string& name) { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/" + name); }

// The label as a whole field of a line of the tool's list, not as part of a longer label.
bool listContainsLabel(const std::string& list, const std::string& label) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    size_t tab = line.rfind('\t');
    if ((tab == std::string::npos ? line : line.substr(tab + 1)) == label) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

AppDelegate::AppDelegate(std::unique_ptr<hv::InstanceLock> watchLock, std::unique_ptr<hv::InstanceLock> finishingLock)
    : watchLock_(std::move(watchLock)), finishingLock_(std::move(finishingLock)) {}
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  agentPlistPath_ = ornPath(std::string(kAgentLabel) + ".plist");
  CLOG_DEBUG("Monitor plist path initialized: {}", agentPlistPath_);
  uploader_ = std::make_shared<UploadLogIfAvailable>(CompanionBundleSettings::string("LogUploadSalt").value_or(""));
  uploader_->monitoringForLogZip();
  creatingRestoreFilePath();
  observer_ = std::make_unique<MyObserver>();
  browserFound_ = observer_->checkHVStatus();
  // The browser locks down only once it reads that its own monitor watches it.
  if (browserFound_) {
    if (hv::Status recorded = HVMonitorHandover::recordWatching(*observer_->browser()); !recorded)
      CLOG_ERROR("Cannot say that the browser is watched: {}", recorded.error().description);
  }
  // From here the application's main loop serves the watch and the uploads.
}

void AppDelegate::creatingRestoreFilePath() {
  CLOG_INFO("creatingRestoreFilePath start");
  restoreFilePath_ = HVRestoreFile::path();
}

bool AppDelegate::checkRestoreFileExists() {
  if (!restoreFilePath_) return false;
  CLOG_INFO("RestoreFilePath : {}", *restoreFilePath_);
  bool exists = hv::files::existsNoFollow(*restoreFilePath_);
  if (!exists) CLOG_INFO("No File to restore");
  return exists;
}

void AppDelegate::applicationWillTerminate() {
  // The watched run has ended: putting it back, in order, is all that is left of this one,
  // and its tools' runs (the defaults tool, the agent tool) are waited for here.
  hv::MainLoopWaitAllowed puttingBack("the monitor's clean-up after the browser ended");
  // A monitor its agent starts again from here on gives way (core/HVMonitorHandover.h).
  if (!finishingLock_) {
    if (auto finishing = HVMonitorHandover::tryLockFinishing(); finishing.ok()) finishingLock_ = std::move(*finishing);
  }
  bool restored = true;
  {
    // Decided and done under the lock of every lockdown: a new run never locks down between.
    hv::Result<std::unique_ptr<hv::InstanceLock>> settingsLock = HVRelaunchGuard::lockSettings();
    if (!checkRestoreFileExists()) {
      CLOG_INFO("checkRestoreFileExists is empty");
    } else if (!settingsLock.ok()) {
      CLOG_ERROR("The restore file is left to the next start: {}", settingsLock.error().description);
      restored = false;
    } else if (HVRelaunchGuard::heldByAnotherLiveRun()) {
      // A run that still goes locked the desktop down: its settings are its own monitor's.
      CLOG_INFO("The restore file is a live run's: it is left to that run");
      restored = false;
    } else {
      restored = MonitorRestore::restoreFromFile();
    }
  }
  CLOG_INFO("About to start log upload handling");
  // The logs are zipped while the guard still holds a new start back, so that a new run's
  // log is never taken for this one's.
  loadHVAgent();
  if (uploader_) uploader_->zipLogFiles();
  cleanupPlistFiles(restored);
  stopWatching();
  handleLogUploads();
  CLOG_INFO("About to call DeleteAgentPlist");
  DeleteAgentPlist();
  CLOG_INFO("Application termination cleanup completed");
}

void AppDelegate::cleanupPlistFiles(bool restored) {
  const std::string identity = ornPath("halvane.plist");
  // A browser started since has written its own for its monitor, which reads it as it starts.
  const std::optional<CompanionBrowserProcess::Identity> browser = observer_ ? observer_->browser() : std::nullopt;
  if (HVRelaunchGuard::anotherBrowserRuns(browser ? browser->pid : 0)) {
    CLOG_INFO("Another browser runs: the identity file stays");
  } else if (hv::files::existsNoFollow(identity)) {
    if (hv::Status removed = hv::files::remove(identity); !removed)
      CLOG_INFO("Failed to delete plist file: {}", removed.error().description);
  }
  // The monitor cleans up after the run it watched (or the ended one a restore file is left of).
  const HVRelaunchGuard::Removal decision = HVRelaunchGuard::removeIfRunEnded(true, restored).decision;
  if (decision == HVRelaunchGuard::Removal::SettingsNotBack)
    CLOG_ERROR("{}", HVRelaunchGuard::reasonItStays(decision));
  else if (const char* why = HVRelaunchGuard::reasonItStays(decision); *why)
    CLOG_INFO("{}", why);
}

void AppDelegate::stopWatching() {
  if (observer_ && observer_->browser()) HVMonitorHandover::removeRecordOf(*observer_->browser());
  watchLock_.reset();
}

void AppDelegate::handleLogUploads() {
  if (!uploader_) return;
  // A new run's archives are its own monitor's.
  uploader_->stopWatching();
  const std::vector<std::string> archives = uploader_->uploadableArchives();
  auto pending = [this, &archives] {
    for (const std::string& archive : archives)
      if (uploader_->isUploadable(archive)) return true;
    return false;
  };
  const double deadline = hv::Clock::shared().monotonic() + kUploadWait;
  while (pending()) {
    if (hv::Clock::shared().monotonic() >= deadline) {
      CLOG_ERROR("Log uploads did not finish within {} seconds; the archives are kept", kUploadWait);
      break;
    }
    // Archives from before this run were never reported by the watch.
    uploader_->scheduleArchives(archives);
    hv::RunLoop::current().runUntil([&pending] { return !pending(); }, 1.0);
  }
}

bool AppDelegate::agentIsThisRuns() const {
  return HVMonitorHandover::agentHandsOver(agentPlistPath_, observer_ ? observer_->browser() : std::nullopt);
}

void AppDelegate::loadHVAgent() {
  CLOG_INFO("Loading HVMonitor Agent at path: {}", agentPlistPath_);
  if (agentIsThisRuns() && !isHVMonitorLoaded(agentPlistPath_)) loadHVMonitor();
}

bool AppDelegate::isHVMonitorLoaded(const std::string&) {
  hv::Result<hv::CommandResult> list = hv::CommandRunner::shared().run(hv::Command(kLaunchctl, {"list"}));
  return list.ok() && listContainsLabel(list->standardOutput, kAgentLabel);
}

void AppDelegate::loadHVMonitor() {
  hv::Result<hv::CommandResult> load =
      hv::CommandRunner::shared().run(hv::Command(kLaunchctl, {"load", agentPlistPath_}));
  if (load.ok() && load->exitStatus == 0)
    CLOG_DEBUG("Agent loaded successfully");
  else
    CLOG_DEBUG("Failed to load agent");
}

void AppDelegate::DeleteAgentPlist() {
  CLOG_INFO("Deleting Agent Plist...");
  // A new run may be putting its agent and copy in place: they are taken away only while
  // they are still this run's.
  hv::Result<std::unique_ptr<hv::InstanceLock>> lock = HVMonitorHandover::lockAgentAndCopy();
  if (!lock.ok()) {
    CLOG_ERROR("The launch agent and copy stay (another run may be setting up its monitor): {}",
               lock.error().description);
    return;
  }
  if (!agentIsThisRuns()) {
    CLOG_INFO("The launch agent is another run's (or gone): it stays loaded");
  } else {
    unloadAgent();
  }
  removeAgentFileExists();
}

void AppDelegate::unloadAgent() {
  CLOG_DEBUG("Attempting to unload: {}", kAgentLabel);
  // The tool unloads an agent by its property list's path.
  hv::Result<hv::CommandResult> unload =
      hv::CommandRunner::shared().run(hv::Command(kLaunchctl, {"unload", agentPlistPath_}));
  if (!unload.ok())
    CLOG_INFO("Exception occurred while unloading HVMonitor agent: {}", unload.error().description);
  else if (unload->exitStatus == 0)
    CLOG_INFO("Successfully unloaded HVMonitor agent");
  else
    CLOG_INFO("Failed to unload HVMonitor agent");
  if (hv::files::existsNoFollow(agentPlistPath_)) {
    CLOG_INFO("Removing Agent File exists at path: {}", agentPlistPath_);
    (void)hv::files::remove(agentPlistPath_);
  }
}

void AppDelegate::removeAgentFileExists() {
  // The copy is shared by name: it stays while another run's agent is there or another
  // browser runs (which may have just copied it and not yet loaded its agent).
  const std::optional<CompanionBrowserProcess::Identity> browser = observer_ ? observer_->browser() : std::nullopt;
  if (hv::files::existsNoFollow(agentPlistPath_) || HVRelaunchGuard::anotherBrowserRuns(browser ? browser->pid : 0)) {
    CLOG_INFO("The monitor's copy may be another run's: it stays");
    return;
  }
  const std::string monitorFolder = hv::Paths::join(hv::Paths::applicationSupport(), "ORN Monitor");
  if (hv::files::existsNoFollow(monitorFolder)) {
    CLOG_INFO("Removing Agent File exists at path: {}", monitorFolder);
    (void)hv::files::remove(monitorFolder);
  }
}

}  // namespace monitor
