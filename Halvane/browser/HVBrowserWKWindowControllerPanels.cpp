// The page's panels, the media permission, the admin quit keys, refresh and zoom.
#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVPagePanels.h"
#include "core/ExitCode.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/page_dialog.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// Each step multiplies or divides the page zoom by 1.25, and the limit is tested before the step.
// From 1.0, zoom-in goes 1.25, 1.56, 1.95, 2.44, 3.05 and then stops. Zoom-out goes 0.8, 0.64,
// 0.51, 0.41 and then stops.
constexpr double kZoomStep = 1.25;
constexpr double kZoomInLimit = 3.0;
constexpr double kZoomOutLimit = 0.5;

}  // namespace

void HVBrowserWKWindowController::runJavaScriptAlertPanel(hv::WKWebView&, const std::string& message,
                                                          const hv::FrameInfo&,
                                                          std::function<void()> completionHandler) {
  // The completion handler runs only after hvRunPageAlertPanel returns, and the log line comes
  // after that.
  hvRunPageAlertPanel(message, panelLevel());
  completionHandler();
  HVLOG_INFO("javascript displayed alert window: '{}'", message);
}

void HVBrowserWKWindowController::runJavaScriptConfirmPanel(hv::WKWebView&, const std::string& message,
                                                            const hv::FrameInfo&,
                                                            std::function<void(bool)> completionHandler) {
  completionHandler(hvRunPageConfirmPanel(message, panelLevel()));
}

void HVBrowserWKWindowController::runJavaScriptTextInputPanel(
    hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText, const hv::FrameInfo& frame,
    std::function<void(std::optional<std::string>)> completionHandler) {
  // A page command goes to the page object (which checks the frame against the filter).
  const HVPromptOrigin origin = &webView == contentView_.get() ? HVPromptOrigin::MainView : HVPromptOrigin::HiddenView;
  // The bridge answers a prompt that it takes as a page command and then returns true. Any web
  // view other than contentView_ is sent as HiddenView.
  if (HVPromptCommandBridge::answer(*pageAttachment_->page(), {prompt, defaultText, frame.url, origin, nullptr},
                                    completionHandler))
    return;
  // Other prompts get a text panel at the full-screen window's level, not at panelLevel().
  completionHandler(HVPromptCommandBridge::runTextInputPanel(prompt, fullscreenWindowLevel_));
}

void HVBrowserWKWindowController::requestMediaCapturePermission(
    hv::WKWebView&, const std::string& origin, const hv::FrameInfo&, hv::MediaCaptureType,
    std::function<void(hv::PermissionDecision)> decisionHandler) {
  // Camera and microphone go only to pages the filter allows.
  decisionHandler(domainManager_.allowURL(origin) ? hv::PermissionDecision::Grant : hv::PermissionDecision::Deny);
}

// ---- admin quit keys

void HVBrowserWKWindowController::quitKeyPressed() {
  // From here to the end of the run, or to the message's Cancel, the page's dialogs stay
  // unseen: one asked for meanwhile would cover the message and take its keys.
  auto withheld = std::make_shared<hv::PageDialogsWithheld>();
  HVSettings& settings = HVSettings::settings();
  std::shared_ptr<HVJavaScriptAccessible> page = browserJavaScriptObject_;
  // The exit code is set before the page is asked to close, so it is already in place when the
  // close runs.
  const auto closeWithCode = [page] {
    ExitCode::init().setExitCode(kAdminQuitExitCode);
    if (page) page->closeBrowserWithExitCode(kAdminQuitExitCode);
  };
  // With the message on, the function returns at once, and the quit happens only in the alert's
  // answer.
  if (settings.displayMessageWhenAdminQuitKeyPressed()) {
    hv::Alert alert = hvAdminQuitAlert();
    std::weak_ptr<HVBrowserWKWindowController> weak = self();
    // withheld lives as long as this callback, so the page's dialogs stay withheld until the alert
    // is answered.
    auto ended = [weak, closeWithCode, withheld](long response) {
      // Only the first button quits; any other leaves the run going.
      if (response != hv::kAlertFirstButtonReturn) return;
      if (auto self = weak.lock(); self && self->fullScreenWindow_) self->fullScreenWindow_->orderOut();
      HVLOG_INFO("app will terminate because user pressed the admin quit key sequence.");
      closeWithCode();
    };
    askOverWindow(alert, std::move(ended));
    return;
  }
  // Without a message, the page's exit description for this code registers the exit callbacks when
  // it parses as JSON. An empty or unparsable description is skipped.
  if (page) {
    std::string description = page->exitDescriptionForCode(kAdminQuitExitCode);
    if (!description.empty())
      if (hv::Result<hv::Value> parsed = hv::Value::fromJSON(description); parsed.ok())
        page->makeRegisterExitCallbacks(*parsed);
  }
  // The 3.0-second exit wait comes after that registration and before the window is ordered out.
  hvbrowser::exitWait(3.0);
  if (fullScreenWindow_) fullScreenWindow_->orderOut();
  HVLOG_INFO("app will terminate because user pressed the admin quit key sequence (no message shown to user)");
  closeWithCode();
}

// ---- refresh and zoom

bool HVBrowserWKWindowController::webViewHasFocus() const {
  // Returns true only when the window is key and its first responder is contentView_ itself.
  // Otherwise, with another view or window holding focus, refresh and zoom do nothing.
  return fullScreenWindow_ && fullScreenWindow_->isKeyWindow() && fullScreenWindow_->firstResponder() == contentView_;
}

void HVBrowserWKWindowController::refreshWKWebView() {
  // A refresh also needs allowRefreshFromKeyboard.
  if (webViewHasFocus() && HVSettings::settings().allowRefreshFromKeyboard()) contentView_->reload();
}

void HVBrowserWKWindowController::zoomInWKWebView() {
  if (!webViewHasFocus() || contentView_->pageZoom() > kZoomInLimit) return;
  contentView_->setPageZoom(contentView_->pageZoom() * kZoomStep);
  handleZoomlevelDetection(contentView_->pageZoom());
}

void HVBrowserWKWindowController::zoomOutWKWebView() {
  if (!webViewHasFocus() || contentView_->pageZoom() < kZoomOutLimit) return;
  contentView_->setPageZoom(contentView_->pageZoom() / kZoomStep);
  handleZoomlevelDetection(contentView_->pageZoom());
}

void HVBrowserWKWindowController::resetZoomLevelInWKWebView() {
  if (!webViewHasFocus()) return;
  contentView_->setPageZoom(1.0);
  // A reset also clears magnification, which the zoom steps never change.
  contentView_->setMagnification(1.0);
  handleZoomlevelDetection(1.0);
}

void HVBrowserWKWindowController::handleZoomlevelDetection(double level) {
  // The page receives {"data":{"zoomLevel":level}}, for example {"data":{"zoomLevel":1.25}} after
  // one zoom-in from 1.0. Nothing is sent when no page object is set.
  hv::Value payload(hv::Dictionary{{"data", hv::Value(hv::Dictionary{{"zoomLevel", hv::Value(level)}})}});
  hv::SystemLog::log("Error details: {}", payload.toJSON());
  if (std::shared_ptr<HVJavaScriptAccessible> page = HVJavaScriptAccessible::js())
    page->makeMonitorZoomlevelCallBack(payload);
}
