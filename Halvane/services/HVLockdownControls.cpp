/*
 * Carries out the test page's lockdown calls by passing them to the settings store, the logging
 * manager, the browser window controller and the process manager of the current page object. The
 * manager is looked up afresh on each call, so with no current page a call does only its logging
 * and settings work. The blacklist, whitelist, exit-if-not-paused and process violation-page
 * changes also clear the page object's temporary ignore set. Security changes copy the manager's
 * running state into the page's security flag. An accessibility lockdown accepted while security
 * is off waits in a member flag until the next enable. The accessibility sheet answers through a
 * weak pointer, so this object must be owned by a shared_ptr, or its answers are dropped.
 */
#include "services/HVLockdownControls.h"

#include <set>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVExitPath.h"
#include "core/HVLoggingManager.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/host_info.h"
#include "hv/strings.h"
#include "hv/window.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/NBProcessInfo.h"
#include "services/HVPageWindow.h"
#include "services/HVServicePage.h"

namespace {

// Shown when the text messages have no "DisablingAccessibility" entry.
constexpr const char* kDefaultAccessibilityText =
    "We have detected you are using an accessibility application you are not approved for. This application and "
    "related features will now be locked down. Click OK to continue or Cancel to exit the Halvane.";

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Null when there is no current page object; callers then skip the manager's part of their work.
std::shared_ptr<HVProcessManager> processManager() {
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  return page ? page->processManager() : nullptr;
}

// The page object's security flag follows the process manager after each change.
void mirrorSecurityFlag(const std::shared_ptr<HVProcessManager>& manager) {
  // The flag is off whenever the manager is null or not running. Without a current page nothing is
  // changed.
  if (std::shared_ptr<HVServicePage> page = HVServicePage::current())
    page->setSecurityEnabled(manager && manager->isRunning());
}

// False without a current page object. It reads the page's copied flag, not the manager.
bool securityEnabled() {
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  return page && page->isSecurityEnabled();
}

// Compares the host's operating system version with major.minor, such as 10.15 for assessment-mode
// security.
bool atLeast(int major, int minor) { return hv::HostInfo::shared().operatingSystemVersion().atLeast(major, minor); }

// The separator goes only between pieces: {"a","b"} with "|" gives "a|b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

// The pieces of `text` between separators, each trimmed; empty pieces stay.
std::vector<std::string> splitTrimmed(const std::string& text, char separator, std::string_view blanks) {
  // "a | b||" split at '|' gives "a", "b", "" and "". Text without a separator gives one piece,
  // and empty text gives one empty piece.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // When no separator remains, substr with npos takes the rest of the text.
    pieces.push_back(
        hv::trimmed(std::string_view(text).substr(start, end == std::string::npos ? end : end - start), blanks));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace

HVLockdownControls::HVLockdownControls(Hooks hooks) : hooks_(std::move(hooks)) {}

// The blank set covers space, tab and the line-break and feed characters, so " a\r\n| b " gives
// "a" and "b".
std::vector<std::string> HVLockdownControls::pipeList(const std::string& text) {
  return splitTrimmed(text, '|', " \t\r\n\v\f");
}

// ---- lists and options

void HVLockdownControls::configureAllowTaskSwitching(bool) {
  HVLOG_INFO("ConfigureAllowTaskSwitching called but ignored");
}

void HVLockdownControls::configureAllowVirtualMachine(bool) {
  HVLOG_INFO("ConfigureAllowVirtualMachine called but ignored");
}

void HVLockdownControls::configureAlternateURL(const std::string& url) {
  HVLOG_INFO("ConfigureAlternateURL called: {}", url);
  HVSettings::settings().setAlternateHomePage(url);
}

void HVLockdownControls::configureBlacklist(const std::string& list) {
  const std::vector<std::string> names = pipeList(list);
  HVLOG_INFO("ConfigureBlacklist called: {}", joined(names, "|"));
  // Without a manager the blacklist is only logged, yet the ignore set is still cleared.
  if (std::shared_ptr<HVProcessManager> manager = processManager()) manager->setProcessesForBlacklistEnforcement(names);
  HVServicePage::clearTemporaryIgnoreSet();
}

void HVLockdownControls::configureWhitelist(const std::string& list) {
  const std::vector<std::string> names = pipeList(list);
  HVLOG_INFO("ConfigureWhitelist called: {}", joined(names, "|"));
  hv::Array values;
  // Stored in the settings' permitted applications as an array of strings; empty pieces from the
  // pipe list are kept.
  for (const std::string& name : names) values.push_back(hv::Value(name));
  HVSettings::settings().setPermittedApplications(hv::Value(std::move(values)));
  HVServicePage::clearTemporaryIgnoreSet();
}

void HVLockdownControls::configureExitIfApplicationNotPaused(bool on) {
  HVLOG_INFO("ConfigureExitIfApplicationNotPaused called: {}", yesNo(on));
  if (std::shared_ptr<HVProcessManager> manager = processManager()) manager->setConfigureExitIfApplicationNotPaused(on);
  HVServicePage::clearTemporaryIgnoreSet();
}

void HVLockdownControls::configureExitIfBlacklistNotPaused(bool on) {
  HVLOG_INFO("ConfigureExitIfBlacklistNotPaused called: {}", yesNo(on));
  std::shared_ptr<HVProcessManager> manager = processManager();
  // Returns early when the value is unchanged, so the temporary ignore set stays intact; the
  // application variant clears it in every case.
  if (!manager || manager->configureExitIfBlacklistNotPaused() == on) return;
  manager->setConfigureExitIfBlacklistNotPaused(on);
  HVServicePage::clearTemporaryIgnoreSet();
}

void HVLockdownControls::configureExitIfCtrlAltDel(bool on) {
  HVLOG_INFO("ConfigureExitIfCtrlAltDel called (and ignored): {}", yesNo(on));
}

void HVLockdownControls::configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist,
                                                    int32_t vmBlocked, int32_t appSwitching) {
  configureWhitelist(whitelist);
  configureBlacklist(blacklist);
  // A vmBlocked of 0 means virtual machines are allowed, and an appSwitching of 1 allows
  // switching. Both calls only log.
  configureAllowVirtualMachine(vmBlocked == 0);
  configureAllowTaskSwitching(appSwitching == 1);
}

void HVLockdownControls::configureViolationURL(const std::string& url, int32_t types) {
  std::shared_ptr<HVProcessManager> manager = processManager();
  if (!manager) return;
  // `types` is a bit mask: value 2 sets the application page and value 1 sets the process page. 3
  // sets both. Only the process page clears the ignore set.
  if (types & 2) {
    manager->setAppNotBlockedURLString(url);
    HVLOG_INFO("ConfigureViolationURL: Changed AppNotBlockedURL to: {}", url);
  }
  if (types & 1) {
    manager->setProcessNotBlockedURLString(url);
    HVLOG_INFO("ConfigureViolationURL: Changed ProcessNotBlockedURL to: {}", url);
    HVServicePage::clearTemporaryIgnoreSet();
  }
}

void HVLockdownControls::configureDomainWhitelist(const std::string& list) {
  // A comma list trimmed of spaces and tabs only: "a.com, b.com" gives "a.com" and "b.com".
  // Without a window the list is dropped.
  const std::vector<std::string> names = splitTrimmed(list, ',', " \t");
  if (std::shared_ptr<HVPageWindow> window = HVServicePage::browserWindowController())
    window->setDomainsToWhitelist(names);
}

void HVLockdownControls::closeSecondaryWindows() {
  if (std::shared_ptr<HVPageWindow> window = HVServicePage::browserWindowController())
    window->closeAllSecondaryBrowserWindows();
}

// ---- security

void HVLockdownControls::disableSecurity() {
  std::shared_ptr<HVProcessManager> manager = processManager();
  if (manager) manager->pauseProcessManager();
  // After pausing, the page's flag follows the manager, so it is off unless the manager still
  // reports running.
  mirrorSecurityFlag(manager);
  HVLOG_INFO("DisableSecurity: disabled via javascript.");
}

void HVLockdownControls::enableSecurity(int32_t level) {
  std::shared_ptr<HVProcessManager> manager = processManager();
  // With assessment enabled on an OS version of 10.15 or later, the manager enables its AAC mode
  // instead. The level is unused there, and the page flag is not copied on this path.
  if (HVSettings::settings().getIsAssementEnabled() && atLeast(10, 15)) {
    if (manager) manager->enableSecurityWithAAC();
    return;
  }
  enableSecurityWithoutAAC(level);
}

void HVLockdownControls::enableSecurityWithoutAAC(int32_t level) {
  // With assessment enabled, security is paused first. The level is then set and the paused
  // manager is unpaused, so it runs again under the new level.
  if (HVSettings::settings().getIsAssementEnabled()) disableSecurity();
  std::shared_ptr<HVProcessManager> manager = processManager();
  if (manager) {
    manager->setCurrentSecurityLevel(level);
    if (!manager->isRunning()) manager->unpauseProcessManager();
  }
  mirrorSecurityFlag(manager);
  // A lockdown accepted while security was off is applied now, unless accessibility processes are
  // allowed. The member flag is cleared only once it is handled, so the next enable does not apply
  // it again.
  if (securityEnabled() && accessibilityDisabled_ && !HVSettings::settings().isAccessibilityProcessesEnabled()) {
    HVLOG_INFO("EnableSecurity: Handling accessibility processes that were disabled before security was enabled");
    if (manager) manager->handleAccessibilityProcesses();
    accessibilityDisabled_ = false;
  }
  // Logs the manager's level when there is a manager, else the requested one.
  HVLOG_INFO("EnableSecurity: enabled via javascript with level: '{}'.",
             SecurityLevelDescription(manager ? manager->currentSecurityLevel() : level));
}

// ---- accessibility

void HVLockdownControls::disableAccessibility() {
  HVLOG_INFO("disableAccessibility: Called");
  HVSettings& settings = HVSettings::settings();
  // Asks the test taker only when accessibility processes are not allowed and the settings list
  // some. Otherwise it only logs.
  if (settings.isAccessibilityProcessesEnabled()) {
    HVLOG_INFO("disableAccessibility: Ignored - AllowAccessibilityProcesses is enabled");
    return;
  }
  if (settings.accessibilityProcessesList().empty()) {
    HVLOG_INFO("disableAccessibility: Ignored - accessibilityProcesses is not running");
    return;
  }
  disableAccessibilityMessageBox();
}

void HVLockdownControls::disableAccessibilityMessageBox() {
  // Set before the answer arrives, and no branch shown here resets it, whichever button is chosen.
  HVServicePage::setAccessibilityLockdownOn(true);
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = HVDisplayableTextMessages::sharedTextMessages()
                              .messageForKey("DisablingAccessibility")
                              .value_or(kDefaultAccessibilityText);
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.addButton(hv::Bundle::main().localizedString("Cancel"));
  // The first added button is OK and the second is Cancel. If this object is gone when the sheet
  // is answered, the answer is dropped.
  std::weak_ptr<HVLockdownControls> weak = weak_from_this();
  alert.beginSheetModalForWindow(hv::Window::mainWindow(), [weak](long response) {
    std::shared_ptr<HVLockdownControls> self = weak.lock();
    if (!self) return;
    if (response == hv::kAlertFirstButtonReturn)
      self->accessibilityAccepted();
    else if (response == hv::kAlertFirstButtonReturn + 1)
      self->accessibilityDeclined();
  });
}

void HVLockdownControls::accessibilityAccepted() {
  // The task switcher is refilled only when the system panel is shown and the hook is set; either
  // hook may be empty.
  if (HVSettings::settings().showSystemPanel() && hooks_.refillTaskSwitcher) hooks_.refillTaskSwitcher();
  // With security on, the manager handles the processes now. With security off, the member flag
  // defers this to the next enableSecurityWithoutAAC.
  if (securityEnabled()) {
    HVLOG_INFO("disableAccessibility: Security is enabled - handling accessibility processes");
    if (std::shared_ptr<HVProcessManager> manager = processManager()) manager->handleAccessibilityProcesses();
  } else {
    HVLOG_INFO("disableAccessibility: Security not enabled - storing in memory for later");
    accessibilityDisabled_ = true;
  }
  if (hooks_.reapplyLockdownPresentation) hooks_.reapplyLockdownPresentation();
}

void HVLockdownControls::accessibilityDeclined() {
  HVLOG_INFO("disableAccessibilityMessageBox: User chose to exit the Halvane");
  std::shared_ptr<HVExitPath> exitPath = HVExitPath::current();
  // Sets exit code 81 before reporting, then waits and terminates. Without an exit path the report
  // still goes out, but nothing ends the program here.
  if (exitPath) exitPath->setExitCodeAndNotify(kAccessibilityDeniedExitCode);
  const hv::Value errorURL = HVSettings::settings().errorURL();
  // Reports only when the settings' error URL is a non-empty string. It sends the comma-joined
  // accessibility process list with error type "35".
  if (const std::string* url = errorURL.asString(); url && !url->empty()) {
    HVServiceInterface& client = HVServiceInterface::sharedInstance();
    client.setErrorURL(*url);
    (void)client.reportError(joined(HVSettings::settings().accessibilityProcessesList(), ","), "",
                             kAccessibilityDeniedErrorType, true, {});  // answer unused
  }
  HVLOG_INFO("Reported AccessibilityDenied error");
  if (!exitPath) return;
  exitPath->wait(HVExitPath::kExitWait);
  exitPath->terminate();
}

// ---- refresh and logging

void HVLockdownControls::enableRefresh() {
  // Both the settings store and the member flag change; refreshEnabled() answers from the flag.
  HVSettings::settings().setAllowRefreshFromKeyboard(true);
  refreshEnabled_ = true;
}

void HVLockdownControls::disableRefresh() {
  HVSettings::settings().setAllowRefreshFromKeyboard(false);
  refreshEnabled_ = false;
}

void HVLockdownControls::configureLogging(bool on) {
  if (on)
    HVLoggingManager::logManager().enableLogging();
  else
    HVLoggingManager::logManager().disableLogging();
  HVLOG_INFO("ConfigureLogging: '{}'", on ? "enabled" : "disabled");
}

void HVLockdownControls::configureLogPath(const std::string&) { HVLOG_INFO("ConfigureLogPath: ignored on Mac"); }

void HVLockdownControls::clearLog() {
  HVLoggingManager::logManager().clearLogFile();
  HVLOG_INFO("ClearLog called");
}

std::optional<std::string> HVLockdownControls::logFileContents() {
  HVLOG_INFO("GetLogFile called");
  std::optional<std::string> contents = HVLoggingManager::logManager().logFileContents();
  if (!contents) return std::nullopt;
  // Line ends become CRLF for the page, so "a\nb" gives "a\r\nb". A missing log yields nullopt.
  return hv::replacingOccurrences(*contents, "\n", "\r\n");
}

void HVLockdownControls::logMessage(const std::string& message) {
  std::string text = message;
  // Each CR becomes LF, then one pass turns LF pairs into single LFs, so "a\r\nb" gives "a\nb".
  // Text without a CR is logged untouched.
  if (text.find('\r') != std::string::npos)
    text = hv::replacingOccurrences(hv::replacingOccurrences(text, "\r", "\n"), "\n\n", "\n");
  HVLOG_INFO("{}", text);
}

// ---- questions

bool HVLockdownControls::isApplicationRunning() {
  std::shared_ptr<HVProcessManager> manager = processManager();
  // Running means the manager lists at least one non-permitted application still running; no
  // manager counts as none.
  const bool running = manager && !manager->nonPermittedAppsStillRunning().empty();
  HVLOG_INFO("IsApplicationRunning called: {}..", yesNo(running));
  return running;
}

bool HVLockdownControls::isBlacklistProcessRunning() {
  std::shared_ptr<HVProcessManager> manager = processManager();
  const bool running = manager && manager->isActiveBlacklistProcessRunning();
  HVLOG_INFO("IsBlacklistProcessRunning called: {}..", yesNo(running));
  return running;
}

bool HVLockdownControls::isRemoteDesktopEnabled() {
  // Keeps only the string entries of the configured names; a setting that is not an array gives an
  // empty set and the answer no.
  std::set<std::string> remote;
  const hv::Value configured = HVSettings::settings().remoteDesktopProcesses();
  if (const hv::Array* list = configured.asArray())
    for (const hv::Value& name : *list)
      if (const std::string* text = name.asString()) remote.insert(*text);
  bool found = false;
  // A running process name must match a configured name exactly.
  for (const std::string& name : NBProcessInfo::sharedProcessInfo().allProcessNames())
    if (remote.count(name)) found = true;
  HVLOG_INFO("IsRemoteDesktopEnabled called: {}..", yesNo(found));
  return found;
}

bool HVLockdownControls::isVirtualMachine() {
  HVLOG_INFO("IsVirtualMachine called: no");
  return false;
}

// ---- the hidden page and zoom watching

void HVLockdownControls::startHiddenURL(const std::string& url) {
  HVLOG_INFO("StartHiddenURL started - {}", url);
  if (std::shared_ptr<HVPageWindow> window = HVServicePage::browserWindowController()) window->startHiddenURL(url);
}

// The page object keeps the zoom callbacks and the callback registry calls them.
void HVLockdownControls::addZoomCallBack(HVBridgeResponse) { HVLOG_INFO("addZoomCallBack called"); }
