/*
 * Both senders read the settings' error URL again on every call and point the shared service
 * client at it before sending, so a changed URL takes effect with the next report. Without a URL
 * nothing is sent, and the client's answer is discarded.
 */
#include "browser/HVBrowserReports.h"

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"

namespace hvbrowser {
namespace {

// Points the service client at the configured error URL; false when there is none.
bool prepareClient() {
  const hv::Value url = HVSettings::settings().errorURL();
  const std::string* text = url.asString();
  if (!text || text->empty()) return false;
  HVServiceInterface::sharedInstance().setErrorURL(*text);
  return true;
}

}  // namespace

bool errorURLConfigured() {
  const hv::Value url = HVSettings::settings().errorURL();
  // This is the same test prepareClient makes, but it does not touch the service client.
  return url.asString() && !url.asString()->empty();
}

void reportError(const std::string& subject, const std::string& errorList, const std::string& errorType, bool exited,
                 const hv::Dictionary& info) {
  if (!prepareClient()) return;
  (void)HVServiceInterface::sharedInstance().reportError(subject, errorList, errorType, exited, info);  // answer unused
}

void reportPinError(const std::string& host, const std::string& issuerName, const std::string& retrievedKey) {
  // Pin failures go out under the pin-failure list with the navigation error type, marked as
  // exited, with no extra info.
  if (!prepareClient()) return;
  (void)HVServiceInterface::sharedInstance().reportError(host, issuerName, retrievedKey, kListPinFailure,
                                                         kNavigationErrorType, true, {});  // answer unused
}

}  // namespace hvbrowser
