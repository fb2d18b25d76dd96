/*
 * Carries out the lockdown part of start-up for the app delegate: media permissions, locking the
 * desktop's settings, quitting forbidden apps, clearing menu shortcuts, the full-screen browser
 * window, blackout windows on the other screens, and the checks that may end the run.
 * runLockdownSequence sets the order. Most steps read HVSettings and write the delegate's context
 * through ctx(). Process-wide seams (media authorization, the screen-watcher test and immediate
 * exit) are set by the static setters under one mutex and copied out before use. Failures end the
 * run through the delegate's exit path: an alert, an exit code, a wait, then termination.
 */
#include "app/HVLockdownSequence.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "app/HVAppDelegate.h"
#include "app/HVSecuritySetup.h"
#include "app/HVShutdownSequence.h"
#include "app/HVStartupSequence.h"
#include "app/HVStartupServices.h"
#include "browser/HVMainBrowserWindowController.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVRelaunchGuard.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/main_thread.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/url.h"
#include "hv/user_defaults.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVAllowedHotKeys.h"
#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSystemLockdown.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// Replaceable hooks shared by every sequence. Each field is read by copying it out under the
// mutex, so no hook ever runs while the lock is held.
struct Seams {
  std::mutex mutex;
  std::optional<HVMediaAuthorization> media;
  std::function<bool()> screenWatcherPresent;
  std::function<void(int)> immediateExit;
};

// A function-local static, created on first use.
Seams& seams() {
  static Seams s;
  return s;
}

// Looks up a displayable message by key; fallback is the text used when the key has none.
std::string message(const char* key, const char* fallback) {
  return HVDisplayableTextMessages::sharedTextMessages().messageForKey(key, std::string(fallback));
}

// Media answers arrive on any thread; the flags are read on the main thread.
struct MediaAnswers {
  // Set from the request callbacks. The struct is held by a shared pointer, so a callback that
  // arrives after handleMediaPermissions returns still writes to live memory.
  std::atomic<bool> mic{false};
  std::atomic<bool> camera{false};
};

}  // namespace

HVLockdownSequence::HVLockdownSequence(HVAppDelegate& delegate) : delegate_(delegate) {}

HVAppDelegateContext& HVLockdownSequence::ctx() { return delegate_.context(); }

// An empty optional makes handleMediaPermissions treat both media as authorised.
void HVLockdownSequence::setMediaAuthorization(std::optional<HVMediaAuthorization> authorization) {
  std::lock_guard lock(seams().mutex);
  seams().media = std::move(authorization);
}

void HVLockdownSequence::setScreenWatcherPresent(std::function<bool()> present) {
  std::lock_guard lock(seams().mutex);
  seams().screenWatcherPresent = std::move(present);
}

void HVLockdownSequence::setImmediateExit(std::function<void(int)> exit) {
  std::lock_guard lock(seams().mutex);
  seams().immediateExit = std::move(exit);
}

// ---- media permissions

bool HVLockdownSequence::getMicPermission() const { return delegate_.context().micAccessGranted; }
bool HVLockdownSequence::getCameraPermission() const { return delegate_.context().cameraAccessGranted; }

// Blocks on the current run loop until both context flags are set. A flag is set by an answer that
// grants access, by the denied alert's Ok, or at once when the medium is not wanted or is already
// authorised. The denied alert's Quit ends the run instead.
void HVLockdownSequence::handleMediaPermissions() {
  HVSettings& settings = HVSettings::settings();
  hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  // On macOS 10.13 and earlier, both permissions count as granted without asking.
  if (os.major == 10 && os.minor < 14) {
    ctx().micAccessGranted = true;
    ctx().cameraAccessGranted = true;
    return;
  }
  std::optional<HVMediaAuthorization> media;
  {
    std::lock_guard lock(seams().mutex);
    // Copied under the lock so the requests run without holding it.
    media = seams().media;
  }
  auto answers = std::make_shared<MediaAnswers>();
  std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();

  auto ask = [&](HVMediaAuthorization::Media kind, bool wanted, std::atomic<bool>& flag) {
    // Counts as authorised when there is no authorization seam, no status function, or a status of
    // 3 or above.
    const bool authorised = !media || !media->status || media->status(kind) >= 3;
    // A medium that is not asked for, is already authorised, or has no way to request access is
    // marked granted at once.
    if (!wanted || authorised || !media->requestAccess) {
      flag = true;
      return;
    }
    // The callback may come on any thread. A grant sets the shared flag; a denial posts the alert
    // to the main loop, where the delegate is looked up again in case it is gone.
    media->requestAccess(kind, [weak, answers, kind, &flag](bool granted) {
      if (granted) {
        flag = true;
        return;
      }
      hv::RunLoop::main().post([weak, kind] {
        if (auto strong = weak.lock()) strong->lockdown().showDeniedAlert(kind);
      });
    });
  };
  ask(HVMediaAuthorization::Media::Audio, settings.checkMicrophonePermissions(), answers->mic);
  ask(HVMediaAuthorization::Media::Video, settings.checkCameraPermissions(), answers->camera);

  // The denied alert's "Ok" sets the context's flags; a granted answer sets the shared ones.
  auto done = [this, answers] {
    if (answers->mic) ctx().micAccessGranted = true;
    if (answers->camera) ctx().cameraAccessGranted = true;
    return ctx().micAccessGranted && ctx().cameraAccessGranted;
  };
  while (!done()) hv::RunLoop::current().runUntil(done, 1.0);
}

// The first button, Ok, counts the medium as granted and lets the wait in handleMediaPermissions
// end; Quit ends the process.
void HVLockdownSequence::showDeniedAlert(HVMediaAuthorization::Media media) {
  const bool mic = media == HVMediaAuthorization::Media::Audio;
  hv::Alert alert;
  alert.informativeText =
      mic ? hv::Bundle::main().localizedString("MicrophoneRequest",
                                               "Halvane needs access to the microphone for this test.")
          : hv::Bundle::main().localizedString("CameraRequest", "Halvane needs access to the camera for this test.");
  alert.messageText =
      mic ? hv::Bundle::main().localizedString("Microphone access disabled", "Microphone access disabled")
          : hv::Bundle::main().localizedString("Camera access disabled", "Camera access disabled");
  alert.addButton(hv::Bundle::main().localizedString("Ok", "Ok"));
  alert.addButton(hv::Bundle::main().localizedString("Quit", "Quit"));
  if (delegate_.exitPath().runAlert(alert) == hv::kAlertFirstButtonReturn) {
    (mic ? ctx().micAccessGranted : ctx().cameraAccessGranted) = true;
    return;
  }
  // Ends at once, without the shut-down; the run still leaves its code, and no guard once
  // nothing of it is left to put back.
  delegate_.exitPath().setExitCodeAndNotify(0);
  // The guard is removed only if this run wrote one or took one over from an ended run. The second
  // argument is true when no restore file exists.
  delegate_.shutdown().removeRelaunchGuardIfRunEnded(ctx().relaunchGuardWritten || ctx().relaunchGuardOfEndedRun,
                                                     !delegate_.security().checkRestoreFileExists());
  std::function<void(int)> exit;
  {
    std::lock_guard lock(seams().mutex);
    exit = seams().immediateExit;
  }
  // An installed immediate-exit seam replaces the throw. Without one, hv::ApplicationTerminated
  // with code 0 unwinds to whoever catches it.
  if (exit) {
    exit(0);
    return;
  }
  throw hv::ApplicationTerminated{0};
}

// ---- the sequence

void HVLockdownSequence::runLockdownSequence() {
  // Online, the run does its checks and the lockdown before the window shows; offline, it only
  // shows the full-screen window and prevents display sleep.
  HVSettings& settings = HVSettings::settings();
  const bool network = ctx().startOnline;

  if (network) {
    delegate_.services().queryAndUpdateSafariVersion();
    // Stops here while the local server address window is showing, and nothing after this line
    // runs.
    if (ctx().isShowingLocalServerAddressWindow) return;
    // False when forbidden apps were left running and the exit path was told to terminate; in that
    // case the full-screen window is not shown.
    ctx().shouldDisplayBrowserNow = handleAppTerminationIfNeeded();
    if (!settings.enableAutomaticAssessment()) {
      // A start or a monitor that puts an ended run's settings back finishes first, and
      // never meets this run's.
      hv::Result<std::unique_ptr<hv::InstanceLock>> settingsLock = HVRelaunchGuard::lockSettings();
      // When the lock cannot be taken, the run ends with the restore-file message, not the
      // switches one.
      if (!settingsLock.ok()) {
        HVLOG_ERROR("The desktop's settings are being put back by another start or monitor: {}",
                    settingsLock.error().description);
        endStartWithoutLockdown(LockdownNeed::RestoreFile);
        return;
      }
      ctx().systemLockdown = HVSystemLockdown::create();
      {
        // Before the window shows: the page comes only once the desktop's switches are off,
        // each of the desktop's tools waited for in its order.
        hv::MainLoopWaitAllowed switchingOff("the lockdown's switches before the window shows");
        ctx().systemLockdown->startLockdown();
      }
      // The settings lock is released once startLockdown returns, whether or not it succeeded.
      settingsLock->reset();
      if (ctx().systemLockdown->startFailure()) {
        // It has put back what it switched off; the shut-down's stop reads what is left
        // on disk, as after a start that never locked down.
        const bool switchFailed =
            ctx().systemLockdown->startFailureCause() == HVSystemLockdown::StartFailureCause::Switch;
        ctx().systemLockdown.reset();
        // A failure to switch a setting off gives the switches message; any other cause gives the
        // restore-file message.
        endStartWithoutLockdown(switchFailed ? LockdownNeed::Switches : LockdownNeed::RestoreFile);
        return;
      }
      // The key filter's list, built with the lockdown so it is there when the filter runs.
      if (auto hotKeys = HVAllowedHotKeys::createAllowedHotKeys())
        ctx().systemLockdown->setAllowedHotKeys(std::move(*hotKeys));
    }
    // A fresh page object, used here only to log the process list.
    auto page = std::make_shared<HVJavaScriptAccessible>();
    HVLOG_INFO("Processes as XML : {}", page->getProcessesAsXML());
    // The process manager is started at this point only when security is not script-activated and
    // a manager exists.
    if (!settings.scriptActivatedSecurity() && ctx().processManager) ctx().processManager->startProcessManager();
    configureEditShortcuts();
    configureZoomShortcuts();
    configureRefreshShortcut();
  }

  // The window goes full screen when the app-termination step allowed it, and always when offline.
  if (ctx().shouldDisplayBrowserNow || !network) goFullscreen();
  if (hv::Application* app = hv::Application::shared()) app->activateIgnoringOtherApps(true);

  // These checks need the main browser window, so they run only online and only after goFullscreen
  // has made one.
  if (ctx().mainBrowserWindowController && network) {
    checkVirtualMachineStatus();
    logSystemInformation();
    configureScreenSharingSettings();
  }
  // Reached on every path that does not return early, offline included.
  preventDisplaySleep();
}

bool HVLockdownSequence::handleAppTerminationIfNeeded() {
  HVSettings& settings = HVSettings::settings();
  // Assessment mode or restored internet skips quitting apps. Quitting all apps takes precedence
  // over quitting only Finder.
  if (settings.getIsAssementEnabled() || HVStartupState::shared().internetRestored()) return true;
  if (settings.quitAllAppsOnLaunch()) return terminateNonPermittedApps();
  if (settings.quitFinderOnLaunch()) quitFinderIfRunning();
  return true;
}

bool HVLockdownSequence::terminateNonPermittedApps() {
  std::vector<NBProcess> apps;
  // No process manager, or no answer from it, is treated as nothing to quit.
  if (ctx().processManager) apps = ctx().processManager->appsToQuitAtStartup().value_or(std::vector<NBProcess>{});
  std::string names;
  // Joins the names with ", ", e.g. A and B give "A, B".
  for (const NBProcess& app : apps) names += (names.empty() ? "" : ", ") + app.appName;
  HVLOG_INFO("Found non-permitted apps: ({})", names);
  if (apps.empty()) return true;

  std::shared_ptr<HVNonPermittedAppWindowController> window =
      HVNonPermittedAppWindowController::create(ctx().processManager);
  // Modal: after the window is dismissed, whether every listed app has ended decides the result.
  window->displayModalWindow();
  if (!window->allNonPermittedApplicationsTerminated()) {
    HVLOG_INFO("App will quit because not all non permitted apps were terminated.");
    delegate_.exitPath().terminate();
    return false;
  }
  return true;
}

void HVLockdownSequence::quitFinderIfRunning() {
  // Only the first running application named Finder is handled. Without a process manager it is
  // found but left running.
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications()) {
    if (app.name != "Finder") continue;
    if (ctx().processManager) ctx().processManager->killApplication(app.name);
    return;
  }
}

void HVLockdownSequence::configureEditShortcuts() {
  if (HVSettings::settings().allowEditKeyboardShortcuts()) return;
  HVMenuItems& m = ctx().menu;
  // Clearing the key equivalent leaves the menu items in place but without shortcuts.
  for (HVMenuItem* item : {&m.cut, &m.copy, &m.paste, &m.undo, &m.redo, &m.selectAll}) item->keyEquivalent.clear();
  HVLOG_INFO("Disabled the edit keyboard shortcuts..");
}

void HVLockdownSequence::configureZoomShortcuts() {
  if (HVSettings::settings().allowZoomKeyboardShortcuts()) return;
  HVMenuItems& m = ctx().menu;
  for (HVMenuItem* item : {&m.zoomIn, &m.zoomOut, &m.altZoomIn, &m.altZoomOut, &m.originalSizeText})
    item->keyEquivalent.clear();
}

void HVLockdownSequence::configureRefreshShortcut() {
  if (HVSettings::settings().allowRefreshFromKeyboard()) return;
  ctx().menu.refresh.keyEquivalent.clear();
}

// ---- full screen

void HVLockdownSequence::goFullscreen() {
  // The screen-capture check comes first, so a detected recorder ends the run before any window is
  // made. The first screen counts as the main one, or a default screen when none are reported.
  handleScreenShareSettings();
  std::vector<HVScreen> screens = HVSystemServices::shared().screens();
  const HVScreen mainScreen = screens.empty() ? HVScreen{} : screens.front();
  handleDisplayConfiguration(screens);
  configureBrowserWindowController(mainScreen);
  if (ctx().processManager) ctx().processManager->displayMonitor();
  configureBlackoutWindows(screens, mainScreen);
}

void HVLockdownSequence::handleScreenShareSettings() {
  if (!HVSettings::settings().exitOnScreenCapturesAndRecordings()) return;
  // The observer is added once per sequence and kept in screenCaptureObserver_. Notifications may
  // arrive on any thread, so their handling is posted to the main loop.
  if (!screenCaptureObserver_) {
    std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();
    screenCaptureObserver_ = hv::NotificationCenter::defaultCenter().addObserver(
        HVProcessManagerScreenCaptureApplicationRunningNotification, nullptr, [weak](const hv::Notification&) {
          hv::RunLoop::main().post([weak] {
            if (auto strong = weak.lock()) strong->lockdown().throwScreenWatcherErrorAndMessage();
          });
        });
  }
  std::function<bool()> present;
  {
    std::lock_guard lock(seams().mutex);
    present = seams().screenWatcherPresent;
  }
  // Besides the notification, the seam is checked once now for a watcher that is already present.
  if (present && present()) throwScreenWatcherErrorAndMessage();
}

void HVLockdownSequence::reportError(const std::string& text, const std::string& errorList,
                                     const std::string& errorType) {
  // Nothing is sent when no error URL is set or it is empty.
  std::optional<std::string> errorURL = HVSettings::settings().errorURL().stringValue();
  if (!errorURL || errorURL->empty()) return;
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  service.setErrorURL(errorURL);
  service.reportError(text, errorList, errorType, true, hv::Dictionary());
}

void HVLockdownSequence::handleDisplayConfiguration(const std::vector<HVScreen>& screens) {
  const bool mirrored = !screens.empty() && screens.front().mirrored;
  // Runs only with two or more screens or a mirrored first screen; a single unmirrored screen
  // skips the check.
  if (screens.size() < 2 && !mirrored) return;
  const int64_t config = HVSettings::settings().getDisplayConfig();
  // A setting of 3 rejects any multi-screen or mirrored setup, 2 rejects only mirroring, and any
  // other value accepts both.
  if (config == 3) {
    reportError("Multiple screen is Detected", "2", "17");
    showAlertAndExit(message("DisplayConfigMultiple",
                             "You are not allowed to use mulitple displays. Turn off your extra display. The Halvane "
                             "will now close."));
  } else if (config == 2 && mirrored) {
    hv::SystemLog::write("As displaysMirrored is True - Quit");
    reportError("Duplicate screen is Detected", "2", "17");
    showAlertAndExit(message("DisplayConfigDuplicate",
                             "You are not allowed to use duplicated displays. Turn off your extra displays or update "
                             "your configuration to extend the desktop to the other displays. The Halvane will now "
                             "close."));
  }
}

// The exit code is set before the alert runs. After Ok, the exit path waits kExitWait and then
// terminates.
void HVLockdownSequence::showAlertAndExit(const std::string& text, int code) {
  hv::Alert alert;
  alert.messageText = "Halvane";
  alert.informativeText = text;
  alert.addButton("Ok");
  HVExitPath& exit = delegate_.exitPath();
  exit.setExitCodeAndNotify(code);
  exit.runAlert(alert);
  exit.wait(HVShutdownSequence::kExitWait);
  exit.terminate();
}

// Monitor and Switches each get their own message. Every other need, RestoreFile among them, gets
// the restore-file message, and all of them exit with code 1.
void HVLockdownSequence::endStartWithoutLockdown(LockdownNeed missing) {
  if (missing == LockdownNeed::Monitor) {
    HVLOG_ERROR("The lockdown cannot begin: the monitor is not in place");
    showAlertAndExit(message("LockdownMonitorNotInPlace",
                             "Halvane cannot install the helper that puts your computer's settings back if Halvane "
                             "stops unexpectedly, so the test cannot start. Make sure the disk has free space, then "
                             "start Halvane again. The Halvane will now close."),
                     1);
    return;
  }
  if (missing == LockdownNeed::Switches) {
    HVLOG_ERROR("The lockdown cannot begin: a setting cannot be switched off");
    showAlertAndExit(message("LockdownSettingsNotSwitched",
                             "Halvane cannot change your computer's settings for the test, so the test cannot "
                             "start. Make sure your preferences can be changed, then start Halvane again. The "
                             "Halvane will now close."),
                     1);
    return;
  }
  HVLOG_ERROR("The lockdown cannot begin: its restore file cannot be written");
  showAlertAndExit(message("LockdownRestoreFileNotWritten",
                           "Halvane cannot save your computer's settings before locking it down, so the test cannot "
                           "start. Make sure the disk has free space, then start Halvane again. The Halvane will now "
                           "close."),
                   1);
}

// Reports the capture, then ends the run with code 76.
void HVLockdownSequence::throwScreenWatcherErrorAndMessage() {
  reportError("Screen Capture detected", "", "13");
  showAlertAndExit(message("ScreenCapturesAndRecordings",
                           "A screen recorder or wireless monitor has been detected. The Halvane will now close."),
                   76);
}

// Three paths. When internet has been restored and a controller exists, that controller is
// reconfigured and reloads its default URL. An engine ID of 6 creates a LegacyWebView controller.
// Otherwise a WKWebView controller is created, and offline it is given the offline page text.
void HVLockdownSequence::configureBrowserWindowController(const HVScreen& screen) {
  HVSettings& settings = HVSettings::settings();
  const std::optional<std::string>& custom = settings.getcustomDefaultURL();
  // A custom URL that fails to parse leaves customDefaultURL empty, the same as when none is set.
  ctx().customDefaultURL = custom ? hv::Url::parse(*custom) : std::nullopt;
  const bool network = ctx().startOnline;
  auto& controller = ctx().mainBrowserWindowController;

  if (HVStartupState::shared().internetRestored() && controller) {
    HVLOG_INFO("Internet restored - configuring existing controller and navigating to default URL");
    configurePresentationOptions();
    if (controller->engine() == HVBrowserEngine::WKWebView) controller->reconfigureWKWebView();
    controller->setCustomDefaultURL(ctx().customDefaultURL);
    controller->setProcessManager(ctx().processManager);
    controller->loadDefaultURL();
    // Display capture is turned on only when there is a process manager to do it.
    if (settings.enableCgCaptureDisplay() && ctx().processManager) ctx().processManager->enableCGCaptureAllDisplays();
    return;
  }
  if (settings.halvaneEngineID() == 6) {
    controller = HVMainBrowserWindowController::create(HVBrowserEngine::LegacyWebView);
    controller->setCustomDefaultURL(ctx().customDefaultURL);
    controller->showFullscreenWindowOnScreen(screen, std::nullopt);
    controller->setProcessManager(ctx().processManager);
    return;
  }
  controller = HVMainBrowserWindowController::create(HVBrowserEngine::WKWebView);
  controller->setCustomDefaultURL(ctx().customDefaultURL);
  controller->showFullscreenWindowOnScreen(screen, network ? std::nullopt : HVStartupState::shared().offlinePageText);
  if (network) {
    controller->setProcessManager(ctx().processManager);
    if (settings.enableCgCaptureDisplay() && ctx().processManager) ctx().processManager->enableCGCaptureAllDisplays();
  }
}

// Skipped unless the browser window is full screen and the LeaveCurtainsOpen default is off. Every
// screen except the main one gets a blackout window, stored in the start-up state under its screen
// key, and the context ends up holding the last one made.
void HVLockdownSequence::configureBlackoutWindows(const std::vector<HVScreen>& screens, const HVScreen& mainScreen) {
  if (!HVSettings::settings().fullScreenBrowserWindow()) return;
  if (hv::UserDefaults::standard().boolForKey("LeaveCurtainsOpen")) return;
  for (const HVScreen& screen : screens) {
    if (screen == mainScreen) continue;
    auto blackout = HVBlackoutWindowController::create();
    blackout->displayOnScreen(screen);
    HVStartupState::shared().blackoutWindows[HVShutdownSequence::blackoutKeyForScreen(screen)] = blackout;
    ctx().backgroundWindowController = blackout;
  }
}

// ---- checks and facts

void HVLockdownSequence::checkVirtualMachineStatus() {
  auto& controller = ctx().mainBrowserWindowController;
  std::shared_ptr<HVJavaScriptAccessible> page = controller ? controller->jsController() : nullptr;
  if (!page) page = std::make_shared<HVJavaScriptAccessible>();
  const std::string model = page->getModel().value_or("");
  hv::SystemLog::write(fmt::format("Model Name - {}", model));
  const std::string lower = hv::lowered(model);
  // Case-insensitively, any model name without "mac", or with "virtual", counts as a virtual
  // machine. An unknown model gives an empty name, so it counts as virtual too.
  const bool isVirtual = lower.find("mac") == std::string::npos || lower.find("virtual") != std::string::npos;
  if (!isVirtual) return;
  if (HVSettings::settings().allowVirtualMachine()) {
    HVLOG_INFO("Allowing Virtual Machine to run Halvane");
    return;
  }
  // The firmware version is always logged as the text "(null)".
  reportError(fmt::format("ModelName: {} & Firmware Version: {}", model, "(null)"), "0", "2");
  if (controller) controller->loadLoadingPage();
  hv::Alert alert;
  alert.informativeText = "Accessing Halvane from Virtual Machine is not allowed";
  alert.messageText = "Halvane denied";
  alert.addButton(hv::Bundle::main().localizedString("Quit", "Quit"));
  HVExitPath& exit = delegate_.exitPath();
  // Unlike showAlertAndExit, exit code 7 is set only after the alert is dismissed.
  exit.runAlert(alert);
  exit.setExitCodeAndNotify(7);
  exit.wait(HVShutdownSequence::kExitWait);
  exit.terminate();
}

void HVLockdownSequence::logSystemInformation() {
  auto& controller = ctx().mainBrowserWindowController;
  std::shared_ptr<HVJavaScriptAccessible> page = controller ? controller->jsController() : nullptr;
  if (!page) page = std::make_shared<HVJavaScriptAccessible>();
  // Missing values are logged as "(null)".
  auto orNull = [](const std::optional<std::string>& v) { return v.value_or("(null)"); };
  HVLOG_INFO("Process id {}", hv::Workspace::shared().selfApplication().pid);
  HVLOG_INFO("Version: {}", page->getHalvaneVersion());
  HVLOG_INFO("OS Version: {}", page->getOSVersion());
  HVLOG_INFO("Model: {}", orNull(page->getModel()));
  HVLOG_INFO("Processor: {}", orNull(page->getProcessor()));
  HVLOG_INFO("{}", page->getSystemMemory());
  HVLOG_INFO("Network Home: {}", orNull(page->getNetworkName()));
  HVLOG_INFO("Network User: {}", page->getNetworkUser());
  HVLOG_INFO("MAC Address: {}", page->getMACAddress());
}

void HVLockdownSequence::configureScreenSharingSettings() {
  HVLOG_INFO("isScreenSharingBlocked");
  auto& controller = ctx().mainBrowserWindowController;
  if (!controller) return;
  // Blocking captures gives the window the sharing type None; otherwise it gets ReadWrite.
  controller->setSharingType(HVSettings::settings().blockScreenCapturesAndRecordings()
                                 ? HVMainBrowserWindowController::SharingType::None
                                 : HVMainBrowserWindowController::SharingType::ReadWrite);
}

void HVLockdownSequence::preventDisplaySleep() {
  // The assertion ID is written into the context. A nonzero status is only logged, and the start
  // goes on.
  int status = HVSystemServices::shared().createPowerAssertion("NoDisplaySleepAssertion", 255, "Describe Activity Type",
                                                               &ctx().assertionID);
  if (status != 0) hv::SystemLog::write(fmt::format("Failed to prevent display sleep. Error code: {}", status));
}

// Applies only to a full-screen window. Locked options are chosen when the system panel shows, or
// when app switching is off and either accessibility lockdown is on or its process list is empty;
// otherwise switching options are used.
void HVLockdownSequence::configurePresentationOptions() {
  HVSettings& settings = HVSettings::settings();
  if (!settings.fullScreenBrowserWindow()) return;
  uint64_t options;
  if (settings.allowUsersToSwitchBetweenWhitelistApps()) {
    options = settings.showSystemPanel() ? kPresentationLocked : kPresentationSwitching;
  } else if (HVJavaScriptAccessible::accessibilityLockdownOn() || settings.accessibilityProcessesList().empty()) {
    options = kPresentationLocked;
  } else {
    options = settings.showSystemPanel() ? kPresentationLocked : kPresentationSwitching;
  }
  HVSystemServices::shared().setPresentationOptions(options);
}

// ---- floating panel

void HVLockdownSequence::showPanel() {
  // On major version 12 and later, allowing app switching together with automatic assessment shows
  // the panel even when the setting is off. Without a dock manager, nothing happens.
  HVSettings& settings = HVSettings::settings();
  ctx().dockManager = DockManager::sharedInstance();
  bool show = settings.showSystemPanel();
  if (settings.allowUsersToSwitchBetweenWhitelistApps() && settings.enableAutomaticAssessment() &&
      hv::HostInfo::shared().operatingSystemVersion().major >= 12) {
    HVLOG_INFO("System Panel called on OS version 12.");
    show = true;
  }
  if (!show || !ctx().dockManager) return;
  ctx().dockManager->SystemPanel();
  // With a full-screen window, presentation becomes locked after the panel shows.
  if (settings.fullScreenBrowserWindow()) HVSystemServices::shared().setPresentationOptions(kPresentationLocked);
  HVLOG_INFO("System Panel called.");
}
