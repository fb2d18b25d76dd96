// What a browser window does with a navigation it refused, whichever engine it runs: while
// the test is locked down, a filter refusal is reported and ends the run with code 16 after
// a blank page and an alert; a key pin failure is reported once per host and, when the
// settings say so, ends the run the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/HVCertificatePinning.h"
#include "hv/web_types.h"

class HVDomainManager;
class HVProcessManager;

inline constexpr int32_t kNavigationRefusedExitCode = 16;

// The lower-cased host of an address ("" without one).
std::string hvLowerHost(const std::optional<hv::Url>& url);
// The catalogue's text for an alert, or the bundle's own when the served catalogue lacks it
// (an alert never shows an empty body).
std::string hvAlertText(const std::string& key, const hv::Dictionary* substitutions = nullptr);
// "NAME Request Denied", the title of the alerts that end a run on a refused address.
std::string hvRequestDeniedTitle();

struct HVRefusedNavigation {
  hv::URLRequest request;
  HVPinCheck pin;
  HVDomainManager* domainManager = nullptr;
  std::shared_ptr<HVProcessManager> processManager;
  // Shows an empty page in the window's web view.
  std::function<void()> loadBlankPage;
  // The legacy window ignores a filter refusal silently and titles its pin alert
  // "NAME Request Denied" with an "OK" button.
  bool legacyWindow = false;
};

// Frames, images and scripts loaded by an allowed page are not filtered: the filter and the
// pins decide the main frame's loads (and new windows). A sub-frame's load is allowed; a
// refusal of a load whose frame the engine cannot tell yet is answered AllowUnlessMainFrame
// (the engine asks again once the load shows to be the main frame's).
inline bool hvIsSubframeLoad(const hv::NavigationAction& action) {
  return action.targetFrame && !action.targetFrame->isMainFrame;
}
inline bool hvRefusalWaitsForFrame(const hv::NavigationAction& action) {
  return action.targetFrame && action.targetFrameUncertain;
}

// Logs and handles a navigation the caller has cancelled. When it ends the run it does not
// return (the application terminates).
void hvHandleDisallowedRequest(const HVRefusedNavigation& refused);
// A key the pins refuse, found in a server-trust challenge rather than in the decision's
// probe: handled as the probe's finding would be (`refused` names the request and window).
void hvHandlePinRefusedInChallenge(HVRefusedNavigation refused, const std::string& lowerHost);
// The parts, for the windows that call them separately.
void hvHandleDomainError(const HVRefusedNavigation& refused);
void hvHandleCertificateError(const HVRefusedNavigation& refused);

// A refused address the legacy views report without ending the run: by URL with list 4
// when the black list holds it, else list 5 (by host when `byHost`), error type 6.
void hvReportRefusedURL(const hv::URLRequest& request, HVDomainManager& domainManager, bool byHost);
// The "NAME Request Denied" alert with the "LinkNotAvailable" text and "OK", at `level`.
void hvShowLinkNotAvailableAlert(int level);
// The legacy views' new-window policy: a clicked link the filter refuses opens nothing, is
// reported by URL and shows the alert at `alertLevel`; anything else may open.
void hvDecideNewWindowPolicy(const hv::NavigationAction& action, HVDomainManager& domainManager, int alertLevel,
                             const std::function<void(hv::NavigationActionPolicy)>& decide);
