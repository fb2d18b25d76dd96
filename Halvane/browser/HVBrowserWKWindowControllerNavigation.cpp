// The main window's navigation and download decisions, load errors, server-trust challenges and the
// certificate warning.
#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVExternalDomains.h"
#include "browser/HVLoadErrorText.h"
#include "browser/HVNavigationRefusal.h"
#include "browser/HVPagePanels.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/host_info.h"
#include "hv/strings.h"
#include "hv/system_log.h"

namespace {

// The version checks below use 10.10, 10.12 and 10.14 as lower bounds for the running system.
bool atLeast(int major, int minor) { return hv::HostInfo::shared().operatingSystemVersion().atLeast(major, minor); }

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

// ---- decisions

void HVBrowserWKWindowController::decidePolicyForNavigationAction(
    hv::WKWebView& webView, const hv::NavigationAction& action,
    std::function<void(hv::NavigationActionPolicy)> decisionHandler) {
  const hv::URLRequest& request = action.request;
  // A request without a URL is cancelled before any filter runs, and currentRequest_ keeps its
  // earlier value.
  if (request.url.empty()) {
    HVLOG_INFO("Decision handler called with WKNavigationActionPolicyCancel for nil request");
    return decisionHandler(hv::NavigationActionPolicy::Cancel);
  }
  // Loads in a frame of the page are allowed without the URL filter, the external-domain test or
  // key pinning.
  if (hvIsSubframeLoad(action)) {
    HVLOG_INFO("Decision handler called with WKNavigationActionPolicyAllow for a frame of the page: {}", request.url);
    return decisionHandler(hv::NavigationActionPolicy::Allow);
  }
  const bool waitsForFrame = hvRefusalWaitsForFrame(action);
  // After the main page has loaded, a navigation that waits for its frame and whose host matches
  // the external patterns gets AllowUnlessMainFrame, so it is not sent outside on this pass.
  if (hasLoadedMainPage_ && waitsForFrame &&
      hvHostMatchesExternalPatterns(hvLowerHost(request.URL()), hvExternalDomainPatterns()))
    return decisionHandler(hv::NavigationActionPolicy::AllowUnlessMainFrame);
  // After that first load, any other navigation whose host matches the external patterns is opened
  // outside the browser and cancelled here. Before that load, no host is sent out.
  if (hasLoadedMainPage_ && handleExternalDomains(request)) return decisionHandler(hv::NavigationActionPolicy::Cancel);
  // The request is recorded before the filter decides, so a refused request is also the one that
  // the error log, the certificate warning and the challenge's pin refusal read.
  currentRequest_ = request;

  const bool allowed = domainManager_.allowFollowingLinkWithRequest(request);
  // Keys are probed only for an allowed request, with the setting on and the system at 10.12 or
  // later. Otherwise pin keeps its default value for the test below.
  HVPinCheck pin;
  if (allowed && HVSettings::settings().DomainCertificateCheckEnabled() && atLeast(10, 12))
    pin = HVCertificatePinning::shared().checkCertificateForRequest(request);
  if (allowed && pin.certificateOK) {
    HVLOG_INFO("Decision handler called with WKNavigationActionPolicyAllow");
    return decisionHandler(hv::NavigationActionPolicy::Allow);
  }
  // Refused in the main frame only: the engine asks again when it is the main frame's load.
  if (waitsForFrame) return decisionHandler(hv::NavigationActionPolicy::AllowUnlessMainFrame);
  HVLOG_INFO("Navigation disallowed - allowWKRequestNavigation: {}, allow: {}", yesNo(pin.certificateOK),
             yesNo(allowed));
  // The engine gets Cancel before the refusal is handled, so anything that the refusal handling
  // loads comes after the decision.
  decisionHandler(hv::NavigationActionPolicy::Cancel);
  HVRefusedNavigation refused = refusal();
  refused.request = request;
  refused.pin = pin;
  refused.loadBlankPage = [&webView] { webView.loadRequest(hv::URLRequest("about:blank")); };
  hvHandleDisallowedRequest(refused);
  // A refused key that did not end the run: on the test site's own host the standard error
  // page shows instead of a window that stays blank.
  if (!pin.certificateOK)
    handleLoadError(hv::WebError{hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::ServerCertificateUntrusted,
                                           "The certificate for this server was refused."},
                                 request.url});
}

void HVBrowserWKWindowController::decidePolicyForNavigationResponse(
    hv::WKWebView&, const hv::NavigationResponse& response,
    std::function<void(hv::NavigationResponsePolicy)> decisionHandler) {
  decisionHandler(downloadRule_.decideResponse(response));
}

std::optional<std::string> HVBrowserWKWindowController::decideDownloadDestination(hv::WKWebView&,
                                                                                  const hv::DownloadRequest& download) {
  return HVDownloadRule::destinationFor(download);
}

bool HVBrowserWKWindowController::handleExternalDomains(const hv::URLRequest& request) {
  std::optional<hv::Url> url = request.URL();
  const std::string host = hvLowerHost(url);
  // Returns false when the URL does not parse or its lowered host matches no external pattern.
  // Returns true after the URL has been opened outside the browser, and the caller then cancels
  // the navigation.
  if (!url || !hvHostMatchesExternalPatterns(host, hvExternalDomainPatterns())) return false;
  hvOpenURLExternally(*url);
  HVLOG_INFO("Decision handler called with WKNavigationActionPolicyCancel for external URL: {}", request.url);
  return true;
}

std::shared_ptr<hv::WKWebView> HVBrowserWKWindowController::createWebView(
    hv::WKWebView&, const hv::WKWebViewConfiguration& configuration, const hv::NavigationAction& action) {
  HVLOG_INFO("Requested to create a new WKWebView for request '{}'", action.request.url);
  // The pop-up's view comes from windowControllerHandler_, along with a context through which the
  // pop-up asks this window for trusted hosts and for the page object.
  return windowControllerHandler_->open(configuration, action, secondaryWindowContext());
}

// ---- finished loads

void HVBrowserWKWindowController::didFinishNavigation(hv::WKWebView& webView, const hv::Navigation&) {
  HVSettings& settings = HVSettings::settings();
  if (atLeast(10, 10)) webView.setAllowsBackForwardNavigationGestures(false);
  // For this engine ID, outside debugging, the context menu is suppressed. The script's result is
  // ignored.
  if (settings.halvaneEngineID() == 7 && !settings.isDebuggingEnabled())
    webView.evaluateJavaScript("document.body.setAttribute('oncontextmenu', 'event.preventDefault();');",
                               [](hv::Result<hv::Value>) {});
  hv::SystemLog::log("{}", "WKWebView didFinishNavigation");
  // Only the main view's loads end the progress state.
  if (&webView == contentView_.get()) pageLoadFinished();
  // While an error page shows, its texts are filled only once the main view really shows a bundled
  // page.
  if (&webView == contentView_.get() && isDisplayingAlert_) {
    std::optional<hv::Url> shown = hv::Url::parse(webView.url());
    if (shown && hvIsBundlePage(*shown)) fillErrorPageTexts(webView.engine());
  }
  // From here on, only the main view's loads are noted, and only until hasLoadedMainPage_ is set.
  if (hasLoadedMainPage_ || &webView != contentView_.get()) return;

  const std::string finished = webView.url();
  noteFinishedLoad({finished, hv::trimmed(finished, "/")});
}

// ---- load errors

void HVBrowserWKWindowController::didFailProvisionalNavigation(hv::WKWebView&, const hv::Navigation&,
                                                               const hv::WebError& error) {
  HVLOG_INFO("Request: failed loading. Status code: {}, URL: '{}' ({})", error.error.code, error.failingURL,
             error.error.description);
  // An error that downloadRule_ reports as ending a download decision shows no error page.
  if (downloadRule_.endsDownloadDecision(error)) return;
  // The engine has already judged the chain, nothing to retry; a refused certificate on the
  // test site's host shows the standard error page (with try again and quit), never a
  // blank window.
  handleLoadError(error);
}

void HVBrowserWKWindowController::handleLoadError(const hv::WebError& error) {
  if (loadErrorEndsHere(error)) return;
  // A failed https home page is not retried over plain http: the error page shows instead.

  const std::string failingURL = failingURLOf(error);
  // Progress ends before the host test, so it ends even when no error page shows.
  pageLoadFinished();
  std::optional<hv::Url> failing = hv::Url::parse(failingURL);
  std::optional<hv::Url> home = hv::Url::parse(homePageURLString());
  const std::string failingHost = hvLowerHost(failing);
  if (!home || failingHost.empty() || hvLowerHost(home) != failingHost) {
    HVLOG_INFO("Received an error while loading URL '{}'. The failing URL is '{}'",
               currentRequest_ ? currentRequest_->url : std::string(), failingURL);
    return;
  }
  showLoadErrorPage(error, failing, home);
}

void HVBrowserWKWindowController::webContentProcessDidTerminate(hv::WKWebView& webView) {
  // The hidden view's page is not the test.
  if (&webView == contentView_.get()) mainViewProcessEnded(webView.url());
}

// ---- server trust

void HVBrowserWKWindowController::didReceiveAuthenticationChallenge(
    hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  const hv::ServerTrust& trust = challenge.serverTrust;
  hv::SystemLog::log("Auth error {}", trust.trusted ? "none" : "untrusted server certificate");
  hv::SystemLog::log("auth method {}", challenge.authenticationMethod);
  // The host is lowered to match trustedHosts_, which holds lowered hosts.
  const std::string host = hv::lowered(trust.host);

  // The configured keys hold here too, not only in the decision's probe: reported, and the
  // run ends as the probe's finding would end it; else the failed load shows the error page.
  if (HVSettings::settings().DomainCertificateCheckEnabled() &&
      HVCertificatePinning::shared().pinsRefuse(trust, host)) {
    completionHandler(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
    HVRefusedNavigation refused = refusal();
    if (currentRequest_) refused.request = *currentRequest_;
    refused.loadBlankPage = [&webView] { webView.loadRequest(hv::URLRequest("about:blank")); };
    return hvHandlePinRefusedInChallenge(std::move(refused), host);
  }

  // A host that was accepted earlier in this window's warning gets the credential at once, and the
  // process-wide exception is set again.
  if (trustedHosts_.count(host)) {
    hv::TrustExceptions::shared().allow(host);
    return completionHandler(hv::AuthChallengeDisposition::UseCredential);
  }
  const bool trusted = trust.trusted || hv::evaluateServerTrust(trust).ok();
  if (!trusted && atLeast(10, 14)) {
    // With warnings on, completionHandler moves into the alert's answer, and the decision waits
    // for the user.
    if (HVSettings::settings().warnOnCertificateError())
      return displayCertificateWarning(webView, hv::URLErrorCode::ServerCertificateUntrusted,
                                       std::move(completionHandler));
    // No warning asked for: an untrusted server is refused.
    return completionHandler(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  }
  hv::SystemLog::log("{}", "trusted");
  completionHandler(hv::AuthChallengeDisposition::UseCredential);
}

void HVBrowserWKWindowController::displayCertificateWarning(
    hv::WKWebView& webView, std::optional<long> errorCode,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  // The warning names the host of the page shown now, but accepting trusts the host of
  // currentRequest_. The two can differ.
  const std::string host = hvLowerHost(hv::Url::parse(webView.url()));
  hv::Alert alert = hvCertificateWarningAlert(host, errorCode, panelLevel());

  // The controller is held weakly so that a pending alert does not keep it alive. Once it is gone,
  // even the first button gets default handling.
  std::weak_ptr<HVBrowserWKWindowController> weak = self();
  auto answer = [weak, completionHandler = std::move(completionHandler)](long response) {
    auto self = weak.lock();
    // Accepting puts the host into trustedHosts_ and into the process-wide exceptions, so later
    // challenges and this window's pop-ups see it.
    if (response == hv::kAlertFirstButtonReturn && self) {
      std::string trustedHost = self->currentRequest_ ? hvLowerHost(self->currentRequest_->URL()) : std::string();
      if (!trustedHost.empty()) {
        self->trustedHosts_.insert(trustedHost);
        hv::TrustExceptions::shared().allow(trustedHost);
      }
      return completionHandler(hv::AuthChallengeDisposition::UseCredential);
    }
    completionHandler(hv::AuthChallengeDisposition::PerformDefaultHandling);
    // Every other button gets default handling. The third button also ends the run one second
    // later from the main loop, after the challenge has been answered.
    if (response == hv::kAlertThirdButtonReturn)
      hv::RunLoop::main().scheduleTimer(1.0, false, [](hv::Timer&) { hvbrowser::terminate(); });
  };
  askOverWindow(alert, std::move(answer));
}
