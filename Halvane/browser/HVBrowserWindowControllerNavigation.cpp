// The legacy window's navigation, new-window and resource decisions, downloads, finished
// and failed loads with the standard error page and its answers, and certificate errors.
#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVBrowserWindowController.h"
#include "browser/HVCursor.h"
#include "browser/HVLoadErrorText.h"
#include "browser/HVNavigationRefusal.h"
#include "browser/HVPagePanels.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/host_info.h"
#include "hv/strings.h"
#include "hv/system_log.h"

// ---- the error page's answer object

void HVBrowserWindowAlertJSObject::defaultButtonClicked() {
  // The weak pointer lets the error page outlive its controller: once the controller is gone, the
  // click does nothing. The flag picks the page being answered: while the load-error page is shown
  // the default button asks for another try, otherwise it is taken as the certificate warning
  // page's OK.
  auto controller = browserWindowController_.lock();
  if (!controller) return;
  if (isDisplayingAlert_)
    controller->alertPanelWantsToTryAgain();
  else
    controller->warningPanelOKButtonClicked();
}

// The other button quits from either page.
void HVBrowserWindowAlertJSObject::otherButtonClicked() {
  if (auto controller = browserWindowController_.lock()) controller->alertPanelWantsToQuit();
}

// Frames not parsed as the program's bundle page get a script exception, so a web page cannot
// press these buttons. The method name picks the button: "defaultButtonClicked" tries again, and
// any other name quits.
hv::Value HVBrowserWindowAlertJSObject::invokeMethod(const std::string& method, const hv::Array&,
                                                     const hv::FrameInfo& frame) {
  // Only the program's own error page answers through this object.
  std::optional<hv::Url> url = hv::Url::parse(frame.url);
  if (!url || !hvIsBundlePage(*url)) throw std::runtime_error("Undefined function '" + method + "' called.");
  // The answer loads another page: it runs once the page's call has returned.
  std::weak_ptr<HVBrowserWindowController> weak = browserWindowController_;
  // The flag is copied now because the posted task runs later and builds its own short-lived
  // answer object from the weak pointer and this copy. It does not reach back into this object.
  const bool alert = isDisplayingAlert_;
  const bool tryAgain = method == "defaultButtonClicked";
  hv::RunLoop::main().post([weak, alert, tryAgain] {
    HVBrowserWindowAlertJSObject object(weak);
    object.setDisplayingAlert(alert);
    if (tryAgain)
      object.defaultButtonClicked();
    else
      object.otherButtonClicked();
  });
  // The page's call returns an empty value at once, before the posted answer has run.
  return {};
}

// ---- decisions

void HVBrowserWindowController::decidePolicyForNavigationAction(hv::LegacyWebView&, const hv::NavigationAction& action,
                                                                hv::WebFrame&, hv::PolicyListener listener) {
  const hv::URLRequest& request = action.request;
  // An empty URL is cancelled quietly, with no refusal report.
  if (request.url.empty()) return listener(hv::NavigationActionPolicy::Cancel);
  const bool allowed = domainManager_.allowFollowingLinkWithRequest(request);
  // The key-pinning probe runs only for allowed requests, with the certificate check on and an OS
  // of at least 10.12. Otherwise `pin` keeps its default-constructed values, and those decide the
  // next test.
  HVPinCheck pin;
  if (allowed && HVSettings::settings().DomainCertificateCheckEnabled() &&
      hv::HostInfo::shared().operatingSystemVersion().atLeast(10, 12))
    pin = HVCertificatePinning::shared().checkCertificateForRequest(request);
  if (pin.certificateOK && allowed) {
    std::optional<hv::Url> url = request.URL();
    // Lowering the path makes "/files/A.ZIP" count as a zip. Such a load starts no progress
    // cursor.
    if (!(url && hv::lowered(url->path()).ends_with("zip"))) HVCursor::cursor().startProgressCursor();
    return listener(hv::NavigationActionPolicy::Allow);
  }
  // The listener is answered before the refusal is handled. The refusal carries the request, the
  // probe's result and the legacy-window flag.
  listener(hv::NavigationActionPolicy::Cancel);
  HVRefusedNavigation refused = refusal();
  refused.request = request;
  refused.pin = pin;
  refused.legacyWindow = true;
  hvHandleDisallowedRequest(refused);
}

void HVBrowserWindowController::decidePolicyForNewWindowAction(hv::LegacyWebView&, const hv::NavigationAction& action,
                                                               hv::PolicyListener listener) {
  // New-window requests go through the shared decision, which is given this window's panel level
  // for any alert it shows.
  hvDecideNewWindowPolicy(action, domainManager_, panelLevel(), listener);
}

std::optional<hv::URLRequest> HVBrowserWindowController::willSendRequest(hv::LegacyWebView&, uint64_t,
                                                                         const hv::URLRequest& request) {
  // Returning the request lets it load unchanged; nullopt blocks it. Each refused sub-resource is
  // logged, reported and gets its own alert.
  if (domainManager_.allowLoadingResourceRequest(request)) return request;
  HVLOG_INFO("domain manager disallowed url: {}", request.url);
  hvReportRefusedURL(request, domainManager_, true);
  hvShowLinkNotAvailableAlert(panelLevel());
  return std::nullopt;
}

std::shared_ptr<hv::LegacyWebView> HVBrowserWindowController::createWebViewWithRequest(
    hv::LegacyWebView& view, const hv::URLRequest& request, const std::vector<std::string>& windowFeatures) {
  HVLOG_INFO("Requested to create new web view for request '{}'", request.url);
  // The request and window features are wrapped in a navigation action, so script-opened windows
  // take the same path as a new-window request.
  hv::NavigationAction action;
  action.request = request;
  action.windowFeatures = windowFeatures;
  return openSecondaryWindow(view, action);
}

std::shared_ptr<hv::LegacyWebView> HVBrowserWindowController::openSecondaryWindow(hv::LegacyWebView& opener,
                                                                                  const hv::NavigationAction& action) {
  // The handler opens the window with this controller's secondary-window context.
  return windowControllerHandler_->open(opener, action, secondaryWindowContext());
}

void HVBrowserWindowController::didReceiveAuthenticationChallenge(
    hv::LegacyWebView&, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> answer) {
  const hv::ServerTrust& trust = challenge.serverTrust;
  const std::string host = hv::lowered(trust.host);
  // The configured keys hold here too, not only in the decision's probe: reported, and the
  // run ends as the probe's finding would end it.
  if (HVSettings::settings().DomainCertificateCheckEnabled() &&
      HVCertificatePinning::shared().pinsRefuse(trust, host)) {
    answer(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
    HVRefusedNavigation refused = refusal();
    refused.legacyWindow = true;
    return hvHandlePinRefusedInChallenge(std::move(refused), host);
  }
  // The host is accepted when it is in the trust exceptions (added by the warning page's
  // Continue), when the trust is already marked trusted, or when evaluation succeeds. Hosts are
  // compared lowered.
  if (hv::TrustExceptions::shared().isAllowed(host) || trust.trusted || hv::evaluateServerTrust(trust).ok())
    return answer(hv::AuthChallengeDisposition::UseCredential);
  // An untrusted certificate fails the load; the failure shows the warning (when asked for).
  answer(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
}

// ---- downloads

void HVBrowserWindowController::decidePolicyForMIMEType(hv::LegacyWebView&, const hv::NavigationResponse& response,
                                                        std::function<void(hv::NavigationResponsePolicy)> listener) {
  // The download rule alone chooses how each response is handled.
  listener(downloadRule_.decideResponse(response));
}

std::optional<std::string> HVBrowserWindowController::decideDownloadDestination(hv::LegacyWebView&,
                                                                                const hv::DownloadRequest& download) {
  return HVDownloadRule::destinationFor(download);
}

// ---- finished loads

void HVBrowserWindowController::fillErrorPageFields() {
  // Set without waiting: the load callbacks must not spin the loop while the engine moves on.
  const auto set = [this](const char* id, const char* property, const std::string& value) {
    // The completion result is ignored.
    webView_->engine().setElementProperty(id, property, value, [](bool) {});
  };
  set("app_icon", "attr:src", HVSettings::settings().applicationIconURL().value_or(""));
  // The icon is set on every call. The texts are filled only while an error or warning page is
  // shown, so the loading page gets just the icon.
  if (!isDisplayingAlert_ && !isDisplayingWarningAlert_) return;
  fillErrorPageTexts(webView_->engine());
}

void HVBrowserWindowController::didFinishLoadForFrame(hv::LegacyWebView& view, hv::WebFrame& frame) {
  HVCursor::cursor().stopProgressCursor();
  // Clearing the console error on each finished load keeps a stale script error from being shown
  // with a later load failure.
  lastJavascriptErrorString_.reset();
  // The status code logged here is always 200.
  HVLOG_INFO("Request: finished loading. Status code: {}, URL: '{}'", 200, frame.url());
  // Pop-up and hidden views stop here, after the cursor and the console error are reset.
  if (&view != webView_.get()) return;
  if (isDisplayingAlert_ || isDisplayingWarningAlert_ || isDisplayingLoadingPage_) fillErrorPageFields();
  // The page's anchor element, when present, takes the keyboard focus. The script's result is
  // ignored.
  view.evaluateJavaScript(
      "(function(){var e=document.getElementById('hv_focus_anchor');if(e&&typeof e.focus==='function')e.focus();})();",
      [](hv::Result<hv::Value>) {});
  // Sub-frame loads neither end the alternate home page nor count as the page's finish.
  if (frame.isMainFrame()) {
    isLoadingAlternateHomePage_ = false;
    pageLoadFinished();
  }
  // The finished load is noted only until the main page has loaded.
  if (hasLoadedMainPage_) return;
  noteFinishedLoad({frame.url()});
}

// ---- failed loads

void HVBrowserWindowController::didFailLoadWithError(hv::LegacyWebView&, const hv::WebError& error, hv::WebFrame&) {
  HVCursor::cursor().stopProgressCursor();
  HVLOG_INFO("Request: failed loading. Status code: {}, URL: '{}' ({})", error.error.code, error.failingURL,
             error.error.description);
  // A failure that ends a download decision is not a load error.
  if (downloadRule_.endsDownloadDecision(error)) return;
  handleLoadError(error);
}

void HVBrowserWindowController::didFailProvisionalLoadWithError(hv::LegacyWebView&, const hv::WebError& error,
                                                                hv::WebFrame&) {
  HVCursor::cursor().stopProgressCursor();
  HVLOG_INFO("Request: failed provisional loading. Status code: {}, URL: '{}' ({})", -1, error.failingURL,
             error.error.description);
  if (downloadRule_.endsDownloadDecision(error)) return;
  // Certificate errors are handled only on the provisional path.
  if (hvIsCertificateError(error.error)) return handleCertificateError(error);
  handleLoadError(error);
}

void HVBrowserWindowController::handleLoadError(const hv::WebError& error) {
  // A pending console error is shown once: as a modal alert when debugging is on, otherwise in the
  // log. It is then cleared.
  if (lastJavascriptErrorString_ && !lastJavascriptErrorString_->empty()) {
    if (HVSettings::settings().isDebuggingEnabled()) {
      hv::Alert alert;
      alert.messageText = fmt::format("{}: Page Error", HVSettings::settings().realAppName());
      alert.informativeText = *lastJavascriptErrorString_;
      alert.addButton("Ok");
      placePanel(alert);
      (void)alert.runModal();  // one button
    } else {
      HVLOG_ERROR("Javascriot Error: '{}'", *lastJavascriptErrorString_);
    }
    lastJavascriptErrorString_.reset();
  }
  if (loadErrorEndsHere(error)) return;
  // A failed https home page is not retried over plain http (no silent downgrade): the
  // error page shows instead.

  const std::string failingURL = failingURLOf(error);
  // The page load counts as finished before the host test, so even a failure that shows no page
  // ends it.
  pageLoadFinished();
  std::optional<hv::Url> failing = hv::Url::parse(failingURL);
  std::optional<hv::Url> home = hv::Url::parse(homePageURLString());
  const bool launchHost = hv::lowered(hvLowerHost(home)).find("launchhv") != std::string::npos;
  if (!launchHost && (!home || hvLowerHost(failing) != hvLowerHost(home))) {
    HVLOG_INFO("Received an error while loading URL '{}'. The failing URL is '{}'", homePageURLString(), failingURL);
    HVCursor::cursor().stopProgressCursor();
    return;
  }
  HVCursor::cursor().stopProgressCursor();
  showLoadErrorPage(error, failing, home);
}

void HVBrowserWindowController::webContentProcessDidTerminate(hv::LegacyWebView& view) {
  // The hidden view's page is not the test.
  if (&view == webView_.get()) mainViewProcessEnded(view.mainFrameURL());
}

void HVBrowserWindowController::warningPanelOKButtonClicked() {
  // Without a stored request only the flag is cleared.
  isDisplayingWarningAlert_ = false;
  if (certificateErrorRequest_) webView_->mainFrame().loadRequest(*certificateErrorRequest_);
}

// ---- certificate errors

void HVBrowserWindowController::handleCertificateError(const hv::WebError& error) {
  hv::URLRequest request(error.failingURL);
  // With warnings on, every certificate failure asks the user and no retry is made.
  if (HVSettings::settings().warnOnCertificateError()) return displayCertificateErrorWarningPage(request, error);
  // Without a warning the load is tried once more; a second failure shows the error page.
  if (certificateErrorRequest_ && certificateErrorRequest_->url == request.url) {
    certificateErrorRequest_.reset();
    return handleLoadError(error);
  }
  certificateErrorRequest_ = request;
  std::weak_ptr<HVBrowserWindowController> weak = self();
  // The reload is posted so it starts after this failure callback returns. The weak pointer skips
  // the reload once the controller is gone.
  hv::RunLoop::main().post([weak, request] {
    if (auto self = weak.lock()) self->webView_->mainFrame().loadRequest(request);
  });
}

void HVBrowserWindowController::displayCertificateErrorWarningPage(const hv::URLRequest& request,
                                                                   const hv::WebError& error) {
  const std::string host = hvLowerHost(request.URL());
  hv::Alert alert = hvCertificateWarningAlert(host, error.error.code, panelLevel());
  std::weak_ptr<HVBrowserWindowController> weak = self();
  // The first button (Continue) needs a live controller: the host, unless empty, joins the trust
  // exceptions and the request reloads. The third button ends the run after one second. Any other
  // answer does nothing.
  auto answer = [weak, request, host](long response) {
    auto self = weak.lock();
    if (response == hv::kAlertFirstButtonReturn && self) {
      // Continue: this host's certificate is accepted from now on.
      if (!host.empty()) hv::TrustExceptions::shared().allow(host);
      self->webView_->mainFrame().loadRequest(request);
    } else if (response == hv::kAlertThirdButtonReturn) {
      hv::RunLoop::main().scheduleTimer(1.0, false, [](hv::Timer&) { hvbrowser::terminate(); });
    }
  };
  askOverWindow(alert, std::move(answer));
}
