/*
 * Drives a start from class set-up to the lockdown. initializeClass sets user defaults, the log
 * level and the URL-scheme handlers; performApplicationInitialization waits for a launch link,
 * creates the process manager and lid watcher, decides once whether the start is online, runs
 * applicationStartup and then the lockdown sequence. applicationStartup checks the install
 * location and the relaunch guard and installs the configuration-error observers even offline;
 * only online does it go on to external errors, the local-server window, the monitor copy,
 * updates, the virtual-machine check and the security set-up. Its results go into the delegate's
 * shared context, which the shut-down reads back (relaunchGuardWritten, relaunchGuardOfEndedRun,
 * endedRunGuard). Observers post to the main loop through a weak delegate pointer and are removed
 * by the destructor.
 */
#include "app/HVStartupSequence.h"

#include <fmt/format.h>

#include "app/HVAppDelegate.h"
#include "app/HVApplication.h"
#include "app/HVCompanionPrograms.h"
#include "app/HVLockdownSequence.h"
#include "app/HVOfflineStoreAccess.h"
#include "app/HVSecuritySetup.h"
#include "app/HVShutdownSequence.h"
#include "app/HVUpdateCheck.h"
#include "browser/HVLocalServerAddressWindowController.h"
#include "core/HVLoggingManager.h"
#include "core/HVMonitorHandover.h"
#include "core/HVRelaunchGuard.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "core/MLog.h"
#include "core/NBExtensions.h"
#include "core/OfflinePage.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/notification_center.h"
#include "hv/paths.h"
#include "hv/rolling_file_logger.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/LidCloseDetection.h"
#include "lockdown/NBProcessInfo.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVSystemPageServices.h"

namespace {

// Any bundle path containing this text counts as translocated.
constexpr const char* kTranslocationMarker = "/AppTranslocation/";
// Thirty turns of one second each.
constexpr int kURLEventWaitSteps = 30;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fills the "%@" (or "%1$@", "%2$@") placeholders of a localised format with the values in
// order; nothing else of the format is interpreted.
std::string fillPlaceholders(const std::string& format, const std::vector<std::string>& values) {
  // Example: "%@ at %@" with {"A", "/x"} gives "A at /x"; "%2$@ %1$@" with {"a", "b"} gives "b a";
  // "%%" gives "%". A placeholder past the values gives empty text, and any other "%" sequence is
  // copied as it stands.
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A lone '%' at the very end falls through and is copied unchanged.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        // The sequential counter advances on every "%@" and is separate from the positional forms,
        // which read their index directly.
        out += next < values.size() ? values[next] : std::string();
        ++next;
        ++i;
        continue;
      }
      if (i + 3 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' && format[i + 2] == '$' &&
          format[i + 3] == '@') {
        // Only one digit is read, so positions 1 to 9 map to indexes 0 to 8.
        size_t index = static_cast<size_t>(format[i + 1] - '1');
        out += index < values.size() ? values[index] : std::string();
        i += 3;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::optional<std::string> infoString(const char* key) {
  return hv::Bundle::main().objectForInfoDictionaryKey(key).stringValue();
}

// Logs at error level and to the system log, as the copy steps do.
void logCopyStepError(const hv::Status& status) {
  // A successful status gives "(null)"; callers pass the status of each removal whether it failed
  // or not, so each one writes a line either way.
  std::string text = status ? std::string("(null)") : status.error().description;
  HVLOG_ERROR("error {}", text);
  hv::SystemLog::write(fmt::format("error {}", text));
}

}  // namespace

HVStartupSequence::HVStartupSequence(HVAppDelegate& delegate) : delegate_(delegate) {}

// Removing observers here keeps the notification centres from calling into a sequence that is
// gone.
HVStartupSequence::~HVStartupSequence() { removeObservers(); }

HVAppDelegateContext& HVStartupSequence::ctx() { return delegate_.context(); }

std::string HVStartupSequence::relaunchGuardPath() { return HVRelaunchGuard::path(); }

// ---- class set-up

void HVStartupSequence::initializeClass() {
  // Initial logging is on only until setupInitialConfiguration turns it off and applies the
  // logging setting.
  HVLoggingManager::logManager().enableInitialLogging();

  hv::UserDefaults& defaults = hv::UserDefaults::standard();
  defaults.setBool("NSAutomaticQuoteSubstitutionEnabled", false);
  defaults.setBool("WebKitDebugFullPageZoomPreferenceKey", true);
  defaults.setBool("NSAutomaticInlinePredictionEnabled", false);
  defaults.removeObject("SUSkippedVersion");
  // MLogMinLevel is registered as the text "7" and read back through intValue below, giving 7
  // unless a stored value differs.
  defaults.registerDefaults(hv::Dictionary{{"MLogMinLevel", hv::Value("7")},
                                           {"NSAutomaticSpellingCorrectionEnabled", hv::Value(false)},
                                           {"WebContinuousSpellCheckingEnabled", hv::Value(false)}});

  // Starts each run with no blackout windows known to screenParametersDidChange.
  HVStartupState::shared().blackoutWindows.clear();

  MLog::setLogMinLevel(static_cast<int32_t>(defaults.objectForKey("MLogMinLevel").intValue()));

  const hv::Bundle& bundle = hv::Bundle::main();
  std::string bundleID = bundle.bundleIdentifier().value_or("");
  const hv::Array* urlTypes = bundle.objectForInfoDictionaryKey("CFBundleURLTypes").asArray();
  // Without URL types no scheme is registered.
  if (!urlTypes) return;
  HVSystemServices& system = HVSystemServices::shared();
  for (const hv::Value& type : *urlTypes) {
    const hv::Dictionary* dict = type.asDictionary();
    const hv::Array* schemes = dict ? dict->get("CFBundleURLSchemes").asArray() : nullptr;
    if (!schemes) continue;
    for (const hv::Value& scheme : *schemes) {
      std::optional<std::string> name = scheme.stringValue();
      // Schemes already handled by this bundle are skipped; a failed registration is only a
      // warning.
      if (!name || system.defaultHandlerForURLScheme(*name) == bundleID) continue;
      if (int status = system.setDefaultHandlerForURLScheme(*name, bundleID); status != 0)
        HVLOG_WARNING("error registering default url scheme: {}", status);
    }
  }
}

// ---- initialisation

void HVStartupSequence::performApplicationInitialization() {
  HVLOG_INFO("Application initialization started");

  // A launch link is being turned into the custom default URL; its result must be in.
  // The handler's host check ends within its 20-second time-out, so the wait is bounded
  // a little beyond that (it could otherwise never end if this ran inside the handler).
  for (int waited = 0; waited < kURLEventWaitSteps; ++waited) {
    HVApplication* app = HVApplication::sharedInstance();
    if (!app || !app->isHandleURLEventRunning()) break;
    hv::RunLoop::current().runFor(1.0);
    if (waited + 1 == kURLEventWaitSteps) HVLOG_WARNING("Launch link still being handled; going on without it");
  }

  HVOfflineStoreAccess& offline = HVOfflineStoreAccess::shared();
  ctx().offlinePage = &OfflinePage::sharedInstance();
  std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();
  // Lets the offline page run the whole initialisation again; once the delegate is gone the call
  // does nothing.
  ctx().offlinePage->setPerformApplicationInitialization([weak] {
    if (auto strong = weak.lock()) strong->performApplicationInitialization();
  });
  HVSettings& settings = HVSettings::settings();

  HVLaunchIdentity& identity = HVStartupState::shared().launchIdentity;
  // Missing settings give empty values; the identity feeds the offline page text below.
  identity.program = settings.programID().stringValue().value_or("");
  identity.environment = settings.environment().stringValue().value_or("");
  identity.language = settings.language().stringValue().value_or("");

  ctx().processManager = HVProcessManager::create();
  if (ctx().processManager)
    ctx().processManager->setDelayedClipboardWipeGate(&HVSystemPageServices::delayedClipboardWipeAllowed);
  ctx().lidCloseDetection = LidCloseDetection::create();

  // One look decides the whole start: the network's state can change while the start runs
  // (a background check answers on the loop), and a start that skipped the network's steps
  // (the security set-up, the virtual machine check) must not go on as if it were online.
  const bool online = offline.isNetworkActive();
  ctx().startOnline = online;
  applicationStartup(online);
  // Observers are installed after applicationStartup on both paths.
  setupNotificationObservers();

  // The offline path runs the lockdown only; media permissions, AAC security, lid notifications,
  // the panel and the offline-page store are skipped.
  if (!online) {
    HVLOG_INFO("No internet so offline page will be loaded");
    HVStartupState::shared().offlinePageText = offline.offlinePageText(identity);
    delegate_.lockdown().runLockdownSequence();
    return;
  }

  HVStartupState::shared().offlinePageText.reset();
  delegate_.lockdown().handleMediaPermissions();
  if (ctx().processManager) ctx().processManager->enableSecurityWithAAC();
  delegate_.lockdown().runLockdownSequence();
  // Lid notifications are set up only when a closed lid does not end the run.
  if (!settings.ExitOnLidClose() && ctx().lidCloseDetection) ctx().lidCloseDetection->setupLidNotifications();
  delegate_.lockdown().showPanel();
  HVLOG_INFO("Storing Offline Page");
  offline.storeOfflinePage();
}

void HVStartupSequence::applicationStartup(bool online) {
  HVLOG_INFO("applicationStartup.");
  HVSettings& settings = HVSettings::settings();

  // The location check, the relaunch guard (unless internet was restored) and the initial
  // configuration run before the online test, so offline starts get them too.
  checkRunningAppDirectory();
  if (!HVStartupState::shared().internetRestored()) terminatelaunchingloop();
  setupInitialConfiguration(settings);

  if (!online) return;

  // An installation-only launch shows its completion alert and exits with 0 before any online
  // step.
  if (settings.quitHalvane()) {
    handleCompletionAndExit();
    return;
  }
  // Each flagged error runs its shut-down (alert, code 1, terminate) here, before the engine log
  // line.
  handleExternalErrors(settings);
  configureWebViewEngine(settings);
  // Holding Option alone stops the start here: no monitor copy, updates, virtual-machine check or
  // security set-up.
  if (shouldShowLocalServerAddressWindow()) return;
  cleanupAndSetupComponents();
  if (settings.automaticallyCheckForUpdates()) delegate_.updateCheck().performUpdateChecks();
  handleVirtualMachineCheck(settings);
  // The security set-up comes after the virtual-machine check, so a start the user closes there
  // never reaches it.
  delegate_.security().performSecuritySetup();
  if (settings.getLogWriteMultipleLogFiles()) moveInitialLogsToApplicationDirectory();
}

// ---- install location

void HVStartupSequence::checkRunningAppDirectory() {
  // Only when the Gatekeeper setting asks for it.
  if (!HVSettings::settings().getExitOnGateKeeperNotarized()) return;
  std::optional<std::string> quarantine = delegate_.security().getQuarantine();
  HVLOG_INFO("Quarantine string: {}", quarantine.value_or("(null)"));
  if (!quarantine || quarantine->size() < 2) return;
  // The first field runs up to the first ';' (the whole text if none); it passes when it starts
  // with "01" or "03", as do a missing attribute and one under two characters. Anything else
  // brings up the invalid-location alert.
  std::string first = quarantine->substr(0, quarantine->find(';'));
  if (first.size() >= 2 && (first.compare(0, 2, "01") == 0 || first.compare(0, 2, "03") == 0)) return;
  createInvalidLocationAlert();
}

std::optional<std::string> HVStartupSequence::getOriginalAppPath() {
  const hv::Bundle& bundle = hv::Bundle::main();
  const std::string running = bundle.bundlePath();
  // Sets appNameString in the context as a side effect, read by the loop below.
  ctx().appNameString = hv::lastPathComponent(running);
  std::optional<std::string> bundleID = bundle.bundleIdentifier();
  if (!bundleID) return std::nullopt;
  for (const std::string& path : HVSystemServices::shared().applicationPathsForBundleIdentifier(*bundleID)) {
    // The running copy and translocated paths are skipped; the first other registered path with
    // the same bundle name is returned.
    if (path == running || contains(path, kTranslocationMarker)) continue;
    if (hv::lastPathComponent(path) == ctx().appNameString) return path;
  }
  return std::nullopt;
}

// Nullopt when there is no bundle ID or no registered path; otherwise the list may still be empty
// after filtering, and unlike getOriginalAppPath it keeps the running copy's path.
std::optional<std::vector<std::string>> HVStartupSequence::getAllAppPathsWithSameName() {
  const hv::Bundle& bundle = hv::Bundle::main();
  std::optional<std::string> bundleID = bundle.bundleIdentifier();
  if (!bundleID) return std::nullopt;
  std::vector<std::string> registered = HVSystemServices::shared().applicationPathsForBundleIdentifier(*bundleID);
  if (registered.empty()) return std::nullopt;
  const std::string name = hv::lastPathComponent(bundle.bundlePath());
  std::vector<std::string> paths;
  for (const std::string& path : registered)
    if (!contains(path, kTranslocationMarker) && hv::lastPathComponent(path) == name) paths.push_back(path);
  return paths;
}

bool HVStartupSequence::isCurrentPathTranslocated() {
  return contains(hv::Bundle::main().bundlePath(), kTranslocationMarker);
}

void HVStartupSequence::createInvalidLocationAlert() {
  ctx().appName = infoString("CFBundleDisplayName").value_or("");
  HVLOG_INFO("App Name: {}", ctx().appName);
  std::optional<std::string> original = getOriginalAppPath();

  hv::Alert alert;
  alert.messageText = hv::Bundle::main().localizedString("Attention Required", "Attention Required");
  // "(null)" stands in the text when no other installed copy was found.
  alert.informativeText = fillPlaceholders(
      hv::Bundle::main().localizedString("GateKeeper Error Body",
                                         "%@ cannot run from this location. Quit and open the copy installed at %@."),
      {ctx().appName, original.value_or("(null)")});
  alert.addButton(hv::Bundle::main().localizedString("Quit", "Quit"));
  // Quit is the only button, so closing the alert terminates the run.
  if (delegate_.exitPath().runAlert(alert) == hv::kAlertFirstButtonReturn) delegate_.exitPath().terminate();
}

// Builds the texts only; nothing is shown here.
HVStartupSequence::AlertTexts HVStartupSequence::createMultipleInstallationsAlert(
    const std::vector<std::string>& paths) {
  std::string name = infoString("CFBundleDisplayName").value_or("Halvane");
  AlertTexts texts;
  texts.messageText = "Multiple Installations Found";
  texts.informativeText = fmt::format(
      "The update can't continue because multiple {} installations were found. Delete one of the instances listed "
      "below, then restart the update.\n\n",
      name);
  // Paths are numbered from 1: two paths give "1. /A\n2. /B\n" after the fixed text.
  for (size_t i = 0; i < paths.size(); ++i) texts.informativeText += fmt::format("{}. {}\n", i + 1, paths[i]);
  texts.buttons.push_back(hv::Bundle::main().localizedString("OK", "OK"));
  return texts;
}

// ---- relaunch guard

void HVStartupSequence::terminatelaunchingloop() {
  const std::string path = relaunchGuardPath();
  // existsNoFollow also counts a symbolic link at the path as a guard already present.
  if (hv::files::existsNoFollow(path)) {
    // A run that is still going keeps its guard and lockdown; one that ended without its
    // clean-up (browser and monitor gone) has its settings put back at this start's exit.
    ctx().endedRunGuard = HVRelaunchGuard::read();
    // The guard belongs to an ended run when no other live run holds it; only then does
    // applicationWillTerminate put that run's settings back, under the settings lock.
    ctx().relaunchGuardOfEndedRun = !HVRelaunchGuard::heldByAnotherLiveRun();
    if (ctx().relaunchGuardOfEndedRun)
      HVLOG_INFO("The run that wrote the relaunch guard has ended: its settings are put back at this start's exit");
    hv::Alert alert;
    alert.messageText = "Relaunch Required";
    alert.informativeText = "The application needs to be relaunched.";
    alert.addButton("OK");
    delegate_.exitPath().runAlert(alert);
    HVLOG_INFO("Relaunch Required Alert Triggered");
    // The browser is closed through a fresh page object, not the main window's one;
    // relaunchGuardWritten stays false, so this start's exit leaves its own lockdown untouched.
    auto page = std::make_shared<HVJavaScriptAccessible>();
    page->closeBrowser();
    return;
  }
  // A failed write leaves relaunchGuardWritten false, so the exit clean-up treats the session as
  // not its own.
  if (hv::Status written = HVRelaunchGuard::write(); !written) {
    HVLOG_ERROR("Error creating plist: {}", written.error().description);
    return;
  }
  ctx().relaunchGuardWritten = true;
  HVLOG_INFO("Plist written to: {}", path);
}

// ---- configuration

void HVStartupSequence::setupInitialConfiguration(HVSettings& settings) {
  HVLoggingManager& logging = HVLoggingManager::logManager();
  // Logging is reset on every call; the observers below are added only once.
  logging.disableInitialLogging();
  if (settings.loggingEnabled()) logging.enableLogging();

  if (configurationObserversInstalled_) return;
  configurationObserversInstalled_ = true;
  // The store may post from a worker; the shut-downs run their alerts on the main loop.
  auto observe = [this](const char* name, void (HVShutdownSequence::*handler)(const hv::Value&, bool)) {
    std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();
    defaultCenterObservers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, [weak, handler](const hv::Notification& note) {
          hv::Value info = note.userInfo;
          hv::RunLoop::main().post([weak, handler, info] {
            if (auto strong = weak.lock()) (strong->shutdown().*handler)(info, true);
          });
        }));
  };
  observe(kHVSettingsExternalConfigFailed, &HVShutdownSequence::configFailedShutdown);
  observe(kHVSettingsServerError, &HVShutdownSequence::serverErrorShutdown);
  // A failed secure connection maps to the HTTP shut-down, which shows the TLS texts.
  observe(kSecureConnectionFailed, &HVShutdownSequence::httpErrorShutdown);
}

void HVStartupSequence::handleCompletionAndExit() {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = "Installation Complete. Shortcut added to your desktop.";
  alert.addButton(hv::Bundle::main().localizedString("OK", "OK"));
  delegate_.exitPath().runAlert(alert);
  // Exit code 0 once the user closes the alert.
  delegate_.exitPath().exitWithCode(0);
}

void HVStartupSequence::handleExternalErrors(HVSettings& settings) {
  // All three flags are checked in order and independently, so more than one shut-down can run.
  if (settings.externalErrorOccured()) delegate_.shutdown().configFailedShutdown(hv::Value(), false);
  if (settings.externalServerError()) delegate_.shutdown().serverErrorShutdown(hv::Value(), false);
  if (settings.externalhttpTLSError()) delegate_.shutdown().httpErrorShutdown(hv::Value(), false);
}

void HVStartupSequence::configureWebViewEngine(HVSettings& settings) {
  // Only writes a line to the system log: "Using WebView" for engine ID 6, "Using WKWebView" for
  // any other.
  hv::SystemLog::write(settings.halvaneEngineID() == 6 ? "Using WebView" : "Using WKWebView");
}

bool HVStartupSequence::shouldShowLocalServerAddressWindow() {
  // Option must be down with neither Control nor Command; only then does the local-server address
  // window open and the online start stop.
  if (!nb::isOptionKeyDown() || nb::isControlKeyDown() || nb::isCommandKeyDown()) return false;
  ctx().isShowingLocalServerAddressWindow = true;
  ctx().localServerAddressWindowController = HVLocalServerAddressWindowController::create();
  ctx().localServerAddressWindowController->showWindow();
  return true;
}

// ---- monitor copy

void HVStartupSequence::cleanupAndSetupComponents() {
  namespace companion = HVCompanionPrograms;
  const std::string updaterFolder = hv::Paths::expandTilde(companion::kUpdaterFolder);
  const std::string monitorFolder = hv::Paths::expandTilde(companion::kMonitorFolder);
  ctx().ornMonitorApplicationSupportPath = monitorFolder;
  const std::string source = companion::pathInBundle(companion::kMonitorBundleName);

  // The updater's bundle and watcher are removed one by one, then the whole updater folder after
  // the monitor copy.
  for (const char* item : {companion::kUpdaterBundleName, companion::kWatcherExecutableName}) {
    std::string path = hv::Paths::join(updaterFolder, item);
    if (hv::files::existsNoFollow(path)) logCopyStepError(hv::files::remove(path));
  }

  ctx().hvMonitorPathInApplicationSupport = hv::Paths::join(monitorFolder, companion::kMonitorBundleName);
  // A monitor finishing an earlier run removes the copy only while no other browser runs,
  // under this lock: the fresh copy is never taken for its own.
  hv::Result<std::unique_ptr<hv::InstanceLock>> monitorLock = HVMonitorHandover::lockAgentAndCopy();
  if (!monitorLock.ok())
    HVLOG_ERROR("The monitor's copy is replaced all the same without its {}", monitorLock.error().description);
  if (hv::files::existsNoFollow(ctx().hvMonitorPathInApplicationSupport))
    logCopyStepError(hv::files::remove(ctx().hvMonitorPathInApplicationSupport));

  if (!hv::files::isDirectory(monitorFolder)) {
    // The monitor folder is created with mode 0755 when missing; a failure is logged and the copy
    // below still runs.
    if (hv::Status made = hv::files::createDirectory(monitorFolder, 0755, true); !made)
      HVLOG_ERROR("error {}", made.error().description);
  }

  // A failed copy is logged at info level only; the start goes on without a fresh monitor copy.
  if (hv::Status copied = hv::files::copy(source, ctx().hvMonitorPathInApplicationSupport); !copied)
    HVLOG_INFO("error {}", copied.error().description);
  // The lock is released right after the copy, before the updater folder goes.
  if (monitorLock.ok()) monitorLock->reset();

  if (hv::files::existsNoFollow(updaterFolder)) logCopyStepError(hv::files::remove(updaterFolder));
}

// ---- virtual-machine applications

void HVStartupSequence::handleVirtualMachineCheck(HVSettings& settings) {
  if (!settings.quitAllAppsOnLaunch()) return;
  // Each turn rescans the process names; "Try Again" loops until no virtual-machine process is
  // seen.
  for (;;) {
    bool vmware = false, parallels = false, virtualBox = false;
    for (const std::string& name : NBProcessInfo::sharedProcessInfo().allProcessNames()) {
      // Names must match exactly, case included.
      vmware = vmware || name == "vmware";
      parallels = parallels || name == "Parallels";
      virtualBox = virtualBox || name == "VirtualBox";
    }
    if (!vmware && !parallels && !virtualBox) return;

    // Precedence is Parallels, then VirtualBox, then VMware: with both vmware and VirtualBox
    // running the text names "Sun VirtualBox".
    const std::string product = parallels ? "Parallels" : virtualBox ? "Sun VirtualBox" : "VMware Fusion";
    hv::Alert alert;
    alert.messageText = "Virtual Machine is Active";
    alert.informativeText = fmt::format(
        "{} cannot start until all applications have quit. To prevent any loss of data, please quit {} properly by "
        "shutting down or suspending all open virtual machines. You can try again after you quit {}.",
        settings.realAppName(), product, product);
    alert.addButton("Try Again");
    alert.addButton("Close");
    if (delegate_.exitPath().runAlert(alert) == hv::kAlertFirstButtonReturn) continue;

    HVLOG_INFO("App quit because user needs to manually quit one or more virtual machine apps running.");
    // Closing ends the run with code 5: the page is told, the loop spins kExitWait, then
    // terminate.
    delegate_.exitPath().setExitCodeAndNotify(5);
    delegate_.exitPath().wait(HVShutdownSequence::kExitWait);
    delegate_.exitPath().terminate();
    return;
  }
}

// ---- initial log

void HVStartupSequence::moveInitialLogsToApplicationDirectory() {
  HVLOG_INFO("moveInitLogsToTheHalvane Called");
  std::optional<std::string> source = MLog::initFilePath();
  if (!source || source->empty()) {
    HVLOG_WARNING("Initial log path is nil or empty");
    return;
  }
  if (!hv::files::exists(*source)) {
    HVLOG_WARNING("Initial log file does not exist at path: '{}'", *source);
    return;
  }
  // The target folder is the log folder named after the process; it is not created here, so its
  // absence only warns.
  const std::string folder = hv::Paths::join(hv::Paths::logs(), hv::LogFileManager::processName());
  if (!hv::files::isDirectory(folder)) {
    HVLOG_WARNING("{}: Directory does not exist", folder);
    return;
  }
  const std::string target = hv::Paths::join(folder, hv::lastPathComponent(*source));
  HVLOG_INFO("Attempting to move initial log file from '{}' to '{}'", *source, target);
  if (hv::Status moved = hv::files::move(*source, target); !moved) {
    HVLOG_WARNING("Failed to move initial log file from '{}' to '{}': {}", *source, target, moved.error().description);
    return;
  }
  HVLOG_INFO("Successfully moved initial log file to '{}'", target);
  // A source still present after a reported move is warned about, the success line having been
  // logged already.
  if (hv::files::exists(*source)) HVLOG_WARNING("Failed to move file from '{}'to {}", *source, target);
}

// ---- observers

void HVStartupSequence::setupNotificationObservers() {
  // Installed once per sequence; session switches and screen changes are all posted to the main
  // loop.
  if (sessionObserversInstalled_) return;
  sessionObserversInstalled_ = true;
  // Handled on the main loop, by the delegate while it lives.
  std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();
  auto onMain = [weak](std::function<void(HVAppDelegate&)> action) {
    hv::RunLoop::main().post([weak, action] {
      if (auto strong = weak.lock()) action(*strong);
    });
  };
  hv::NotificationCenter& workspace = HVSystemServices::workspaceNotificationCenter();
  workspaceObservers_.push_back(
      workspace.addObserver(kWorkspaceSessionDidBecomeActiveNotification, nullptr, [onMain](const hv::Notification&) {
        onMain([](HVAppDelegate& d) { d.shutdown().switchHandler(HVShutdownSequence::SessionEvent::DidBecomeActive); });
      }));
  workspaceObservers_.push_back(
      workspace.addObserver(kWorkspaceSessionDidResignActiveNotification, nullptr, [onMain](const hv::Notification&) {
        onMain([](HVAppDelegate& d) { d.shutdown().switchHandler(HVShutdownSequence::SessionEvent::DidResignActive); });
      }));
  defaultCenterObservers_.push_back(hv::NotificationCenter::defaultCenter().addObserver(
      kApplicationDidChangeScreenParametersNotification, nullptr, [onMain](const hv::Notification&) {
        onMain([](HVAppDelegate& d) { d.shutdown().screenParametersDidChange(); });
      }));
}

void HVStartupSequence::removeObservers() {
  // Each identifier is removed from the centre that issued it; the lists are then cleared, so a
  // second call does nothing.
  for (uint64_t id : defaultCenterObservers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  for (uint64_t id : workspaceObservers_) HVSystemServices::workspaceNotificationCenter().removeObserver(id);
  defaultCenterObservers_.clear();
  workspaceObservers_.clear();
}
