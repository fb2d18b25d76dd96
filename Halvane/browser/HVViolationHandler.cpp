/*
 * Reacts, for one main window, to the process manager's findings. observe() registers one closure
 * per finding, each capturing this, and the destructor removes them. For blacklisted processes and
 * non-permitted apps, the handler walks the manager's current list, skips names in the
 * process-wide temporary ignore set, and then either ends the run, loads the configured violation
 * page, or asks the page's ProcessAlert and acts on its answer. busy_ keeps a second notification
 * from re-entering while the page is being asked, and ended_ stops those two handlers after
 * termination begins. Paused apps are only reported, and a display finding always ends the run.
 */
#include "browser/HVViolationHandler.h"

#include "browser/HVBrowserExit.h"
#include "browser/HVBrowserReports.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/HVProcessManager.h"

namespace {

constexpr int32_t kNonPermittedExitCode = 4;
constexpr int32_t kBlacklistExitCode = 5;
constexpr int32_t kDisplayConfigExitCode = 15;

// The configured BlacklistProcessShutdown message with %process% replaced by the name, or an empty
// string when no such message exists.
std::string shutdownText(const std::string& name) {
  hv::Dictionary substitutions{{"%process%", hv::Value(name)}};
  return HVDisplayableTextMessages::sharedTextMessages()
      .messageForKey("BlacklistProcessShutdown", &substitutions)
      .value_or("");
}

// A localised format with one "%@" for the name (the key itself when untranslated).
std::string localizedWithName(const char* key, const std::string& name) {
  return hv::replacingOccurrences(hv::Bundle::main().localizedString(key), "%@", name);
}

// The alert's button is a literal "OK", not localised; its title and body are.
void showAlert(const char* title, const std::string& name) {
  hv::Alert alert;
  alert.messageText = hv::Bundle::main().localizedString(title);
  alert.informativeText = shutdownText(name);
  alert.addButton("OK");
  (void)hvbrowser::runExitAlert(alert);  // one button
}

// Marks the handler busy while it may spin the loop waiting for the page.
class BusyScope {
 public:
  // Resets the flag on every way out of the handler, including the early returns inside its loop.
  explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
  ~BusyScope() { busy_ = false; }

 private:
  bool& busy_;
};

}  // namespace

HVViolationHandler::HVViolationHandler(HVViolationWindow& window, std::shared_ptr<HVViolationPage> page)
    : window_(window), page_(std::move(page)) {
  // The set is the page object's, process-wide: a new window starts it afresh.
  HVJavaScriptAccessible::clearTemporaryIgnoreSet();
}

HVViolationHandler::~HVViolationHandler() { removeObservers(); }

void HVViolationHandler::removeObservers() {
  // Also run by observe(), so calling observe() again never leaves two sets of closures
  // registered.
  for (auto id : observers_) hv::NotificationCenter::defaultCenter().removeObserver(id);
  observers_.clear();
}

void HVViolationHandler::observe(std::shared_ptr<HVProcessManager> processManager, bool displayConfiguration) {
  removeObservers();
  processManager_ = std::move(processManager);
  // With no manager the handler observes nothing, and both finding handlers return at once.
  if (!processManager_) return;
  auto& center = hv::NotificationCenter::defaultCenter();
  // Only notifications posted by this manager object reach the closures.
  const void* sender = processManager_.get();
  // The closures hold a raw this, which stays valid only because the destructor removes them
  // first.
  observers_.push_back(center.addObserver(HVProcessManagerBlacklistProcessRunningNotification, sender,
                                          [this](const hv::Notification& n) { blacklistProcessRunning(&n); }));
  observers_.push_back(center.addObserver(HVProcessManagerNonWhitelistApplicationRunningNotification, sender,
                                          [this](const hv::Notification& n) { nonWhitelistAppRunning(&n); }));
  observers_.push_back(center.addObserver(HVProcessManagerApplicationPausedNotification, sender,
                                          [this](const hv::Notification& n) { nonWhitelistAppSuspended(n); }));
  if (displayConfiguration)
    observers_.push_back(center.addObserver(HVProcessManagerDisplayConfigNotification, sender,
                                            [this](const hv::Notification& n) { displayConfigDetected(n); }));
}

std::string HVViolationHandler::violationURLText(const std::string& pattern, const std::string& errorType,
                                                 const std::string& name) {
  // The error type is replaced first, then the encoded name. Example: pattern
  // "err?t=%errortype%&p=%process%", type "2" and name "My App" give "err?t=2&p=My%20App".
  return hv::replacingOccurrences(hv::replacingOccurrences(pattern, "%errortype%", errorType), "%process%",
                                  hv::percentEncode(name, hv::CharSet::queryValueAllowed()));
}

hv::Dictionary HVViolationHandler::browserState(const hv::Notification* notification) const {
  // "2" only when the notification came from the current manager and the manager has scanned; a
  // null notification, missing object, other sender or no scan gives "1".
  const bool scanned = notification && notification->object && processManager_ &&
                       notification->object == processManager_.get() && processManager_->processManagerHasScanned();
  return hv::Dictionary{{"BrowserState", hv::Value(scanned ? "2" : "1")}};
}

void HVViolationHandler::terminateWithExitCode(int32_t code, bool wait) {
  // Set first, so the finding handlers return at once for anything arriving afterwards, including
  // during the wait.
  ended_ = true;
  hvbrowser::setExitCodeAndNotify(code);
  if (wait) hvbrowser::exitWait(3.0);
  hvbrowser::terminate();
}

bool HVViolationHandler::handleConfiguredViolationPage(const std::optional<std::string>& pattern, const char* which,
                                                       const std::string& errorType, const std::string& name) {
  // False for a missing or empty pattern, or for text that parses to no URL with a scheme; then
  // the caller goes on to ask the page instead.
  if (!pattern || pattern->empty()) return false;
  const std::string text = violationURLText(*pattern, errorType, name);
  std::optional<hv::Url> url = hv::Url::parse(text);
  if (!url || !url->scheme()) {
    HVLOG_INFO("Tried to load '{}' but failed: '{}'", which, text);
    return false;
  }
  // Security goes off before the page loads; with no page object the page still loads and security
  // stays on.
  if (page_) page_->disableSecurity();
  window_.loadViolationPage(*url);
  return true;
}

// ---- blacklisted processes

void HVViolationHandler::blacklistProcessRunning(const hv::Notification* notification) {
  // A finding is ignored while another is being handled, after the run ended, before the main page
  // loaded, or without a manager.
  if (busy_ || ended_ || !window_.hasLoadedMainPage() || !processManager_) return;
  BusyScope busy(busy_);
  // Copied, so the list stays fixed while the page is asked.
  const std::vector<NBProcess> list = processManager_->activeBlacklistProcessesRunning();
  for (const NBProcess& process : list) {
    const std::string& name = process.name;
    if (HVJavaScriptAccessible::temporaryIgnoreSet().count(name)) continue;
    // A background-only process ends the run on the spot when exiting is configured; the rest of
    // the list is not looked at.
    if (process.isBackgroundOnly && processManager_->configureExitIfBlacklistNotPaused()) {
      handleBackgroundOnlyProcess(name, notification);
      return;
    }
    // Its result is not used here, so unlike the non-permitted path this loop still reports and
    // asks the page after loading a violation page.
    handleConfiguredViolationPage(processManager_->processNotBlockedURLString(), "processNotBlockedURL", "2", name);
    hvbrowser::reportError(name, "2", "1", true, browserState(notification));
    // No page object counts as a page without ProcessAlert, so the name goes on the ignore list
    // below.
    std::optional<bool> exists = page_ ? page_->processAlertCallExists() : std::optional<bool>(false);
    if (!exists) continue;  // the page did not answer: asked again at the next finding
    if (!*exists) {
      HVJavaScriptAccessible::addToTemporaryIgnoreSet(name);
      HVLOG_INFO("Browser page does not implement ProcessAlert so automatically adding process '{}' to ignore list",
                 name);
      continue;
    }
    // A result that is not an integer leaves this process as it is and moves on to the next one.
    std::optional<int> result = page_->callProcessAlert(process.pid, name, kBlacklistedProcess);
    HVLOG_INFO("Called ProcessAlert({}, '{}', 1) and got back result: {}", process.pid, name, result.value_or(-1));
    if (result && handleBlacklistAnswer(*result, process)) return;
  }
}

void HVViolationHandler::handleBackgroundOnlyProcess(const std::string& name, const hv::Notification* notification) {
  window_.setErrorMessage(shutdownText(name));
  HVLOG_INFO("{}", localizedWithName("BlackListTerminate", name));
  hvbrowser::reportError(name, "2", "1", true, browserState(notification));
  window_.setAppShutdownRequested(true);
  terminateWithExitCode(kBlacklistExitCode, window_.waitsBeforeTerminating());
}

bool HVViolationHandler::handleBlacklistAnswer(int result, const NBProcess& process) {
  // Example: 0 or 3 ignores the name and the loop continues; 1 shows the alert, then like 2
  // reports and exits with 5; -1 or 7 does nothing.
  switch (result) {
    case 0:
    case 3: HVJavaScriptAccessible::addToTemporaryIgnoreSet(process.name); return false;
    case 1: showAlert("Blacklisted process running", process.name); [[fallthrough]];
    case 2:
      HVLOG_INFO("app will terminate because blacklist process still running.");
      // With no notification, the reported state is always "1".
      hvbrowser::reportError(process.name, "2", "1", true, browserState(nullptr));
      terminateWithExitCode(kBlacklistExitCode, window_.waitsBeforeTerminating());
      return true;
    default: return false;  // -1 and anything else: nothing
  }
}

// ---- applications that are not permitted

void HVViolationHandler::nonWhitelistAppRunning(const hv::Notification* notification) {
  if (busy_ || ended_ || !window_.hasLoadedMainPage() || !processManager_) return;
  BusyScope busy(busy_);
  const std::vector<NBProcess> list = processManager_->nonPermittedAppsStillRunning();
  for (const NBProcess& record : list) {
    // Apps are keyed by their application name, not the process name.
    const std::string& name = record.appName;
    if (HVJavaScriptAccessible::temporaryIgnoreSet().count(name)) continue;
    // When exiting is configured, the first app that is not ignored ends the run.
    if (handleExitForNonPermittedApp(name, notification)) return;
    // A loaded violation page ends this round: no report and no ProcessAlert call.
    if (handleConfiguredViolationPage(processManager_->appNotBlockedURLString(), "appNotBlockedURL", "1", name)) return;
    std::optional<bool> exists = page_ ? page_->processAlertCallExists() : std::optional<bool>(false);
    if (!exists) continue;
    if (*exists) {
      hvbrowser::reportError(name, "3", "1", false, browserState(notification));  // the early report
      if (handleNonPermittedAnswer(name, notification)) return;
    } else {
      HVJavaScriptAccessible::addToTemporaryIgnoreSet(name);
      HVLOG_INFO("Browser page does not implement ProcessAlert so automatically adding app '{}' to ignore list", name);
    }
  }
}

bool HVViolationHandler::handleExitForNonPermittedApp(const std::string& name, const hv::Notification* notification) {
  // False, with nothing done, unless exiting is configured.
  if (!processManager_->configureExitIfApplicationNotPaused()) return false;
  const std::string text = localizedWithName("NonWhiteListTerminate", name);
  window_.setErrorMessage(text);
  HVLOG_INFO("{}", text);
  window_.setAppShutdownRequested(true);
  hvbrowser::reportError(name, "3", "1", true, browserState(notification));
  terminateWithExitCode(kNonPermittedExitCode, window_.waitsBeforeTerminating());
  return true;
}

bool HVViolationHandler::handleNonPermittedAnswer(const std::string& name, const hv::Notification* notification) {
  // Apps are always asked about with pid 0.
  std::optional<int> result = page_->callProcessAlert(0, name, kNonPermittedApplication);
  HVLOG_INFO("Called ProcessAlert(0, '{}', 2) and got back result: {}", name, result.value_or(-1));
  // No answer maps to -1 and so to the default case: nothing happens.
  switch (result.value_or(-1)) {
    case 0:
    case 3: HVJavaScriptAccessible::addToTemporaryIgnoreSet(name); return false;
    case 1: showAlert("Non-permitted app running", name); [[fallthrough]];
    case 2:
      hvbrowser::reportError(name, "3", "1", true, browserState(notification));
      HVLOG_INFO("app will terminate because non-permitted app running.");
      // Never waits, unlike the blacklist path, whatever the window's waitsBeforeTerminating says.
      terminateWithExitCode(kNonPermittedExitCode, false);
      return true;
    default: return false;
  }
}

// ---- paused applications and displays

void HVViolationHandler::nonWhitelistAppSuspended(const hv::Notification& notification) {
  // Paused apps are reported only when an error URL is configured.
  if (!hvbrowser::errorURLConfigured() || !notification.object) return;
  const std::string* name = notification.userInfo["ProcessName"].asString();
  // Only a scan by the current manager counts, so the state sent is always "2".
  const bool scanned =
      processManager_ && notification.object == processManager_.get() && processManager_->processManagerHasScanned();
  if (!name || !scanned) return;
  hv::SystemLog::log("Sending ProcessPaused error for {}", *name);
  hvbrowser::reportError(*name, "3", "5", false, hv::Dictionary{{"BrowserState", hv::Value("2")}});
}

void HVViolationHandler::displayConfigDetected(const hv::Notification& notification) {
  const std::string* event = notification.userInfo["displayEvent"].asString();
  // A missing event, or "duplicate" in any case, counts as duplicated displays; any other value,
  // for example "extend", counts as multiple displays.
  const bool duplicate = !event || hv::equalsIgnoringCase(*event, "duplicate");
  std::optional<std::string> text =
      HVDisplayableTextMessages::sharedTextMessages().messageForKey("DisplayConfigDuplicate");
  // A configured DisplayConfigDuplicate message is used for both kinds of event; the built-in
  // texts apply only when none exists.
  if (!text)
    text = duplicate ? "You are not allowed to use duplicated displays. Turn off your extra displays or update your "
                       "configuration to extend the desktop to the other displays. The Halvane will now close."
                     : "You are not allowed to use multipled displays. Turn off your extra displays or update your "
                       "configuration to extend the desktop to the other displays. The Halvane will now close.";
  window_.setErrorMessage(*text);
  window_.setAppShutdownRequested(true);
  // Runs regardless of busy_ or ended_, and never waits.
  terminateWithExitCode(kDisplayConfigExitCode, false);
}
