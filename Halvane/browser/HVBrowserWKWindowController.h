// The full-screen main browser window of the WK-style engine: its web view with the page
// script object, user scripts and user agent, the window and its cover, the home page and
// the loading page, and everything the window decides: which navigation may load (URL
// filter, key pinning, external domains), what a failed load shows, the page's panels,
// the quit, zoom and refresh keys, and the process manager's findings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/HVMainWindowControllerBase.h"
#include "hv/wk_web_view.h"
#include "scripting/HVPageWebViewAttachment.h"

class HVBrowserWKWindowController : public HVMainWindowControllerBase,
                                    public hv::WKNavigationDelegate,
                                    public hv::WKUIDelegate {
 public:
  // The cover's levels below the window: locked mode, and task-switching mode.
  static constexpr int kLockedCoverLevel = 81;
  static constexpr int kSwitchingCoverLevel = -10;
  // How long the window waits for the page to answer a script (a bounded wait).
  static constexpr double kPageAnswerTimeout = 10;

  // Builds the controller: the web view, the URL filter, the observers, the window level.
  // Online without settings the run ends here (exit code 1).
  static std::shared_ptr<HVBrowserWKWindowController> create();
  ~HVBrowserWKWindowController() override;

  // Decides whether the "-url" argument may be the home page (a valid URL whose host is
  // reachable): `answer` gets it once, in the call or later from the main loop, within
  // `seconds`. The application layer installs the real check. Asked once per run, when the
  // home page is first looked up; a lookup that must wait for the answer runs the main loop
  // meanwhile (lookups made then wait for the same answer).
  using LaunchURLCheck = std::function<void(const std::string& url, std::function<void(bool accepted)> answer)>;
  static void setLaunchURLCheck(LaunchURLCheck check, double seconds);
  // Forgets the process-wide state: scripts read, hidden web view, the "-url" answer (tests).
  static void resetProcessState();

  // ---- the core's seam
  HVBrowserEngine engine() const override { return HVBrowserEngine::WKWebView; }
  void showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string> html) override;
  void reconfigureWKWebView() override;

  // ---- page API and the rest of the program
  // Loads an address in the hidden web view (one per process).
  void startHiddenURL(const std::string& address) override;
  void setDomainsToWhitelist(const std::vector<std::string>& names) override;
  // The user agent's application part, pop-ups included.
  // With the page object, a wireless connection adds " wifi" to the name.
  static std::string applicationNameForUserAgent(HVJavaScriptAccessible* page = nullptr);

  const std::shared_ptr<hv::WKWebView>& webView() const { return contentView_; }
  const std::shared_ptr<hv::WKWebView>& hiddenWebView() const;
  int undercoverWindowLevel() const { return undercoverWindowLevel_; }
  const std::set<std::string>& trustedHosts() const { return trustedHosts_; }
  const std::optional<hv::URLRequest>& currentRequest() const { return currentRequest_; }
  bool isDisplayingErrorPage() const { return isDisplayingAlert_; }
  // The "-url" argument counts only when the installed check accepts it.
  std::string homePageURLString() const override;

  // ---- navigation delegate
  void decidePolicyForNavigationAction(hv::WKWebView& webView, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decisionHandler) override;
  void decidePolicyForNavigationResponse(hv::WKWebView& webView, const hv::NavigationResponse& response,
                                         std::function<void(hv::NavigationResponsePolicy)> decisionHandler) override;
  std::optional<std::string> decideDownloadDestination(hv::WKWebView& webView,
                                                       const hv::DownloadRequest& download) override;
  void didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didFailProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation,
                                    const hv::WebError& error) override;
  void didFailNavigation(hv::WKWebView&, const hv::Navigation&, const hv::WebError&) override {}
  void webContentProcessDidTerminate(hv::WKWebView& webView) override;
  void didReceiveAuthenticationChallenge(hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> completionHandler) override;

  // ---- UI delegate
  std::shared_ptr<hv::WKWebView> createWebView(hv::WKWebView& webView, const hv::WKWebViewConfiguration& configuration,
                                               const hv::NavigationAction& action) override;
  void runJavaScriptAlertPanel(hv::WKWebView& webView, const std::string& message, const hv::FrameInfo& frame,
                               std::function<void()> completionHandler) override;
  void runJavaScriptConfirmPanel(hv::WKWebView& webView, const std::string& message, const hv::FrameInfo& frame,
                                 std::function<void(bool)> completionHandler) override;
  void runJavaScriptTextInputPanel(hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> completionHandler) override;
  void requestMediaCapturePermission(hv::WKWebView& webView, const std::string& origin, const hv::FrameInfo& frame,
                                     hv::MediaCaptureType type,
                                     std::function<void(hv::PermissionDecision)> decisionHandler) override;

  // ---- keys and view commands
  void quitKeyPressed();
  void refreshWKWebView();
  void zoomInWKWebView();
  void zoomOutWKWebView();
  void resetZoomLevelInWKWebView();

  // The lid closed: an empty page replaces the test.
  void loadBlankPage() override { loadPage(hv::Url::parse("about:blank")); }

 private:
  friend class HVMainWindowControllerBase;
  HVBrowserWKWindowController();
  std::shared_ptr<HVBrowserWKWindowController> self() { return selfAs<HVBrowserWKWindowController>(); }
  void init();
  void setupWKWebView();
  void addUserScripts(hv::WKUserContentController& controller, hv::WKWebView* webView);
  void addClipboardScripts(hv::WKUserContentController& controller, hv::WKWebView* webView);
  void applyPreferences();
  void applyLevels(bool log);
  hv::Rect usableRect(const HVScreen& screen) const;

  // ---- the shared steps' engine side
  std::shared_ptr<hv::View> mainView() const override { return contentView_; }
  void loadHTMLInMainView(const std::string& html, const std::string& baseURL) override {
    contentView_->loadHTMLString(html, baseURL);
  }
  void loadRequestInMainView(const hv::URLRequest& request) override { contentView_->loadRequest(request); }
  void reloadMainView() override { contentView_->reload(); }
  Frames framesOnScreen(const HVScreen& screen, bool fullScreen) const override;

  // Navigation.
  bool handleExternalDomains(const hv::URLRequest& request);
  void handleLoadError(const hv::WebError& error);
  void displayCertificateWarning(hv::WKWebView& webView, std::optional<long> errorCode,
                                 std::function<void(hv::AuthChallengeDisposition)> completionHandler);
  // Whether the web view holding keyboard focus is this window's.
  bool webViewHasFocus() const;
  void handleZoomlevelDetection(double level);
  // What a pop-up opened from this window takes from it.
  HVSecondaryWindowContext secondaryWindowContext();

  std::shared_ptr<hv::WKWebView> contentView_;
  // The page object on the web view: the bridge's navigations and the prompt commands.
  std::shared_ptr<HVWKPageAttachment> pageAttachment_;
  int undercoverWindowLevel_ = kLockedCoverLevel;
  std::optional<hv::URLRequest> currentRequest_;
  std::set<std::string> trustedHosts_;
};
