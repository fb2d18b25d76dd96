// What both main browser windows do, whichever engine draws the page: the full-screen window
// and the cover behind it, the page object, the URL filter and the download rule, the
// process manager's findings, the home, alternate and loading pages, the standard error page
// after a failed load of the test site, the tab layout and the pop-ups the page opens. Each
// engine's controller adds its web view and what that engine really does differently; the
// few words and switches that differ within the shared steps follow the engine here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/HVDomainManager.h"
#include "browser/HVDownloadRule.h"
#include "browser/HVLoadErrorText.h"
#include "browser/HVMainBrowserWindowController.h"
#include "browser/HVNavigationRefusal.h"
#include "browser/HVSecondaryBrowserWindow.h"
#include "browser/HVTabHost.h"
#include "browser/HVViolationHandler.h"
#include "browser/HVWindows.h"
#include "core/HVSystemServices.h"
#include "hv/alert.h"
#include "hv/main_thread.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "services/HVPageWindow.h"

class HVMainWindowControllerBase : public HVMainBrowserWindowController,
                                   public hv::WindowDelegate,
                                   public HVViolationWindow,
                                   public HVPageWindow,
                                   public std::enable_shared_from_this<HVMainWindowControllerBase> {
 public:
  // Window levels: locked mode, and task-switching mode.
  static constexpr int kLockedLevel = 91;
  static constexpr int kSwitchingLevel = 0;
  static constexpr int kPanelLevelAboveWindow = 20;
  static constexpr int32_t kAdminQuitExitCode = 10;
  // How long the loading page shows before the page itself loads.
  static constexpr double kLoadingPageDelay = 1.0;
  // How often a page whose web process ended loads again within how many seconds, before the
  // error page shows instead.
  static constexpr size_t kProcessEndReloads = 3;
  static constexpr double kProcessEndSpan = 60;

  ~HVMainWindowControllerBase() override;

  // ---- the core's seam
  void setCustomDefaultURL(std::optional<hv::Url> url) override { customDefaultURL_ = std::move(url); }
  void setProcessManager(std::shared_ptr<HVProcessManager> processManager) override;
  void loadDefaultURL() override;
  void loadLoadingPage() override { loadLoadingPageAndThenPage(std::nullopt); }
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
  void closeAllSecondaryBrowserWindows() override { windowControllerHandler_->closeAll(); }
  // The tab layout beside the page.
  void startTabUI(const hv::Dictionary& options) override;
  hv::Dictionary addTab(const hv::Dictionary& request, HVTabPageObject* tab) override;
  void closeTab(const std::string& tabID) override;
  hv::Array getTabs() override;
  void endTabUI() override;
  const std::shared_ptr<HVTabViewController>& tabViewController() const { return tabHost_.controller(); }
  // The open pop-up windows.
  const HVSecondaryWindowList& secondaryWindows() const { return *windowControllerHandler_; }
  // The home page: the custom URL, the "-url" argument, or the settings' home page with the
  // local server address.
  virtual std::string homePageURLString() const = 0;

  // The standard error page's answers: try the failed page again, or quit (code 0).
  void alertPanelWantsToTryAgain();
  void alertPanelWantsToQuit();

  HVDomainManager& domainManager() { return domainManager_; }
  HVViolationHandler& violationHandler() { return *violations_; }
  int fullScreenWindowLevel() const { return fullscreenWindowLevel_; }
  bool hasLoadedMainPage() const override { return hasLoadedMainPage_; }
  bool isDisplayingLoadingPage() const { return isDisplayingLoadingPage_; }
  const std::optional<hv::Url>& customDefaultURL() const { return customDefaultURL_; }
  const std::string& errorTitle() const { return errorTitle_; }

  // ---- window delegate
  bool windowHandleKeyDown(hv::Window&, const hv::Event&) override { return false; }
  // The main window is closing: the cover shows its message and the program ends 2 s later.
  void windowWillClose(hv::Window& window) override;

  // ---- violation handling's window side
  void loadViolationPage(const hv::Url& url) override { loadPage(url); }
  void setErrorMessage(std::string text) override { errorMessage_ = std::move(text); }
  // The WK-style window waits 3 seconds before terminating; the legacy one does not.
  bool waitsBeforeTerminating() const override { return !legacy_; }

  // A frame as the main windows' log lines show it: "{{x, y}, {width, height}}".
  static std::string describeFrame(hv::Rect frame);

 protected:
  explicit HVMainWindowControllerBase(HVBrowserEngine engine) : legacy_(engine == HVBrowserEngine::LegacyWebView) {}

  // Makes an engine's controller (a friend of this class) and builds it on the main thread.
  template <class Controller>
  static std::shared_ptr<Controller> made() {
    HV_ASSERT_MAIN_THREAD("the main browser window");
    std::shared_ptr<Controller> controller(new Controller());
    controller->init();
    return controller;
  }

  // ---- what each engine's web view does
  // The page's web view inside the window.
  virtual std::shared_ptr<hv::View> mainView() const = 0;
  virtual void loadHTMLInMainView(const std::string& html, const std::string& baseURL) = 0;
  virtual void loadRequestInMainView(const hv::URLRequest& request) = 0;
  // The main view loads its page again (in a new web process when its own ended).
  virtual void reloadMainView() = 0;
  // A load of the main view is about to start.
  virtual void pageLoadWillStart() {}
  // The window's frame on the screen, and the part of it the page gets.
  struct Frames {
    hv::Rect window;
    hv::Rect view;
  };
  virtual Frames framesOnScreen(const HVScreen& screen, bool fullScreen) const = 0;

  // This controller as its engine's class.
  template <class Controller>
  std::shared_ptr<Controller> selfAs() {
    return std::static_pointer_cast<Controller>(shared_from_this());
  }
  // A notification handler that calls `method` while the controller lives.
  template <class Controller>
  std::function<void()> whenAlive(void (Controller::*method)()) {
    return [weak = std::weak_ptr<Controller>(selfAs<Controller>()), method] {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  }
  void observe(const char* name, std::function<void()> handler);
  // The settings' allow and block lists.
  void applySettingsDomainLists();
  // The page object's frame check (HVFrameURLFilter): page commands are honoured only from
  // frames this window's filter allows.
  std::function<bool(const std::string& frameURL)> frameURLFilter();
  // Makes the window around the main view on first use.
  void makeWindowOnce(const HVScreen& screen, hv::ResponderKind firstResponder);
  // A full-screen window sits at the system's highest level while the settings capture the
  // displays, else at its own level; a window that is not full screen keeps its level.
  void setWindowLevelForMode();
  int panelLevel() const { return fullscreenWindowLevel_ + kPanelLevelAboveWindow; }
  // Page panels sit above the full-screen window (their placement on it is the desktop's).
  void placePanel(hv::Alert& alert) const { alert.windowLevel = panelLevel(); }
  // Asks on the main window as a sheet; without a window, as a modal panel answered at once.
  void askOverWindow(hv::Alert& alert, std::function<void(long response)> answer);

  void loadLoadingPageAndThenPage(std::optional<hv::Url> url);
  void loadPage(const std::optional<hv::Url>& url);
  // After a finished load of the main view: whether one of `finishedURLs` is the home or the
  // alternate page.
  void noteFinishedLoad(const std::vector<std::string>& finishedURLs);
  // A refusal of this window's filter or keys, to be reported.
  HVRefusedNavigation refusal();
  // The main view's load of the window's own page has finished (its failure ends it too).
  void pageLoadFinished() { pageLoadURL_.clear(); }
  // The address a load error names: an error that names none, during the window's own load
  // of its page, is that load's.
  std::string failingURLOf(const hv::WebError& error) const {
    return error.failingURL.empty() ? pageLoadURL_ : error.failingURL;
  }
  // A failed load that is cancelled, or of the alternate home page (the default one loads
  // instead), ends here.
  bool loadErrorEndsHere(const hv::WebError& error);
  // The standard error page for a failed load of the test site, with "try again" on `failing`.
  void showLoadErrorPage(const hv::WebError& error, const std::optional<hv::Url>& failing,
                         const std::optional<hv::Url>& home);
  // Puts the error's title and message into the standard error page shown in `engine`.
  void fillErrorPageTexts(hv::WebEngine& engine) const;
  // What a pop-up opened from this window takes from it: its level, filter and findings.
  HVSecondaryWindowContext popupContext();
  // The main view's web process ended (a crash, its memory limit, a kill) while it showed
  // `pageURL`: the page loads again, at most kProcessEndReloads times within kProcessEndSpan
  // seconds; after that the standard error page shows, its "try again" on the page.
  void mainViewProcessEnded(const std::string& pageURL);

  // The legacy engine's window, else the WK-style one's.
  const bool legacy_;
  std::shared_ptr<HVSecondaryWindowList> windowControllerHandler_ = std::make_shared<HVSecondaryWindowList>();
  std::shared_ptr<HVBrowserWindow> fullScreenWindow_;
  std::shared_ptr<NBBlackBackgroundCoverWindow> undercoverWindow_;
  std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject_;
  std::shared_ptr<HVViolationPage> violationPage_;
  std::unique_ptr<HVViolationHandler> violations_;
  std::shared_ptr<HVProcessManager> processManager_;
  HVDomainManager domainManager_;
  HVDownloadRule downloadRule_;
  std::vector<hv::NotificationCenter::ObserverId> observers_;
  std::shared_ptr<hv::Timer> pendingPageLoad_;

  int fullscreenWindowLevel_ = kLockedLevel;
  bool isDisplayingLoadingPage_ = false;
  bool hasLoadedMainPage_ = false;
  bool shutdownApplImmediately_ = false;
  bool isDisplayingAlert_ = false;
  bool isLoadingAlternateHomePage_ = false;
  std::string errorTitle_;
  std::string errorMessage_;
  // The same texts as the error page's markup (the values in them escaped).
  HVLoadErrorMessage errorPageText_;
  std::optional<hv::Url> reloadURL_;
  // The page the window is loading in its main view, until that load finishes.
  std::string pageLoadURL_;
  // When the main view's web process ended, within the last kProcessEndSpan seconds.
  std::vector<double> processEnds_;
  double startDateTimer_ = 0;
  HVTabHost tabHost_{[this] {
    return HVTabViewController::create(browserJavaScriptObject_, fullScreenWindow_, mainView(), fullscreenWindowLevel_,
                                       domainManager_);
  }};
  std::optional<hv::Url> customDefaultURL_;
};
