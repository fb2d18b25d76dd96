// The full-screen main browser window of the legacy engine (the default): its web view with
// the window objects "external", "Halvane" and "TextToSpeech", the window and its cover,
// the home and loading pages, and what the window decides: which navigation, new window and
// sub-resource may load (URL filter, key pinning), what a failed load shows (the standard
// error page, whose buttons answer through the window object "Callback"), the page's
// panels, the quit and refresh keys, downloads and the process manager's findings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/HVMainWindowControllerBase.h"
#include "hv/legacy_web_view.h"

class HVJavaScriptAccessible;
class HVJavaScriptAccessibleDeprecated;
class HVJavaScriptTextToSpeech;
class HVLegacyPageObject;
class HVBrowserWindowController;

// The error page's answer object: its default button tries the load again, the other quits.
class HVBrowserWindowAlertJSObject : public hv::WindowScriptObject {
 public:
  explicit HVBrowserWindowAlertJSObject(std::weak_ptr<HVBrowserWindowController> controller)
      : browserWindowController_(std::move(controller)) {}
  void setDisplayingAlert(bool displaying) { isDisplayingAlert_ = displaying; }
  void defaultButtonClicked();
  void otherButtonClicked();

  std::vector<std::string> exposedMethods() const override { return {"defaultButtonClicked", "otherButtonClicked"}; }
  hv::Value invokeMethod(const std::string& method, const hv::Array& arguments, const hv::FrameInfo& frame) override;

 private:
  std::weak_ptr<HVBrowserWindowController> browserWindowController_;
  bool isDisplayingAlert_ = false;
};

class HVBrowserWindowController : public HVMainWindowControllerBase,
                                  public hv::WebFrameLoadDelegate,
                                  public hv::WebPolicyDelegate,
                                  public hv::WebResourceLoadDelegate,
                                  public hv::WebUIDelegate {
 public:
  // Builds the controller: the web view and its objects, the URL filter, the observers.
  // Without settings, or with a home page that is not http(s), the run ends here (code 1).
  static std::shared_ptr<HVBrowserWindowController> create();
  ~HVBrowserWindowController() override;
  // Forgets the hidden web view (tests).
  static void resetProcessState();

  // ---- the core's seam
  HVBrowserEngine engine() const override { return HVBrowserEngine::LegacyWebView; }
  // The stored page for an offline start is not shown: this engine needs the network.
  void showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string> html) override;
  // Logs whether there is one.
  std::shared_ptr<HVJavaScriptAccessible> jsController() const override;

  // ---- page API and the rest of the program
  void reloadWebView();
  void refreshWebView();
  void startHiddenURL(const std::string& address) override;
  // The "-url" argument is taken as it is.
  std::string homePageURLString() const override;

  const std::shared_ptr<hv::LegacyWebView>& webView() const { return webView_; }
  static const std::shared_ptr<hv::LegacyWebView>& hiddenWebView();
  bool isDisplayingAlert() const { return isDisplayingAlert_; }
  const std::optional<std::string>& lastJavascriptErrorString() const { return lastJavascriptErrorString_; }
  const std::shared_ptr<HVJavaScriptAccessibleDeprecated>& deprecatedObject() const {
    return browserJavaScriptObjectDeprecated_;
  }

  // The certificate warning page's answer (the error page's are the base's).
  void warningPanelOKButtonClicked();

  // Opens a pop-up window for a new-window request of `opener`'s page (nullptr when the
  // filter refuses it); it joins this window's list.
  std::shared_ptr<hv::LegacyWebView> openSecondaryWindow(hv::LegacyWebView& opener, const hv::NavigationAction& action);

  // ---- frame-load delegate
  void didClearWindowObject(hv::LegacyWebView& view, hv::WebFrame& frame) override;
  void didFinishLoadForFrame(hv::LegacyWebView& view, hv::WebFrame& frame) override;
  void didFailLoadWithError(hv::LegacyWebView& view, const hv::WebError& error, hv::WebFrame& frame) override;
  void didFailProvisionalLoadWithError(hv::LegacyWebView& view, const hv::WebError& error,
                                       hv::WebFrame& frame) override;
  void webContentProcessDidTerminate(hv::LegacyWebView& view) override;

  // ---- policy delegate
  void decidePolicyForNavigationAction(hv::LegacyWebView& view, const hv::NavigationAction& action, hv::WebFrame& frame,
                                       hv::PolicyListener listener) override;
  void decidePolicyForNewWindowAction(hv::LegacyWebView& view, const hv::NavigationAction& action,
                                      hv::PolicyListener listener) override;
  void decidePolicyForMIMEType(hv::LegacyWebView& view, const hv::NavigationResponse& response,
                               std::function<void(hv::NavigationResponsePolicy)> listener) override;
  std::optional<std::string> decideDownloadDestination(hv::LegacyWebView& view,
                                                       const hv::DownloadRequest& download) override;

  // ---- resource-load delegate
  std::optional<hv::URLRequest> willSendRequest(hv::LegacyWebView& view, uint64_t identifier,
                                                const hv::URLRequest& request) override;
  void didReceiveAuthenticationChallenge(hv::LegacyWebView& view, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> answer) override;

  // ---- UI delegate
  void runJavaScriptAlertPanelWithMessage(hv::LegacyWebView& view, const std::string& message,
                                          hv::WebFrame& frame) override;
  bool runJavaScriptConfirmPanelWithMessage(hv::LegacyWebView& view, const std::string& message,
                                            hv::WebFrame& frame) override;
  std::optional<std::string> runJavaScriptTextInputPanelWithPrompt(hv::LegacyWebView& view, const std::string& prompt,
                                                                   const std::string& defaultText,
                                                                   hv::WebFrame& frame) override;
  std::shared_ptr<hv::LegacyWebView> createWebViewWithRequest(hv::LegacyWebView& view, const hv::URLRequest& request,
                                                              const std::vector<std::string>& windowFeatures) override;
  // Keeps the last console error for the next load error (the page-error alert).
  void addMessageToConsole(hv::LegacyWebView& view, const hv::Dictionary& message) override;

  void quitKeyPressed();

 private:
  friend class HVMainWindowControllerBase;
  HVBrowserWindowController();
  std::shared_ptr<HVBrowserWindowController> self() { return selfAs<HVBrowserWindowController>(); }
  void init();
  void setupWebView();
  std::string applicationNameForUserAgent() const;
  void installWindowObjects(hv::LegacyWebView& view);
  hv::Rect notchDetection(const HVScreen& screen) const;

  // ---- the shared steps' engine side
  std::shared_ptr<hv::View> mainView() const override { return webView_; }
  void loadHTMLInMainView(const std::string& html, const std::string& baseURL) override {
    webView_->mainFrame().loadHTMLString(html, baseURL);
  }
  void loadRequestInMainView(const hv::URLRequest& request) override { webView_->mainFrame().loadRequest(request); }
  void reloadMainView() override { webView_->mainFrame().reload(); }
  // The progress cursor turns while a page loads.
  void pageLoadWillStart() override;
  Frames framesOnScreen(const HVScreen& screen, bool fullScreen) const override;

  void handleLoadError(const hv::WebError& error);
  void handleCertificateError(const hv::WebError& error);
  void displayCertificateErrorWarningPage(const hv::URLRequest& request, const hv::WebError& error);
  void fillErrorPageFields();
  HVSecondaryWindowContext secondaryWindowContext();

  std::shared_ptr<hv::LegacyWebView> webView_;
  std::shared_ptr<HVLegacyPageObject> pageObject_;
  std::shared_ptr<HVJavaScriptAccessibleDeprecated> browserJavaScriptObjectDeprecated_;
  std::shared_ptr<HVJavaScriptTextToSpeech> javaScriptTextToSpeech_;
  std::shared_ptr<hv::WindowScriptObject> textToSpeechObject_;
  bool isDisplayingWarningAlert_ = false;
  std::optional<hv::URLRequest> certificateErrorRequest_;
  std::optional<std::string> lastJavascriptErrorString_;
};
