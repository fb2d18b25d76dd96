// What the tab web views ask: which navigation may load (the tab filter and the key pins),
// the loads' progress, server trust, new windows, and the page's panels.
#include "browser/HVBrowserReports.h"
#include "browser/HVCertificatePinning.h"
#include "browser/HVCursor.h"
#include "browser/HVNavigationRefusal.h"
#include "browser/HVTabViewController.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/server_trust.h"
#include "hv/strings.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPromptCommandBridge.h"

// The tab controller's answers to its web views, with every main-frame navigation decided by
// tabAllowsRequest: the tab filter must allow the request, and when domain certificate checking is
// on the key pin check must pass too, with a failed pin reported only if an error URL is
// configured. Finished loads update the tab's model and info, stop the progress cursor and raise
// tab events. Server trust is refused when the pins refuse or the system trust fails. New-window
// requests load in the requesting view, and the page's alert, confirm and prompt panels run as
// modal alerts placed above the fullscreen window level.
bool HVTabViewController::tabAllowsRequest(const hv::URLRequest& request) {
  if (HVTabFilter(*domainManager_, options_, request) != HVTabFilterVerdict::Allowed) return false;
  // The configured keys hold for tabs as for the main page.
  if (!HVSettings::settings().DomainCertificateCheckEnabled()) return true;
  const HVPinCheck pin = HVCertificatePinning::shared().checkCertificateForRequest(request);
  // The report needs a configured error URL, but the refusal does not: a failed pin returns false
  // either way.
  if (!pin.certificateOK && hvbrowser::errorURLConfigured())
    hvbrowser::reportPinError(pin.checkedHost, HVCertificatePinning::shared().issuerName(),
                              HVCertificatePinning::shared().retrievedKey());
  return pin.certificateOK;
}

void HVTabViewController::decidePolicyForNavigationAction(
    hv::WKWebView& webView, const hv::NavigationAction& action,
    std::function<void(hv::NavigationActionPolicy)> decisionHandler) {
  // Set before any branch, so subframe loads and refused loads also count as a started navigation.
  navigationStarted_ = true;
  Tab* tab = tabOf(webView);
  // Copied, and left empty when the view belongs to no tab, so the events carry the tab's info as
  // it was at decision time.
  const hv::Dictionary info = tab ? tab->info : hv::Dictionary{};
  // Subframe loads skip the filter and the pins, and raise no Navigation event.
  if (hvIsSubframeLoad(action)) return decisionHandler(hv::NavigationActionPolicy::Allow);
  if (tabAllowsRequest(action.request)) {
    // The engine gets its answer before listeners hear of the navigation.
    decisionHandler(hv::NavigationActionPolicy::Allow);
    event(HVTabEvent::Navigation, info);
    return;
  }
  // Refused in the main frame only: the engine asks again when it is the main frame's load.
  if (hvRefusalWaitsForFrame(action)) return decisionHandler(hv::NavigationActionPolicy::AllowUnlessMainFrame);
  // Only a refusal that is not deferred to the main frame raises NavigationBlocked.
  event(HVTabEvent::NavigationBlocked, info);
  decisionHandler(hv::NavigationActionPolicy::Cancel);
}

void HVTabViewController::didStartProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation&) {
  HVLOG_INFO("starting didStartProvisionalNavigation");
  // Without a configured script, nothing is probed or injected.
  if (!replaceChildrenScript_) return;
  // Held weakly so the pending probe does not keep the view alive; a view closed before the answer
  // gets no injection.
  std::weak_ptr<hv::View> weakView = webView.weak_from_this();
  // Copied into the callback, so a later change to the member does not alter a probe already
  // running.
  const std::string script = *replaceChildrenScript_;
  webView.evaluateJavaScript("'replaceChildren' in Element.prototype", [weakView,
                                                                        script](hv::Result<hv::Value> answer) {
    // Only a successful probe answering true skips the injection; a probe that fails also leads to
    // injecting the script.
    if (answer.ok() && answer->boolValue()) return;
    auto view = std::static_pointer_cast<hv::WKWebView>(weakView.lock());
    if (!view) return;
    view->evaluateJavaScript(script, [](hv::Result<hv::Value> result) {
      HVLOG_INFO("replaceChildren Injection completed result - {} error - {}",
                 result.ok() ? result->description() : "(null)", result.ok() ? "(null)" : result.error().description);
    });
  });
}

void HVTabViewController::didFinishNavigation(hv::WKWebView& webView, const hv::Navigation&) {
  Tab* tab = tabOf(webView);
  if (!tab) return;
  const std::string documentTitle = webView.title();
  // An explicit tab title wins over the document's. Example: tab title "" and document "Exam"
  // gives model title "Exam", and info "title" becomes "Exam"; tab title "Quiz" keeps "Quiz"; with
  // both empty the model title stays empty.
  if (!tab->title.empty() || documentTitle.empty()) {
    tab->model.title = tab->title;
  } else {
    tab->model.title = documentTitle;
    tab->info.set("title", documentTitle);
  }
  tab->model.isProcessing = false;
  // Back/forward swipe gestures are switched off again after every finished load.
  webView.setAllowsBackForwardNavigationGestures(false);
  HVCursor::cursor().stopProgressCursor();
  // The URL is stored before UrlLoaded is raised, so listeners read the new address.
  tab->info.set("currentUrl", webView.url());
  layoutTabBar();
  event(HVTabEvent::UrlLoaded, tab->info);
}

// A failed start only stops the progress cursor; the tab's model and info are not touched.
void HVTabViewController::didFailProvisionalNavigation(hv::WKWebView&, const hv::Navigation&, const hv::WebError&) {
  HVCursor::cursor().stopProgressCursor();
}

void HVTabViewController::didFailNavigation(hv::WKWebView&, const hv::Navigation&, const hv::WebError&) {
  HVCursor::cursor().stopProgressCursor();
}

void HVTabViewController::didReceiveAuthenticationChallenge(
    hv::WKWebView&, const hv::AuthenticationChallenge& challenge,
    std::function<void(hv::AuthChallengeDisposition)> completionHandler) {
  // The pins are checked first, so a pinned host is refused even when the system would trust its
  // certificate.
  const hv::ServerTrust& trust = challenge.serverTrust;
  // Lower-cased so the pin lookup does not depend on the host's case.
  const std::string host = hv::lowered(trust.host);
  // Configured keys hold here as in the decision's probe; an untrusted server is refused.
  if (HVSettings::settings().DomainCertificateCheckEnabled() && HVCertificatePinning::shared().pinsRefuse(trust, host))
    return completionHandler(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  // Either the challenge already marks the server trusted or the system evaluation succeeds; only
  // then is the credential used.
  const bool trusted = trust.trusted || hv::evaluateServerTrust(trust).ok();
  if (!trusted) {
    HVLOG_INFO("A tab refused an untrusted certificate of {}", host);
    return completionHandler(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  }
  completionHandler(hv::AuthChallengeDisposition::UseCredential);
}

std::shared_ptr<hv::WKWebView> HVTabViewController::createWebView(hv::WKWebView& webView,
                                                                  const hv::WKWebViewConfiguration&,
                                                                  const hv::NavigationAction& action) {
  // A new window opens in the same tab (its navigation passes the tab filter).
  webView.loadRequest(action.request);
  // No new view is returned, so the load started above is the only effect of the request.
  return nullptr;
}

namespace {

void placeAlert(hv::Alert& alert, int level) { alert.windowLevel = level; }

}  // namespace

void HVTabViewController::runJavaScriptAlertPanel(hv::WKWebView&, const std::string& message, const hv::FrameInfo&,
                                                  std::function<void()> completionHandler) {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = message;
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.pageDialog = true;
  // Placed above the fullscreen window's level so the panel is not hidden behind it.
  placeAlert(alert, fullscreenWindowLevel_ + kAlertLevelAboveWindow);
  HVLOG_INFO("javascript displayed alert window: '{}'", message);
  (void)alert.runModal();  // one button
  // Called only after the modal returns, so the page's script waits until the panel is dismissed.
  completionHandler();
}

void HVTabViewController::runJavaScriptConfirmPanel(hv::WKWebView&, const std::string& message, const hv::FrameInfo&,
                                                    std::function<void(bool)> completionHandler) {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = message;
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.addButton(hv::Bundle::main().localizedString("Cancel"));
  alert.pageDialog = true;
  placeAlert(alert, fullscreenWindowLevel_ + kAlertLevelAboveWindow);
  // True only for the first button (OK); Cancel and any other return give false.
  completionHandler(alert.runModal() == hv::kAlertFirstButtonReturn);
}

void HVTabViewController::runJavaScriptTextInputPanel(
    hv::WKWebView&, const std::string& prompt, const std::string& defaultText, const hv::FrameInfo& frame,
    std::function<void(std::optional<std::string>)> completionHandler) {
  // Tab pages reach the main page object through its prompt commands (the tab window's set).
  if (browserJavaScriptObject_) {
    HVPromptRequest request{prompt, defaultText, frame.url, HVPromptOrigin::TabView, {}};
    // When the bridge takes the prompt it calls the handler itself; otherwise the plain panel
    // below answers.
    if (HVPromptCommandBridge::answer(*browserJavaScriptObject_, request, completionHandler)) return;
  }
  // The panel's result goes to the page as it is.
  completionHandler(HVPromptCommandBridge::runTextInputPanel(prompt, fullscreenWindowLevel_));
}
