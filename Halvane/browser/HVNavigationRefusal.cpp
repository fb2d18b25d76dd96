/*
 * Turns a navigation the caller has already cancelled into the run's response.
 * hvHandleDisallowedRequest acts only while the test is locked down (a running process manager, or
 * automatic assessment on) and sends a filter refusal to hvHandleDomainError and a key pin failure
 * to hvHandleCertificateError. Both report when an error address is configured, set exit code 16,
 * show a one-button alert and end with hvbrowser::terminate(). The remaining functions give the
 * alert texts and titles, and the legacy views' report, alert and new-window policy.
 */
#include "browser/HVNavigationRefusal.h"

#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVBrowserReports.h"
#include "browser/HVDomainManager.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/HVProcessManager.h"

// The refusal is logged even when it is not locked down; nothing else happens then.
void hvHandleDisallowedRequest(const HVRefusedNavigation& refused) {
  HVLOG_INFO("domain manager disallowed following link with request: {}", refused.request.url);
  const bool lockedDown = (refused.processManager && refused.processManager->isRunning()) ||
                          HVSettings::settings().enableAutomaticAssessment();
  if (!lockedDown) return;
  // pin.certificateOK decides the path: true means the filter refused, false means the pins did. A
  // legacy window's filter refusal stops after the log.
  if (refused.pin.certificateOK) {
    if (!refused.legacyWindow) hvHandleDomainError(refused);
  } else {
    hvHandleCertificateError(refused);
  }
}

// `refused` is taken by value so the request and pin can be rewritten here without touching the
// caller's copy.
void hvHandlePinRefusedInChallenge(HVRefusedNavigation refused, const std::string& lowerHost) {
  if (refused.request.url.empty() || hvLowerHost(refused.request.URL()) != lowerHost)
    refused.request = hv::URLRequest("https://" + lowerHost + "/");
  // Forced to false so the dispatcher takes the certificate path. checkedHost is the host the
  // alert names through %domain%.
  refused.pin.certificateOK = false;
  refused.pin.checkedHost = lowerHost;
  hvHandleDisallowedRequest(refused);
}

void hvHandleDomainError(const HVRefusedNavigation& refused) {
  // Reporting needs both a configured error address and a filter to ask. Without either, the run
  // still ends below.
  if (hvbrowser::errorURLConfigured() && refused.domainManager) {
    if (refused.domainManager->isRequestBlackListed(refused.request))
      hvbrowser::reportError(refused.request.url, hvbrowser::kListBlacklisted, hvbrowser::kNavigationErrorType, true);
    else
      hvbrowser::reportError(hvLowerHost(refused.request.URL()), hvbrowser::kListNotWhitelisted,
                             hvbrowser::kNavigationErrorType, true);
  }
  // The exit code is set before the blank page and the alert, so it is already in place while the
  // alert waits for the user.
  hvbrowser::setExitCodeAndNotify(kNavigationRefusedExitCode);
  hvbrowser::exitWait(3.0);
  if (refused.loadBlankPage) refused.loadBlankPage();

  hv::Alert alert;
  alert.messageText = hvRequestDeniedTitle();
  alert.informativeText = hvAlertText("LinkNotAvailable");
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  (void)hvbrowser::runExitAlert(alert);  // one button
  hvbrowser::terminate();
}

void hvHandleCertificateError(const HVRefusedNavigation& refused) {
  HVCertificatePinning& pinning = HVCertificatePinning::shared();
  const std::string host = hvLowerHost(refused.request.URL());
  // The issuer goes to the system log whenever an error address is configured. The report itself
  // is sent only when the filter's canPostError allows it for this host.
  if (hvbrowser::errorURLConfigured()) {
    hv::SystemLog::log("{}", pinning.issuerName());
    if (refused.domainManager && refused.domainManager->canPostError(host))
      hvbrowser::reportPinError(host, pinning.issuerName(), pinning.retrievedKey());
  }
  // With the setting off, a pin failure is only reported: the run continues and no alert is shown.
  if (!HVSettings::settings().ExitOnDomainCertificateCheck()) return;

  if (refused.processManager) refused.processManager->processKillLOnExlitList();
  hv::Dictionary substitutions{{"%domain%", hv::Value(refused.pin.checkedHost)}};
  // A text set at run time comes back unsubstituted: the host goes in here too.
  std::string text = hv::replacingOccurrences(hvAlertText("SecureConnectionFailed", &substitutions), "%domain%",
                                              refused.pin.checkedHost);
  hvbrowser::setExitCodeAndNotify(kNavigationRefusedExitCode);
  hv::Alert alert;
  // The legacy window's alert reads "NAME Request Denied" with an "OK" button. The other windows
  // use the bundle's name and "Ok".
  alert.messageText = refused.legacyWindow ? hvRequestDeniedTitle() : hv::Bundle::main().name();  // the process's name
  alert.informativeText = text;
  alert.addButton(refused.legacyWindow ? "OK" : "Ok");
  (void)hvbrowser::runExitAlert(alert);  // one button
  hvbrowser::exitWait(3.0);
  hvbrowser::terminate();
}

// Example: a catalogue entry of "   " is blank after trimming, so the bundle's localized string
// for `key` is used, with the same substitutions. If replaceInMessage gives nothing, the result is
// "".
std::string hvAlertText(const std::string& key, const hv::Dictionary* substitutions) {
  HVDisplayableTextMessages& messages = HVDisplayableTextMessages::sharedTextMessages();
  std::optional<std::string> text = messages.messageForKey(key, substitutions);
  if (text && !hv::trimmed(*text).empty()) return *text;
  return messages.replaceInMessage(hv::Bundle::main().localizedString(key), substitutions).value_or(std::string());
}

std::string hvLowerHost(const std::optional<hv::Url>& url) {
  // The result is "" when there is no URL or the URL has no host.
  return url && url->host() ? hv::lowered(*url->host()) : std::string();
}

std::string hvRequestDeniedTitle() { return fmt::format("{} Request Denied", HVSettings::settings().realAppName()); }

// Returns at once when no error address is configured. A black-listed request is always reported
// by its full URL; only the not-whitelisted case uses `byHost`.
void hvReportRefusedURL(const hv::URLRequest& request, HVDomainManager& domainManager, bool byHost) {
  if (!hvbrowser::errorURLConfigured()) return;
  if (domainManager.isRequestBlackListed(request))
    hvbrowser::reportError(request.url, hvbrowser::kListBlacklisted, hvbrowser::kNavigationErrorType, false);
  else
    hvbrowser::reportError(byHost ? hvLowerHost(request.URL()) : request.url, hvbrowser::kListNotWhitelisted,
                           hvbrowser::kNavigationErrorType, false);
}

void hvShowLinkNotAvailableAlert(int level) {
  hv::Alert alert;
  alert.messageText = hvRequestDeniedTitle();
  alert.informativeText = hvAlertText("LinkNotAvailable");
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.windowLevel = level;
  (void)alert.runModal();  // one button
}

void hvDecideNewWindowPolicy(const hv::NavigationAction& action, HVDomainManager& domainManager, int alertLevel,
                             const std::function<void(hv::NavigationActionPolicy)>& decide) {
  const hv::URLRequest& request = action.request;
  // A request with an empty URL is cancelled silently: nothing is logged, reported or shown.
  if (request.url.empty()) return decide(hv::NavigationActionPolicy::Cancel);
  // Only a clicked link is filtered here; any other navigation type opens a window without a
  // check.
  if (action.navigationType != hv::NavigationType::LinkActivated ||
      domainManager.allowFollowingLinkWithRequest(request))
    return decide(hv::NavigationActionPolicy::Allow);
  // The engine gets its Cancel before the modal alert runs, so its decision does not wait on the
  // user.
  decide(hv::NavigationActionPolicy::Cancel);
  HVLOG_INFO("domain manager disallowed opening new window for link with request: {}", request.url);
  hvReportRefusedURL(request, domainManager, false);
  hvShowLinkNotAvailableAlert(alertLevel);
}
