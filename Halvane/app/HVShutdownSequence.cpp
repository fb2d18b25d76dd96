/*
 * Ends a run and handles the events that can end it, working through the delegate's shared context
 * (ctx()), which holds the window controller, the managers, the lockdown object and the
 * relaunch-guard flags filled in at start-up. The shared exit steps (setExitCodeAndNotify, wait,
 * terminate, runAlert) are the HVExitPath other parts call: record the code and tell the page,
 * then terminate, with the configuration shut-downs spinning the loop in between.
 * applicationShouldTerminate closes the window and, for an error shut-down, holds its reply until
 * an alert ends. applicationWillTerminate then restores cookies, lockdown and relaunch guard, and
 * runs sessionEnded's scripts only for this start's own session. Display changes resize the main
 * window and keep one blackout window per non-main screen.
 */
#include "app/HVShutdownSequence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/HVAppDelegate.h"
#include "app/HVLockdownSequence.h"
#include "app/HVSecuritySetup.h"
#include "app/HVStartupSequence.h"
#include "browser/HVMainBrowserWindowController.h"
#include "core/ExitCode.h"
#include "core/HVCacheManager.h"
#include "core/HVRelaunchGuard.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSnapshotManager.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/LidCloseDetection.h"
#include "scripting/HVJavaScriptAccessible.h"

HVShutdownSequence::HVShutdownSequence(HVAppDelegate& delegate) : delegate_(delegate) {}

HVAppDelegateContext& HVShutdownSequence::ctx() { return delegate_.context(); }

// ---- shared exit steps

void HVShutdownSequence::notifyExit(int32_t code) {
  // Each missing piece (controller, page script object, non-empty description) ends the call
  // silently; only a description that does not parse as JSON is logged.
  const auto& controller = ctx().mainBrowserWindowController;
  if (!controller) return;
  std::shared_ptr<HVJavaScriptAccessible> page = controller->jsController();
  if (!page) return;
  std::string description = page->exitDescriptionForCode(code);
  if (description.empty()) return;
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(description);
  if (!parsed.ok()) {
    HVLOG_ERROR("Exit description for code {} is not JSON", code);
    return;
  }
  page->makeRegisterExitCallbacks(*parsed);
}

// The code is recorded before the page is told, so the description handed to the page's callbacks
// is for the code now in force.
void HVShutdownSequence::setExitCodeAndNotify(int32_t code) {
  ExitCode::init().setExitCode(code);
  notifyExit(code);
}

// Spins the current thread's loop rather than sleeping, so queued work such as the page's exit
// callbacks can run before terminate.
void HVShutdownSequence::wait(double seconds) { hv::RunLoop::current().runFor(seconds); }

// Without an application object nothing ends; the request is only logged.
void HVShutdownSequence::terminate() {
  hv::Application* app = hv::Application::shared();
  if (!app) {
    HVLOG_ERROR("No application object to terminate");
    return;
  }
  app->terminate();
}

long HVShutdownSequence::runAlert(hv::Alert& alert) {
  alert.windowLevel = kAlertWindowLevel;
  if (hv::Application* app = hv::Application::shared()) app->activateIgnoringOtherApps(true);
  return alert.runModal();
}

// ---- terminate request

hv::ApplicationDelegate::TerminateReply HVShutdownSequence::applicationShouldTerminate() {
  std::shared_ptr<HVMainBrowserWindowController> controller = ctx().mainBrowserWindowController;
  const bool errorShutdown = controller && controller->appShutdownRequested();

  // Processes on the exit list are killed and the window closed on every request, error shut-down
  // or not, before the reply is chosen.
  if (ctx().processManager) ctx().processManager->processKillLOnExlitList();
  if (controller) controller->close();

  // An ordinary quit terminates at once; only a controller flagged by setAppShutdownRequested
  // takes the alert path below.
  if (!errorShutdown) return hv::ApplicationDelegate::TerminateReply::Now;

  // The error path answers Later, so termination waits until
  // replyToApplicationShouldTerminate(true) comes from the alert's end.
  hv::Alert alert;
  alert.messageText = controller->errorMsg();
  alert.addButton(hv::Bundle::main().localizedString("OK", "OK"));
  alert.alertStyle = hv::AlertStyle::Critical;
  alert.windowLevel = kAlertWindowLevel;

  std::shared_ptr<hv::Window> cover = controller->coverWindow();
  // With a blackout controller and a cover window, the alert runs as a sheet on the cover, which
  // is lowered to level 0 first; the answer goes through alertDidEnd via a weak delegate pointer,
  // so a delegate already freed gets no call.
  if (ctx().backgroundWindowController && cover) {
    cover->setLevel(0);
    std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();
    alert.beginSheetModalForWindow(cover, [weak](long response) {
      if (auto strong = weak.lock()) strong->shutdown().alertDidEnd(response);
    });
  } else if (runAlert(alert) == hv::kAlertFirstButtonReturn) {
    if (hv::Application* app = hv::Application::shared()) app->replyToApplicationShouldTerminate(true);
  }
  return hv::ApplicationDelegate::TerminateReply::Later;
}

// The sheet's response code is ignored: any end of the sheet lets termination proceed.
void HVShutdownSequence::alertDidEnd(long) {
  if (hv::Application* app = hv::Application::shared()) app->replyToApplicationShouldTerminate(true);
}

// ---- termination

void HVShutdownSequence::applicationWillTerminate() {
  HVSettings& settings = HVSettings::settings();
  ExitCode::init().setExitCode(0);

  HVLOG_INFO("app will terminate.. executing clean up code");
  // The reports that often come just before the end (a violation's) go out first.
  HVServiceInterface::finishReports();
  // The run ends here: nothing of it is to go on meanwhile. The pause, then the clean-up in
  // its order, the desktop's tools and the end-of-session scripts waited for one by one.
  hv::MainLoopWaitAllowed cleanUp("the pause and the clean-up at the end of the run");
  // A blocking sleep of kTerminationPause (2 s) of clock time, allowed under the wait guard named
  // for it; nothing on the main loop runs meanwhile.
  hv::Clock::shared().sleepFor(kTerminationPause);

  // The cookie policy is written back only when start-up recorded the original one and it was not
  // Always.
  if (ctx().originalCookieStorageSettingKnown &&
      ctx().originalCookieStorageSetting != static_cast<uint64_t>(HVCookieAcceptPolicy::Always))
    HVSystemServices::shared().setCookieAcceptPolicy(
        static_cast<HVCookieAcceptPolicy>(ctx().originalCookieStorageSetting));

  // The process manager is stopped before the lockdown is undone.
  if (ctx().processManager) ctx().processManager->stopProcessManager();

  // This run's own session, or the one of a run that ended without its clean-up: its
  // settings are put back here. A run that is still going keeps everything.
  const bool ownSession = ctx().relaunchGuardWritten;
  // The ended run's settings only while its guard is still there: its monitor may have put
  // them back since and a newer run locked down, whose lockdown waits for this lock.
  hv::Result<std::unique_ptr<hv::InstanceLock>> settingsLock = std::unique_ptr<hv::InstanceLock>();
  // True only when the settings lock was taken and the guard on disk still matches endedRunGuard,
  // the one read at this start.
  bool endedRun = false;
  if (ctx().relaunchGuardOfEndedRun) {
    settingsLock = HVRelaunchGuard::lockSettings();
    if (!settingsLock.ok())
      HVLOG_ERROR("The ended run's settings are left to its monitor or the next start: {}",
                  settingsLock.error().description);
    else if (!(endedRun = HVRelaunchGuard::stillGuardsTheEndedRun(ctx().endedRunGuard)))
      HVLOG_INFO("The ended run's relaunch guard is gone or another run's: its settings are not put back here");
  }
  // With neither session, restored stays true and the lockdown is not touched.
  if (!ownSession && !endedRun)
    HVLOG_INFO("This start did not write the relaunch guard: the lockdown and guard are left as they are");

  // Example: own session with automatic assessment on leaves the lockdown alone and restored true,
  // so the guard decision below sees settingsBack true. A lockdown object is created here when
  // this start never made one, as for an ended run's clean-up.
  bool restored = true;
  if ((ownSession || endedRun) && !settings.enableAutomaticAssessment()) {
    if (!ctx().systemLockdown) ctx().systemLockdown = HVSystemLockdown::create();
    ctx().systemLockdown->stopLockdown();
    restored = ctx().systemLockdown->restoreComplete();
  }

  if (ctx().lidCloseDetection) ctx().lidCloseDetection->teardownLidNotifications();

  // The settings lock, when held, stays taken across stopLockdown and this decision, and is
  // released only afterwards.
  removeRelaunchGuardIfRunEnded(ownSession || endedRun, restored);
  if (settingsLock.ok()) settingsLock->reset();

  if (ctx().snapshotManager) ctx().snapshotManager->stopWatching();
  if (ctx().cacheManager) ctx().cacheManager->stopCacheManager();

  // The end-of-session scripts run only for this start's own session, never for an ended run it
  // cleaned up.
  if (ownSession) sessionEnded();
}

void HVShutdownSequence::removeRelaunchGuardIfRunEnded(bool callersRun, bool settingsBack) {
  // SettingsNotBack is logged as an error, any other reason at info level; an empty reason logs
  // nothing.
  const HVRelaunchGuard::Removal decision = HVRelaunchGuard::removeIfRunEnded(callersRun, settingsBack).decision;
  if (decision == HVRelaunchGuard::Removal::SettingsNotBack)
    HVLOG_ERROR("{}", HVRelaunchGuard::reasonItStays(decision));
  else if (const char* why = HVRelaunchGuard::reasonItStays(decision); *why)
    HVLOG_INFO("{}", why);
}

void HVShutdownSequence::sessionEnded() {
  HVSettings& settings = HVSettings::settings();
  HVSecuritySetup& security = delegate_.security();
  // Order: post-flight script, Finder relaunch, then the logout script, which comes last.
  security.runPostflightApplescriptIfNeeded();
  if (settings.quitFinderOnLaunch()) security.relaunchFinder();
  if (settings.logoutAutomaticallyOnQuit()) security.runLogoutScriptAndForceLogout(settings.forceLogoutOnQuit());
  // The assertion ID is cleared only when the release returns 0; after a failed release it keeps
  // its value.
  if (int status = HVSystemServices::shared().releasePowerAssertion(ctx().assertionID); status != 0)
    HVLOG_DEBUG("Failed to release power assertion: {}", status);
  else
    ctx().assertionID = 0;
}

// ---- activation

void HVShutdownSequence::applicationDidBecomeActive() { delegate_.lockdown().configurePresentationOptions(); }

void HVShutdownSequence::applicationDidResignActive() {
  HVSettings& settings = HVSettings::settings();
  // Only in full-screen mode; the front application's name (or "(null)") goes to the system log
  // before any check.
  if (!settings.fullScreenBrowserWindow()) return;
  std::optional<hv::RunningApplication> front = hv::Workspace::shared().frontmostApplication();
  const std::string frontName = front ? front->name : std::string();
  hv::SystemLog::write(fmt::format("activeApp {}:", front ? front->name : std::string("(null)")));
  if (settings.allowUsersToSwitchBetweenWhitelistApps()) return;
  // Names compare case-insensitively: a permitted "Calculator" matches a front "calculator". With
  // no front application the name is empty and matches only an empty permitted entry.
  for (const std::string& permitted : settings.permittedApplications())
    if (hv::lowered(permitted) == hv::lowered(frontName)) return;
  // Any other front application brings this one back to the front.
  if (hv::Application* app = hv::Application::shared()) app->activateIgnoringOtherApps(true);
}

// ---- user session

void HVShutdownSequence::switchHandler(SessionEvent event) {
  // Reactivation is only logged; deactivation ends the run with code 7, but only when an error URL
  // is set, else it is only logged.
  if (event == SessionEvent::DidBecomeActive) {
    HVLOG_ERROR("Session Reactivated");
    return;
  }
  HVLOG_ERROR("Session Deactivated");
  std::optional<std::string> errorURL = HVSettings::settings().errorURL().stringValue();
  if (!errorURL || errorURL->empty()) return;
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  service.setErrorURL(errorURL);
  // The report goes out before the exit code is set and the page told.
  service.reportError("HVSessionActivityDetected", "0", "7", true, hv::Dictionary());
  setExitCodeAndNotify(7);
  terminate();
}

// ---- displays

std::string HVShutdownSequence::blackoutKeyForScreen(const HVScreen& screen) {
  // Coordinates are rounded to whole numbers: a frame (0, 0, 1920, 1080) named "Display" gives
  // "screen-0-0-1920-1080-Display". A moved or resized screen gets a new key and so a new window.
  return fmt::format("screen-{:.0f}-{:.0f}-{:.0f}-{:.0f}-{}", screen.frame.x, screen.frame.y, screen.frame.width,
                     screen.frame.height, screen.localizedName);
}

void HVShutdownSequence::screenParametersDidChange() {
  // The display monitor is asked on every change, even when no screen or no main window follows.
  if (ctx().processManager) ctx().processManager->displayMonitor();
  std::vector<HVScreen> screens = HVSystemServices::shared().screens();
  HVLOG_INFO("Number of connected screens: {}", screens.size());
  if (screens.empty()) return;
  // The first screen reported is taken as the main one; without a main window nothing else
  // changes, blackouts included.
  const HVScreen main = screens.front();
  if (!ctx().mainBrowserWindowController) return;

  resizeFullscreenWindowForEngineID(main);

  // With several screens, full-screen mode shows blackouts, otherwise the current one is hidden;
  // the return skips the lid check.
  if (screens.size() > 1) {
    if (HVSettings::settings().fullScreenBrowserWindow())
      showBlackoutWindowsOnNonMainScreens(screens, main);
    else if (ctx().backgroundWindowController)
      ctx().backgroundWindowController->hideBlackoutWindow();
    return;
  }

  // A single screen hides the blackout; the lid handling runs only for a closed lid with the
  // built-in display as that screen.
  if (ctx().backgroundWindowController) ctx().backgroundWindowController->hideBlackoutWindow();
  if (LidCloseDetection::lidClosed() && main.builtIn) {
    HVLOG_INFO("Laptop lid closed with only built-in display detected");
    if (ctx().lidCloseDetection) ctx().lidCloseDetection->handleLidClosedWithSingleDisplay();
  }
  HVLOG_INFO("Blackout window hidden");
}

void HVShutdownSequence::resizeFullscreenWindowForEngineID(const HVScreen& screen) {
  if (ctx().mainBrowserWindowController) ctx().mainBrowserWindowController->resizeFullscreenWindowForScreen(screen);
}

void HVShutdownSequence::showBlackoutWindowsOnNonMainScreens(const std::vector<HVScreen>& screens,
                                                             const HVScreen& mainScreen) {
  // The map lives in the shared start-up state, emptied by initializeClass.
  auto& blackouts = HVStartupState::shared().blackoutWindows;
  for (const HVScreen& screen : screens) {
    if (screen == mainScreen) continue;
    const std::string key = blackoutKeyForScreen(screen);
    auto existing = blackouts.find(key);
    // An existing window is reused only while a background controller is set; otherwise a new one
    // replaces the map's entry and becomes the background controller that the hide calls and the
    // terminate sheet use.
    if (ctx().backgroundWindowController && existing != blackouts.end() && existing->second) {
      HVLOG_INFO("Blackout window already exists for screen: {}, reapplying settings", key);
      existing->second->displayOnScreen(screen);
    } else {
      std::shared_ptr<HVBlackoutWindowController> controller = HVBlackoutWindowController::create();
      controller->displayOnScreen(screen);
      blackouts[key] = controller;
      HVLOG_INFO("Blackout window created for screen: {}", key);
      ctx().backgroundWindowController = controller;
    }
    HVLOG_INFO("Blackout window shown");
  }
}

// ---- configuration error shut-downs

void HVShutdownSequence::configFailedShutdown(const hv::Value& userInfo, bool fromNotification) {
  configurationShutdown(ConfigFailure::Configuration, userInfo, fromNotification);
}

void HVShutdownSequence::serverErrorShutdown(const hv::Value& userInfo, bool fromNotification) {
  configurationShutdown(ConfigFailure::Server, userInfo, fromNotification);
}

// The HTTP shut-down maps to the TLS kind, with its own texts and stored dictionary.
void HVShutdownSequence::httpErrorShutdown(const hv::Value& userInfo, bool fromNotification) {
  configurationShutdown(ConfigFailure::TLS, userInfo, fromNotification);
}

void HVShutdownSequence::configurationShutdown(ConfigFailure kind, const hv::Value& userInfo, bool fromNotification) {
  HVLOG_INFO("App quit because external config settings failed to load.");
  HVSettings& settings = HVSettings::settings();

  // The Configuration kind's texts and the external-error dictionary are the defaults; the two
  // other kinds replace all four.
  const char* titleKey = "Configuration Error";
  const char* bodyKey = "Configuration Error Body";
  const char* logFormat = "Configuration error: {}";
  const hv::Dictionary* stored = &settings.externalError();
  if (kind == ConfigFailure::Server) {
    titleKey = "Server Error";
    bodyKey = "Server Error Body";
    logFormat = "Server error: {}";
    stored = &settings.serverError();
  } else if (kind == ConfigFailure::TLS) {
    titleKey = "TLS Error";
    bodyKey = "TLS Error Body";
    logFormat = "TLS error: {}";
    stored = &settings.httpTLSError();
  }

  // The notification's dictionary, else the one the store kept for this kind.
  hv::Dictionary info;
  // The notification's dictionary is used only when it is one and not empty; start-up calls pass a
  // null value with false, so they always read the stored one.
  if (fromNotification && userInfo.asDictionary() && !userInfo.asDictionary()->empty())
    info = *userInfo.asDictionary();
  else if (stored && !stored->empty())
    info = *stored;

  hv::Alert alert;
  if (!info.empty()) {
    // fmt::runtime is needed since the format is chosen at run time; each holds one placeholder.
    HVLOG_ERROR("{}", fmt::format(fmt::runtime(logFormat), hv::Value(info).description()));
    // Missing "ErrorTitle" or "ErrorText" entries give empty texts.
    alert.messageText = info.get("ErrorTitle").stringValue().value_or("");
    alert.informativeText = info.get("ErrorText").stringValue().value_or("");
  } else {
    std::string body = hv::Bundle::main().localizedString(bodyKey, bodyKey);
    // For TLS, "%domain%" in the localised body becomes the service interface's domain.
    if (kind == ConfigFailure::TLS)
      body = hv::replacingOccurrences(body, "%domain%", HVServiceInterface::sharedInstance().getDomain());
    HVLOG_ERROR("{}", fmt::format(fmt::runtime(logFormat), body));
    alert.messageText = hv::Bundle::main().localizedString(titleKey, titleKey);
    alert.informativeText = body;
  }
  alert.addButton(hv::Bundle::main().localizedString("OK", "OK"));
  // The alert's answer is ignored; every button leads to the shut-down below.
  runAlert(alert);

  // Marks the controller so the terminate request that follows takes the error path in
  // applicationShouldTerminate.
  if (ctx().mainBrowserWindowController) ctx().mainBrowserWindowController->setAppShutdownRequested(true);
  setExitCodeAndNotify(1);
  // The loop spins kExitWait between the page's notice and termination, so its exit callbacks get
  // time to run.
  wait(kExitWait);
  terminate();
}
