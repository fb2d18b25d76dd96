// What the application delegate's cooperating parts share: the delegate's fields (one
// context per delegate) and the process-wide start-up state (one per process). The parts
// (start-up, lockdown and full screen, security set-up, shut-down, update check) each keep
// a reference to the delegate and read and write these fields; none owns them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/HVRelaunchGuard.h"
#include "hv/url.h"

class HVSystemLockdown;
class HVProcessManager;
class HVSnapshotManager;
class HVCacheManager;
class DockManager;
class OfflinePage;
class LidCloseDetection;
class HVMainBrowserWindowController;
class HVBlackoutWindowController;
class HVLocalServerAddressWindowController;
class HVJavaScriptAccessible;
namespace hv {
class HttpTask;
}

// A menu item as far as the delegate touches it: the lockdown clears key equivalents.
struct HVMenuItem {
  std::string title;
  std::string keyEquivalent;
};

// The edit, view and refresh menu items the delegate can switch off.
struct HVMenuItems {
  HVMenuItem cut{"Cut", "x"};
  HVMenuItem copy{"Copy", "c"};
  HVMenuItem paste{"Paste", "v"};
  HVMenuItem undo{"Undo", "z"};
  HVMenuItem redo{"Redo", "Z"};
  HVMenuItem selectAll{"Select All", "a"};
  HVMenuItem zoomIn{"Zoom In", "+"};
  HVMenuItem zoomOut{"Zoom Out", "-"};
  HVMenuItem altZoomIn{"Zoom In", "="};
  HVMenuItem altZoomOut{"Zoom Out", "_"};
  HVMenuItem originalSizeText{"Actual Size", "0"};
  HVMenuItem refresh{"Reload Page", "r"};
};

// The delegate's fields. Main thread only.
struct HVAppDelegateContext {
  HVMenuItems menu;

  // Display-sleep assertion (0: none held).
  uint32_t assertionID = 0;
  bool micAccessGranted = false;
  bool cameraAccessGranted = false;

  std::shared_ptr<HVSystemLockdown> systemLockdown;
  std::shared_ptr<HVSnapshotManager> snapshotManager;
  std::shared_ptr<HVCacheManager> cacheManager;
  std::shared_ptr<HVProcessManager> processManager;
  std::shared_ptr<DockManager> dockManager;
  // The shared offline page store; also tells whether the network is active.
  OfflinePage* offlinePage = nullptr;
  std::shared_ptr<LidCloseDetection> lidCloseDetection;
  std::shared_ptr<HVMainBrowserWindowController> mainBrowserWindowController;
  // The last blackout window created.
  std::shared_ptr<HVBlackoutWindowController> backgroundWindowController;
  std::shared_ptr<HVLocalServerAddressWindowController> localServerAddressWindowController;

  // Cookie accept policy found at start (hv cookie policy value; see the security set-up).
  uint64_t originalCookieStorageSetting = 0;
  bool originalCookieStorageSettingKnown = false;

  // This run wrote the relaunch guard, so the session is its own: only then does its end
  // stop the lockdown, remove the guard and run the end-of-session steps. A start that
  // stopped at the guard of a run that is still going leaves that run's files alone.
  bool relaunchGuardWritten = false;
  // This start stopped at the guard of a run that ended without its clean-up (browser and
  // monitor gone): its end puts that run's settings back and removes the guard, while the
  // guard is still the one it found (`endedRunGuard`).
  bool relaunchGuardOfEndedRun = false;
  HVRelaunchGuard::Contents endedRunGuard;
  bool isShowingLocalServerAddressWindow = false;
  bool shouldDisplayBrowserNow = false;
  // The start's one look at the network: its lock-down and its window go by it too.
  bool startOnline = false;
  std::optional<hv::Url> customDefaultURL;

  std::string restoreFilePath;
  std::string ornMonitorApplicationSupportPath;
  std::string hvMonitorPathInApplicationSupport;
  // Bundle display name and the last path component of the bundle path.
  std::string appName;
  std::string appNameString;

  // Update check state.
  bool updateCheckCompleted = false;
  std::string responseString;
  std::shared_ptr<hv::HttpTask> task;
  std::string halvanePath;
};

// The program, environment and language of the launch, copied from the settings at each
// initialisation.
struct HVLaunchIdentity {
  std::string program;
  std::string environment;
  std::string language;
};

// State shared across initialisations and with the offline page store. Main thread only
// apart from the internet-restored flag (kept by the offline page store).
class HVStartupState {
 public:
  static HVStartupState& shared();
  // Back to the state of a fresh process (tests).
  static void reset();

  bool internetRestored() const;
  void setInternetRestored(bool restored);

  HVLaunchIdentity launchIdentity;
  // The stored page shown when starting without network (nullopt with network).
  std::optional<std::string> offlinePageText;
  // Blackout windows by screen key ("screen-x-y-w-h-name").
  std::map<std::string, std::shared_ptr<HVBlackoutWindowController>> blackoutWindows;
};
