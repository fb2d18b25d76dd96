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

#include "browser/HVCertificatePinning.h"
#include "browser/HVDomainManager.h"
#include "browser/HVDownloadRule.h"
#include "browser/HVMainBrowserWindowController.h"
#include "browser/HVSecondaryBrowserWindow.h"
#include "browser/HVTabHost.h"
#include "browser/HVViolationHandler.h"
#include "browser/HVWindows.h"
#include "core/HVSystemServices.h"
#include "hv/alert.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/wk_web_view.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "services/HVPageWindow.h"

class HVBrowserWKWindowController : public HVMainBrowserWindowController,
                                    public hv::WKNavigationDelegate,
                                    public hv::WKUIDelegate,
                                    public hv::WindowDelegate,
                                    public HVViolationWindow,
                                    public HVPageWindow,
                                    public std::enable_shared_from_this<HVBrowserWKWindowController> {
 public:
  // Window levels: locked mode, and task-switching mode.
  static constexpr int kLockedLevel = 91;
  static constexpr int kLockedCoverLevel = 81;
  static constexpr int kSwitchingLevel = 0;
  static constexpr int kSwitchingCoverLevel = -10;
  static constexpr int kPanelLevelAboveWindow = 20;
  static constexpr int32_t kAdminQuitExitCode = 10;
  // How long the window waits for the page to answer a script (a bounded wait).
  static constexpr double kPageAnswerTimeout = 10;

  // Builds the controller: the web view, the URL filter, the observers, the window level.
  // Online without settings the run ends here (exit code 1).
  static std::shared_ptr<HVBrowserWKWindowController> create();
  ~HVBrowserWKWindowController() override;

  // Decides whether the "-url" argument may be the home page (a valid URL whose host is
  // reachable); the application layer installs the real check. Asked once per run.
  static void setLaunchURLCheck(std::function<bool(const std::string& url)> check);
  // Forgets the process-wide state: scripts read, hidden web view, the "-url" answer (tests).
  static void resetProcessState();

  // ---- the core's seam
  HVBrowserEngine engine() const override { return HVBrowserEngine::WKWebView; }
  void setCustomDefaultURL(std::optional<hv::Url> url) override { customDefaultURL_ = std::move(url); }
  void showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string> html) override;
  void setProcessManager(std::shared_ptr<HVProcessManager> processManager) override;
  void loadDefaultURL() override;
  void reconfigureWKWebView() override;
  void loadLoadingPage() override;
  void resizeFullscreenWindowForScreen(const HVScreen& screen) override;
  std::shared_ptr<HVJavaScriptAccessible> jsController() const override { return browserJavaScriptObject_; }
  bool appShutdownRequested() const override { return shutdownApplImmediately_; }
  void setAppShutdownRequested(bool requested) override { shutdownApplImmediately_ = requested; }
  std::string errorMsg() const override { return errorMessage_; }
  std::shared_ptr<hv::Window> window() const override { return fullScreenWindow_; }
  std::shared_ptr<hv::Window> coverWindow() const override { return undercoverWindow_; }
  void setSharingType(SharingType type) override;
  void close() override;

  // ---- page API and the rest of the program
  void loadAlternateURL() override;
  void hideBrowserWindow() override;
  void showBrowserWindow() override;
  // Loads an address in the hidden web view (one per process).
  void startHiddenURL(const std::string& address) override;
  void closeAllSecondaryBrowserWindows() override;
  void setDomainsToWhitelist(const std::vector<std::string>& names) override;
  // The open pop-up windows.
  const HVSecondaryWindowList& secondaryWindows() const { return *windowControllerHandler_; }
  // The user agent's application part, pop-ups included.
  // With the page object, a wireless connection adds " wifi" to the name.
  static std::string applicationNameForUserAgent(HVJavaScriptAccessible* page = nullptr);
  // The tab layout beside the page.
  void startTabUI(const hv::Dictionary& options) override;
  hv::Dictionary addTab(const hv::Dictionary& request, HVTabPageObject* tab) override;
  void closeTab(const std::string& tabID) override;
  hv::Array getTabs() override;
  void endTabUI() override;
  const std::shared_ptr<HVTabViewController>& tabViewController() const { return tabHost_.controller(); }

  const std::shared_ptr<hv::WKWebView>& webView() const { return contentView_; }
  const std::shared_ptr<hv::WKWebView>& hiddenWebView() const;
  HVDomainManager& domainManager() { return domainManager_; }
  HVViolationHandler& violationHandler() { return *violations_; }
  int fullScreenWindowLevel() const { return fullscreenWindowLevel_; }
  int undercoverWindowLevel() const { return undercoverWindowLevel_; }
  bool hasLoadedMainPage() const override { return hasLoadedMainPage_; }
  bool isDisplayingLoadingPage() const { return isDisplayingLoadingPage_; }
  const std::optional<hv::Url>& customDefaultURL() const { return customDefaultURL_; }
  const std::string& errorTitle() const { return errorTitle_; }
  const std::set<std::string>& trustedHosts() const { return trustedHosts_; }
  const std::optional<hv::URLRequest>& currentRequest() const { return currentRequest_; }
  // The home page: the custom URL, the checked "-url" argument, or the settings' home
  // page with the local server address.
  std::string homePageURLString();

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

  // ---- window delegate
  bool windowHandleKeyDown(hv::Window&, const hv::Event&) override { return false; }
  void windowWillClose(hv::Window& window) override;

  // ---- keys and view commands
  void quitKeyPressed();
  void refreshWKWebView();
  void zoomInWKWebView();
  void zoomOutWKWebView();
  void resetZoomLevelInWKWebView();

  // ---- violation handling's window side
  void loadViolationPage(const hv::Url& url) override { loadPage(url); }
  void loadBlankPage() override { loadPage(hv::Url::parse("about:blank")); }
  void setErrorMessage(std::string text) override { errorMessage_ = std::move(text); }
  bool waitsBeforeTerminating() const override { return true; }

 private:
  HVBrowserWKWindowController();
  void init();
  void setupWKWebView();
  void addUserScripts(hv::WKUserContentController& controller, hv::WKWebView* webView);
  void addClipboardScripts(hv::WKUserContentController& controller, hv::WKWebView* webView);
  void applyPreferences();
  void applyLevels(bool log);
  hv::Rect usableRect(const HVScreen& screen) const;
  void setWindowLevelForMode();
  void observe(const char* name, std::function<void()> handler);

  void loadLoadingPageAndThenPage(std::optional<hv::Url> url);
  void loadPage(const std::optional<hv::Url>& url);

  // Navigation.
  bool handleExternalDomains(const hv::URLRequest& request);
  void handleLoadError(const hv::WebError& error);
  void displayCertificateWarning(hv::WKWebView& webView, std::optional<long> errorCode,
                                 std::function<void(hv::AuthChallengeDisposition)> completionHandler);
  // Whether the web view holding keyboard focus is this window's.
  bool webViewHasFocus() const;
  void handleZoomlevelDetection(double level);
  void placePanel(hv::Alert& alert) const;
  // What a pop-up opened from this window takes from it.
  HVSecondaryWindowContext secondaryWindowContext();

  std::shared_ptr<HVSecondaryWindowList> windowControllerHandler_ = std::make_shared<HVSecondaryWindowList>();
  std::shared_ptr<hv::WKWebView> contentView_;
  std::shared_ptr<HVBrowserWindow> fullScreenWindow_;
  std::shared_ptr<NBBlackBackgroundCoverWindow> undercoverWindow_;
  std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject_;
  // The page object on the web view: the bridge's navigations and the prompt commands.
  std::shared_ptr<HVWKPageAttachment> pageAttachment_;
  std::shared_ptr<HVViolationPage> violationPage_;
  std::unique_ptr<HVViolationHandler> violations_;
  std::shared_ptr<HVProcessManager> processManager_;
  HVDomainManager domainManager_;
  HVDownloadRule downloadRule_;
  std::vector<hv::NotificationCenter::ObserverId> observers_;
  std::shared_ptr<hv::Timer> pendingPageLoad_;

  int fullscreenWindowLevel_ = kLockedLevel;
  int undercoverWindowLevel_ = kLockedCoverLevel;
  bool isDisplayingLoadingPage_ = false;
  bool hasLoadedMainPage_ = false;
  bool shutdownApplImmediately_ = false;
  bool isDisplayingAlert_ = false;
  bool isLoadingAlternateHomePage_ = false;
  std::string errorTitle_;
  std::string errorMessage_;
  std::optional<hv::Url> reloadURL_;
  std::optional<hv::URLRequest> currentRequest_;
  std::set<std::string> trustedHosts_;
  double startDateTimer_ = 0;
  HVTabHost tabHost_{[this] {
    return HVTabViewController::create(browserJavaScriptObject_, fullScreenWindow_, contentView_,
                                       fullscreenWindowLevel_, domainManager_);
  }};
  std::optional<hv::Url> customDefaultURL_;
};
