// The legacy engine's pop-up window: a titled, closable, resizable window holding one
// legacy web view related to its opener's. It shares the WK-style pop-up's link policy,
// certificate answers and registration (HVSecondaryBrowserWindow.h) and adds the legacy
// view's own: the new-window policy with its report and alert, the window title from the
// page, an empty context menu, printing with the pop-up's margins, the page source in a
// text window, and the link-not-available page for a link the filter refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/HVSecondaryBrowserWindow.h"
#include "browser/HVTextViewWindowController.h"
#include "hv/legacy_web_view.h"

class HVSecondaryBrowserWindowController : public HVSecondaryWindow,
                                           public hv::WebFrameLoadDelegate,
                                           public hv::WebPolicyDelegate,
                                           public hv::WebResourceLoadDelegate,
                                           public hv::WebUIDelegate,
                                           public std::enable_shared_from_this<HVSecondaryBrowserWindowController> {
 public:
  // Printing: the print information's margins, in points.
  static constexpr double kPrintTopMargin = 15;
  static constexpr double kPrintLeftMargin = 10;
  // Alerts of the pop-up sit this far above the main window (above the pop-up).
  static constexpr int kPanelLevelAboveMainWindow = 20;

  // A pop-up whose view is related to `opener`'s, placed and levelled over the main
  // window, loading `request` into its main frame.
  static std::shared_ptr<HVSecondaryBrowserWindowController> create(hv::LegacyWebView& opener,
                                                                    const hv::URLRequest& request,
                                                                    HVSecondaryWindowContext context,
                                                                    bool placementSpecified = false);
  ~HVSecondaryBrowserWindowController() override;

  const std::shared_ptr<hv::LegacyWebView>& webView() const { return webView_; }

  // Shows the page's source in a text window above the pop-up (once the engine gives it).
  void viewWebViewSource();
  const std::shared_ptr<HVTextViewWindowController>& sourceWindow() const { return sourceWindow_; }
  // The link-not-available page, titled "Request Denied" with the "LinkNotAvailable" text.
  void loadLinkNotAvailablePage();
  bool isLoadingErrorPage() const { return isLoadingErrorPage_; }
  const std::string& errorTitle() const { return errorTitle_; }
  const std::string& errorMessage() const { return errorMessage_; }

  // ---- policy delegate
  void decidePolicyForNavigationAction(hv::LegacyWebView& view, const hv::NavigationAction& action, hv::WebFrame& frame,
                                       hv::PolicyListener listener) override;
  void decidePolicyForNewWindowAction(hv::LegacyWebView& view, const hv::NavigationAction& action,
                                      hv::PolicyListener listener) override;
  void decidePolicyForMIMEType(hv::LegacyWebView&, const hv::NavigationResponse& response,
                               std::function<void(hv::NavigationResponsePolicy)> listener) override {
    listener(decideResponse(response));
  }
  std::optional<std::string> decideDownloadDestination(hv::LegacyWebView&,
                                                       const hv::DownloadRequest& download) override {
    return downloadDestination(download);
  }

  // ---- resource-load delegate (server trust only: sub-resources load as the page asks)
  void didReceiveAuthenticationChallenge(hv::LegacyWebView& view, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> answer) override;

  // ---- frame-load delegate
  void didFinishLoadForFrame(hv::LegacyWebView& view, hv::WebFrame& frame) override;
  void didCommitLoadForFrame(hv::LegacyWebView&, hv::WebFrame& frame) override {
    if (frame.isMainFrame()) pageCommitted(frame.url());
  }
  void didFailProvisionalLoadWithError(hv::LegacyWebView&, const hv::WebError&, hv::WebFrame& frame) override {
    if (frame.isMainFrame()) mainFrameLoadEnded(false);
  }
  void didReceiveTitle(hv::LegacyWebView& view, const std::string& title, hv::WebFrame& frame) override;

  // ---- UI delegate
  // A pop-up opened from this pop-up: same main window, same list.
  std::shared_ptr<hv::LegacyWebView> createWebViewWithRequest(hv::LegacyWebView& view, const hv::URLRequest& request,
                                                              const std::vector<std::string>& windowFeatures) override;
  void webViewClose(hv::LegacyWebView& view) override;
  void webViewShow(hv::LegacyWebView&, const std::vector<std::string>& windowFeatures) override {
    readyToShow(windowFeatures);
  }
  void runJavaScriptAlertPanelWithMessage(hv::LegacyWebView& view, const std::string& message,
                                          hv::WebFrame& frame) override;
  bool runJavaScriptConfirmPanelWithMessage(hv::LegacyWebView& view, const std::string& message,
                                            hv::WebFrame& frame) override;
  std::optional<std::string> runJavaScriptTextInputPanelWithPrompt(hv::LegacyWebView& view, const std::string& prompt,
                                                                   const std::string& defaultText,
                                                                   hv::WebFrame& frame) override;
  // Always empty.
  std::vector<std::string> contextMenuItemsForElement(hv::LegacyWebView& view, const hv::ContextMenuElement& element,
                                                      const std::vector<std::string>& defaultMenuItems) override;
  bool printFrameView(hv::LegacyWebView& view, hv::WebFrame& frame) override;

  // ---- window delegate
  void windowWillClose(hv::Window& window) override;

 protected:
  bool viewIsLoading() const override { return webView_->isLoading(); }
  void evaluateInView(const std::string& script, std::function<void(hv::Result<hv::Value>)> completion) override {
    webView_->evaluateJavaScript(script, std::move(completion));
  }

 private:
  HVSecondaryBrowserWindowController(HVSecondaryWindowContext context, bool placementSpecified)
      : HVSecondaryWindow(std::move(context), placementSpecified) {}
  void setUp(hv::LegacyWebView& opener);
  void fillErrorPageFields();

  std::shared_ptr<hv::LegacyWebView> webView_;
  std::shared_ptr<hv::WindowScriptObject> pageObject_;
  std::shared_ptr<HVTextViewWindowController> sourceWindow_;
  bool isLoadingErrorPage_ = false;
  std::string errorTitle_;
  std::string errorMessage_;
};
