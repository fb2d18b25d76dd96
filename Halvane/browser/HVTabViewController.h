// The tab layout beside the main page: the window's content becomes a split of the driver
// pane (the main page) and the tab pane (a tab bar over the selected tab's page), with one
// WK-style web view per tab whichever engine the main window runs. The page adds tabs by
// URL (a named tab is reused), lists and closes them and ends the layout; every tab event
// goes back to the main page object. Each tab navigation passes the window's URL filter,
// the key pins and the tab's own URL lists; a tab never accepts an untrusted certificate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/HVTabLayout.h"
#include "browser/HVTabOptions.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/view.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "scripting/HVPageTabs.h"

class HVDomainManager;
class HVJavaScriptAccessible;
class HVTabJavaScriptAccessible;
class HVTabPageObject;

// The tab bar's item model.
struct HVTabModel {
  std::string title;
  bool isProcessing = true;
  bool hasCloseButton = false;
  std::string uniqueId;
};

class HVTabViewController : public hv::WKNavigationDelegate,
                            public hv::WKUIDelegate,
                            public std::enable_shared_from_this<HVTabViewController> {
 public:
  // How long an add waits for the new tab's first navigation decision.
  static constexpr double kNavigationStartTimeout = 10;
  static constexpr double kResizeReportDelay = 0.1;
  static constexpr double kZoomStep = 1.25;
  static constexpr int kAlertLevelAboveWindow = 20;

  // `mainView` is the main page's view inside the window's content view; `domainManager`
  // is the window's URL filter and must outlive the controller.
  static std::shared_ptr<HVTabViewController> create(std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject,
                                                     std::shared_ptr<hv::Window> fullScreenWindow,
                                                     std::shared_ptr<hv::View> mainView, int fullScreenWindowLevel,
                                                     HVDomainManager& domainManager);
  ~HVTabViewController() override;

  void startTabUI(const hv::Dictionary& options);
  // The new or reused tab's record, or {"Error": "Max Tab Limit Reached" | "Disallowed URL Triggered"}.
  hv::Dictionary addTab(const hv::Dictionary& request, HVTabPageObject* requestingTab);
  void closeTab(const std::string& ident);
  hv::Array getTabs() const;
  void postMessage(const std::string& ident, const std::string& message, const std::string& target);
  void endTabUI();

  // ---- what the user does (the tab bar, its buttons, the divider) and tests
  void selectTab(size_t index);
  // The close button of a tab.
  void closeTabFromBar(size_t index);
  // A drag of the main divider to `coordinate` (ignored unless resizing is allowed).
  void dragDivider(double coordinate);

  // ---- state
  size_t tabCount() const { return tabs_.size(); }
  std::optional<size_t> focusedIndex() const;
  std::string identAt(size_t index) const { return tabs_.at(index).ident; }
  std::shared_ptr<hv::WKWebView> webViewAt(size_t index) const { return tabs_.at(index).webView; }
  const HVTabModel& modelAt(size_t index) const { return tabs_.at(index).model; }
  const HVTabOptions& options() const { return options_; }
  const HVTabSplit& split() const { return split_; }
  bool tabBarHidden() const;
  bool replaceChildrenAvailable() const { return replaceChildrenAvailable_; }
  bool isStarted() const { return splitView_ != nullptr; }
  // The views: the split in the window's content, its panes, the tab bar and its buttons.
  std::shared_ptr<hv::View> splitView() const { return splitView_; }
  std::shared_ptr<hv::View> driverView() const { return driverView_; }
  std::shared_ptr<hv::View> tabPane() const { return tabPane_; }
  std::shared_ptr<hv::View> tabBar() const { return tabBar_; }
  // The tab bar's button of a tab, its close button, its navigation buttons ("back" ...).
  std::shared_ptr<hv::Button> tabButtonAt(size_t index) const { return tabs_.at(index).tabButton; }
  std::shared_ptr<hv::Button> closeButtonAt(size_t index) const { return tabs_.at(index).closeButton; }
  std::shared_ptr<hv::Button> navigationButton(size_t index, const std::string& which) const;

  // ---- tab web views
  void decidePolicyForNavigationAction(hv::WKWebView& webView, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decisionHandler) override;
  void didStartProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didFailProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation&, const hv::WebError&) override;
  void didFailNavigation(hv::WKWebView& webView, const hv::Navigation&, const hv::WebError&) override;
  void didReceiveAuthenticationChallenge(hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> completionHandler) override;
  std::shared_ptr<hv::WKWebView> createWebView(hv::WKWebView& webView, const hv::WKWebViewConfiguration& configuration,
                                               const hv::NavigationAction& action) override;
  void runJavaScriptAlertPanel(hv::WKWebView& webView, const std::string& message, const hv::FrameInfo& frame,
                               std::function<void()> completionHandler) override;
  void runJavaScriptConfirmPanel(hv::WKWebView& webView, const std::string& message, const hv::FrameInfo& frame,
                                 std::function<void(bool)> completionHandler) override;
  void runJavaScriptTextInputPanel(hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> completionHandler) override;

 private:
  struct Tab {
    std::string ident;
    std::string startUrl;
    bool canOpenTab = false;
    std::shared_ptr<HVTabJavaScriptAccessible> script;
    std::string title;  // the page's title for the tab ("" when it gave none)
    std::optional<std::string> name;
    hv::Dictionary info;
    std::shared_ptr<hv::WKWebView> webView;
    HVTabModel model;
    // The tab view item: the navigation bar over the web view.
    std::shared_ptr<hv::View> itemView;
    std::shared_ptr<hv::View> navigationBar;
    std::vector<std::shared_ptr<hv::Button>> navigationButtons;  // back, forward, refresh
    std::shared_ptr<hv::Button> tabButton;
    std::shared_ptr<hv::Button> closeButton;
  };

  HVTabViewController() = default;
  void probeReplaceChildren();
  void event(HVTabEvent kind, const hv::Dictionary& payload) const;
  Tab* tabOf(const hv::WKWebView& webView);
  Tab* tabWithIdent(const std::string& ident);
  std::optional<size_t> indexOf(const std::string& ident) const;
  hv::Rect notchRect() const;

  // Adding.
  hv::Dictionary newTab(const hv::Dictionary& request, const hv::URLRequest& urlRequest);
  std::shared_ptr<hv::WKWebView> makeWebView();
  void buildItemView(Tab& tab, const hv::Array& displayedNavigation);
  void navigationButtonPressed(const std::string& identifier);
  static void updateRecord(Tab& tab, const hv::Dictionary& request, const std::string& startUrl);

  // Closing.
  void closeTabAt(size_t index, bool dropNavigationDelegate);
  void tabCountChanged();

  // Layout.
  void buildViews();
  void layout();
  void layoutTabBar();
  void relayoutDivider();
  void scheduleResizeReport();
  hv::WKWebView* focusedWebViewIfKey() const;

  // Keys.
  void observeNotifications();
  void stopObserving();
  void selectRelative(int step);

  bool tabAllowsRequest(const hv::URLRequest& request);

  std::shared_ptr<HVJavaScriptAccessible> browserJavaScriptObject_;
  std::shared_ptr<hv::Window> fullScreenWindow_;
  std::shared_ptr<hv::View> mainView_;
  HVDomainManager* domainManager_ = nullptr;
  int fullscreenWindowLevel_ = 0;

  HVTabOptions options_;
  HVTabSplit split_;
  std::shared_ptr<hv::View> splitView_;
  std::shared_ptr<hv::View> driverView_;
  std::shared_ptr<hv::View> tabPane_;
  std::shared_ptr<hv::View> tabBar_;
  std::shared_ptr<hv::View> tabView_;
  std::shared_ptr<hv::WKWebView> probeView_;

  std::vector<Tab> tabs_;  // in creation order, which is also the tab bar's order
  std::string tabIdentity_;
  std::optional<std::string> previousItemInFocus_;
  std::optional<std::string> currentItemInFocus_;
  double dividerPosition_ = 0;
  bool navigationStarted_ = false;
  bool replaceChildrenAvailable_ = false;
  std::optional<std::string> replaceChildrenScript_;
  std::shared_ptr<hv::Timer> resizeReport_;
  std::vector<hv::NotificationCenter::ObserverId> observers_;
};
