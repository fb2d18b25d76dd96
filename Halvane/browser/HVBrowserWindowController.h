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
#include "hv/legacy_web_view.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "services/HVPageWindow.h"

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

class HVBrowserWindowController : public HVMainBrowserWindowController,
                                  public hv::WebFrameLoadDelegate,
                                  public hv::WebPolicyDelegate,
                                  public hv::WebResourceLoadDelegate,
                                  public hv::WebUIDelegate,
                                  public hv::WindowDelegate,
                                  public HVViolationWindow,
                                  public HVPageWindow,
                                  public std::enable_shared_from_this<HVBrowserWindowController> {
 public:
  static constexpr int kLockedLevel = 91;
  static constexpr int kSwitchingLevel = 0;
  static constexpr int kPanelLevelAboveWindow = 20;
  static constexpr int32_t kAdminQuitExitCode = 10;
  static constexpr double kLoadingPageDelay = 1.0;

  // Builds the controller: the web view and its objects, the URL filter, the observers.
  // Without settings, or with a home page that is not http(s), the run ends here (code 1).
  static std::shared_ptr<HVBrowserWindowController> create();
  ~HVBrowserWindowController() override;
  // Forgets the hidden web view (tests).
  static void resetProcessState();

  // ---- the core's seam
  HVBrowserEngine engine() const override { return HVBrowserEngine::LegacyWebView; }
  void setCustomDefaultURL(std::optional<hv::Url> url) override { customDefaultURL_ = std::move(url); }
  void showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string> html) override;
  void setProcessManager(std::shared_ptr<HVProcessManager> processManager) override;
  void loadDefaultURL() override;
  void loadLoadingPage() override;
  void resizeFullscreenWindowForScreen(const HVScreen& screen) override;
  std::shared_ptr<HVJavaScriptAccessible> jsController() const override;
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
  void reloadWebView();
  void refreshWebView();
  void startHiddenURL(const std::string& address) override;
  void closeAllSecondaryBrowserWindows() override;
  std::string homePageURLString() const;
  // The tab layout beside the page.
  void startTabUI(const hv::Dictionary& options) override;
  hv::Dictionary addTab(const hv::Dictionary& request, HVTabPageObject* tab) override;
  void closeTab(const std::string& tabID) override;
  hv::Array getTabs() override;
  void endTabUI() override;
  const std::shared_ptr<HVTabViewController>& tabViewController() const { return tabHost_.controller(); }

  const std::shared_ptr<hv::LegacyWebView>& webView() const { return webView_; }
  static const std::shared_ptr<hv::LegacyWebView>& hiddenWebView();
  HVDomainManager& domainManager() { return domainManager_; }
  HVViolationHandler& violationHandler() { return *violations_; }
  int fullScreenWindowLevel() const { return fullscreenWindowLevel_; }
  bool hasLoadedMainPage() const override { return hasLoadedMainPage_; }
  bool isDisplayingLoadingPage() const { return isDisplayingLoadingPage_; }
  bool isDisplayingAlert() const { return isDisplayingAlert_; }
  const std::string& errorTitle() const { return errorTitle_; }
  const std::optional<hv::Url>& customDefaultURL() const { return customDefaultURL_; }
  const std::optional<std::string>& lastJavascriptErrorString() const { return lastJavascriptErrorString_; }
  const std::shared_ptr<HVJavaScriptAccessibleDeprecated>& deprecatedObject() const {
    return browserJavaScriptObjectDeprecated_;
  }

  // The error page's answers.
  void alertPanelWantsToTryAgain();
  void alertPanelWantsToQuit();
  void warningPanelOKButtonClicked();

  // Opens a pop-up window for a new-window request of `opener`'s page (nullptr when the
  // filter refuses it); it joins this window's list.
  std::shared_ptr<hv::LegacyWebView> openSecondaryWindow(hv::LegacyWebView& opener, const hv::NavigationAction& action);
  const HVSecondaryWindowList& secondaryWindows() const { return *windowControllerHandler_; }

  // ---- frame-load delegate
  void didClearWindowObject(hv::LegacyWebView& view, hv::WebFrame& frame) override;
  void didFinishLoadForFrame(hv::LegacyWebView& view, hv::WebFrame& frame) override;
  void didFailLoadWithError(hv::LegacyWebView& view, const hv::WebError& error, hv::WebFrame& frame) override;
  void didFailProvisionalLoadWithError(hv::LegacyWebView& view, const hv::WebError& error,
                                       hv::WebFrame& frame) override;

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

  // ---- window delegate
  bool windowHandleKeyDown(hv::Window&, const hv::Event&) override { return false; }
  void windowWillClose(hv::Window& window) override;

  void quitKeyPressed();

  // ---- violation handling's window side
  void loadViolationPage(const hv::Url& url) override { loadPage(url); }
  void setErrorMessage(std::string text) override { errorMessage_ = std::move(text); }
  bool waitsBeforeTerminating() const override { return false; }

 private:
  HVBrowserWindowController();
  void init();
  void setupWebView();
  std::string applicationNameForUserAgent() const;
  void installWindowObjects(hv::LegacyWebView& view);
  void observe(const char* name, std::function<void()> handler);
  void setWindowLevelForMode();
  hv::Rect notchDetection(const HVScreen& screen) const;

  void loadLoadingPageAndThenPage(std::optional<hv::Url> url);
  void loadPage(const std::optional<hv::Url>& url);

  void handleLoadError(const hv::WebError& error);
  void handleCertificateError(const hv::WebError& error);
  void displayCertificateErrorWarningPage(const hv::URLRequest& request, const hv::WebError& error);
  void fillErrorPageFields();
  void placePanel(hv::Alert& alert) const;
  HVSecondaryWindowContext secondaryWindowContext();

  std::shared_ptr<hv::LegacyWebView> webView_;
  std::shared_ptr<HVBrowserWindow> fullScreenWindow_;
  std::shared_ptr<NBBlackBackgroundCoverWindow> undercoverWindow_;
  std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject_;
  std::shared_ptr<HVLegacyPageObject> pageObject_;
  std::shared_ptr<HVJavaScriptAccessibleDeprecated> browserJavaScriptObjectDeprecated_;
  std::shared_ptr<HVJavaScriptTextToSpeech> javaScriptTextToSpeech_;
  std::shared_ptr<hv::WindowScriptObject> textToSpeechObject_;
  std::shared_ptr<HVViolationPage> violationPage_;
  std::unique_ptr<HVViolationHandler> violations_;
  std::shared_ptr<HVProcessManager> processManager_;
  HVDomainManager domainManager_;
  HVDownloadRule downloadRule_;
  std::shared_ptr<HVSecondaryWindowList> windowControllerHandler_ = std::make_shared<HVSecondaryWindowList>();
  std::vector<hv::NotificationCenter::ObserverId> observers_;
  std::shared_ptr<hv::Timer> pendingPageLoad_;

  int fullscreenWindowLevel_ = kLockedLevel;
  bool isDisplayingLoadingPage_ = false;
  bool hasLoadedMainPage_ = false;
  bool shutdownApplImmediately_ = false;
  bool isDisplayingAlert_ = false;
  bool isDisplayingWarningAlert_ = false;
  bool isLoadingAlternateHomePage_ = false;
  std::string errorTitle_;
  std::string errorMessage_;
  std::optional<hv::Url> reloadURL_;
  std::optional<hv::URLRequest> certificateErrorRequest_;
  std::optional<std::string> lastJavascriptErrorString_;
  double startDateTimer_ = 0;
  HVTabHost tabHost_{[this] {
    return HVTabViewController::create(browserJavaScriptObject_, fullScreenWindow_, webView_, fullscreenWindowLevel_,
                                       domainManager_);
  }};
  std::optional<hv::Url> customDefaultURL_;
};
