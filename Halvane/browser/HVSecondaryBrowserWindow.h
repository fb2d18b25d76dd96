// Pop-up windows a page opens (window.open, a link with a target), for both engines. A
// pop-up shows over the full-screen main window and carries that window's URL filter, key
// pins and process manager: a link the filter refuses does not load, a pin mismatch is
// reported and, when the settings say so, ends the run with code 16, and an untrusted
// certificate is never accepted. The main window keeps its pop-ups in a list, drops each
// when it closes and closes them all with itself. This file holds what both engines share
// and the WK-style pop-up; the legacy one is HVSecondaryBrowserWindowController.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/HVDownloadRule.h"
#include "hv/geometry.h"
#include "hv/web_types.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"

class HVDomainManager;
class HVJavaScriptAccessible;
class HVProcessManager;
class HVSecondaryWindowList;
struct HVSecondaryWindowContext;

namespace hv {
class LegacyWebView;
class WebUIDelegate;
class WindowScriptObject;
}  // namespace hv

// Placement and level of a pop-up, from its main window.
namespace hvpopup {

// A floating panel's level (above normal windows, below the locked full-screen window).
inline constexpr int kFloatingPanelLevel = 3;
// A pop-up's window: titled, closable, resizable, with this content rectangle until it is
// placed over the main window.
inline constexpr unsigned kWindowStyle =
    hv::WindowStyle::Titled | hv::WindowStyle::Closable | hv::WindowStyle::Resizable;
inline constexpr hv::Rect kWindowRect{196, 132, 1350, 820};

// At a main level of 3 or more: 10 above it from level 8 on, else 8. At 2 or less the
// pop-up is a floating panel (nullopt).
std::optional<int> windowLevelForMainLevel(int mainLevel);
// Without a position or size from the page: the main frame inset by 20 on every side,
// 23 lower when the browser window is full-screen.
hv::Rect frameOverMainWindow(hv::Rect mainFrame, bool fullScreenBrowserWindow);
// Whether the page's window features give a position or size.
bool placementSpecified(const std::vector<std::string>& windowFeatureNames);
// What every main window gives its pop-ups: its level and frame (the level it keeps while
// it has no window), its filter and its process manager.
HVSecondaryWindowContext contextOverMainWindow(const hv::Window* mainWindow, int mainWindowLevel,
                                               std::shared_ptr<HVDomainManager> domainManager,
                                               std::function<std::shared_ptr<HVProcessManager>()> processManager);
// Whether a new pop-up loads the page's first request itself: not a blank one, which the new
// view shows already (loading it again would cancel the address the opener sends it next).
bool loadsFirstRequest(const hv::URLRequest& request);
// Unless the page placed the pop-up, puts its window over the main window's frame.
void placeOverMainWindow(hv::Window& window, hv::Rect mainFrame, bool placementSpecified);

// The link policy of a pop-up of either engine: the main window's filter and key pins.
// What they refuse is cancelled; a pin failure while locked down is reported and, when the
// settings say so, ends the run (it then does not return). `decideOnly`: a refusal is only
// answered, nothing else is done about it.
void decideNavigation(const HVSecondaryWindowContext& context, const hv::URLRequest& request,
                      std::function<void(hv::NavigationActionPolicy)> decide, bool decideOnly = false);
// A server-trust challenge in a pop-up: the key pins hold, an untrusted certificate is
// refused unless the user accepted its host in the main window.
void answerChallenge(const HVSecondaryWindowContext& context, const hv::AuthenticationChallenge& challenge,
                     std::function<void(hv::AuthChallengeDisposition)> answer);

}  // namespace hvpopup

// What a pop-up takes from the window that opens it.
struct HVSecondaryWindowContext {
  int32_t mainWindowLevel = 0;
  hv::Rect mainWindowFrame;
  // The main window's filter; empty once that window is gone (every link is refused then).
  std::weak_ptr<HVDomainManager> domainManager;
  std::function<std::shared_ptr<HVProcessManager>()> processManager;
  // Hosts whose untrusted certificate the user chose to accept in the main window.
  std::function<bool(const std::string& lowerHost)> isTrustedHost;
  // The main window's page object, which answers the page commands the pop-up's page sends
  // by prompt (through HVPromptCommandBridge, as the main window's and the tabs' do);
  // nullptr once that window is gone.
  std::function<std::shared_ptr<HVJavaScriptAccessible>()> pageObject;
  // Alerts, confirmations and text panels that are no commands go to the opener.
  std::weak_ptr<hv::WKUIDelegate> opener;
  // Legacy engine: the page object the pop-up's page reaches as "external", its calls
  // marked as from a pop-up (`closePopup` closes the pop-up they came from).
  std::function<std::shared_ptr<hv::WindowScriptObject>(std::function<void()> closePopup)> legacyPageObject;
  // Legacy engine: where the pop-up's alerts and confirmations go.
  std::weak_ptr<hv::WebUIDelegate> legacyOpener;
  // The list the pop-up is registered in (pop-ups opened from it join the same list).
  std::weak_ptr<HVSecondaryWindowList> list;
};

// What pop-ups of both engines are: a window over the main window with what it took from
// that window, in the main window's list.
class HVSecondaryWindow : public hv::WindowOwner, public hv::WindowDelegate {
 public:
  ~HVSecondaryWindow() override;
  const std::shared_ptr<hv::Window>& window() const { return window_; }
  int32_t mainWindowLevel() const { return context_.mainWindowLevel; }
  hv::Rect mainWindowFrame() const { return context_.mainWindowFrame; }
  bool windowPlacementAndSizingSpecified() const { return placementSpecified_; }
  void setDomainManager(std::weak_ptr<HVDomainManager> domainManager) {
    context_.domainManager = std::move(domainManager);
  }
  // Closes the window (the page's own close request too).
  void close();

 protected:
  HVSecondaryWindow(HVSecondaryWindowContext context, bool placementSpecified)
      : context_(std::move(context)), placementSpecified_(placementSpecified) {}
  // The window (titled, closable, resizable, at its first rectangle), with `self` as its
  // delegate and controller.
  void makeWindow(const std::shared_ptr<HVSecondaryWindow>& self);
  // The engine tells the page's position and size features only once the view is ready
  // to show: a pop-up the page placed keeps its own frame.
  void readyToShow(const std::vector<std::string>& windowFeatures);
  // Once the window closes: dropped from the list now, freed once the engine's callback
  // that closed it has returned.
  void leaveList(std::shared_ptr<HVSecondaryWindow> self);

  // A response the pop-up cannot show goes through the main window's download rule (refused,
  // or saved in the Downloads folder). A pop-up opened for it, with no page of its own yet,
  // then closes, giving the page under it back: at once when refused, once the file's
  // place is decided when saved (the engine asks the view, which must still be there).
  hv::NavigationResponsePolicy decideResponse(const hv::NavigationResponse& response);
  std::optional<std::string> downloadDestination(const hv::DownloadRequest& download);
  // The pop-up's main frame committed `url`: a page of its own unless it is a blank one.
  void pageCommitted(const std::string& url);
  // A load of the main frame was refused or failed. A pop-up left with no page of its own
  // (nothing loaded, or a blank page nothing was written into) closes: nobody may be able to
  // close an empty window over the exam. After a failure it stays while another load is
  // under way; a refused load is the view's current one, which the engine stops.
  void mainFrameLoadEnded(bool refused);
  // The desktop's close command (Ctrl+W, or the Command key's W) closes the pop-up as its
  // close box does; the page never sees the key.
  bool windowHandleKeyDown(hv::Window& window, const hv::Event& event) override;

  // The pop-up's view, for the check above.
  virtual bool viewIsLoading() const = 0;
  virtual void evaluateInView(const std::string& script, std::function<void(hv::Result<hv::Value>)> completion) = 0;

  HVSecondaryWindowContext context_;
  bool placementSpecified_ = false;
  std::shared_ptr<hv::Window> window_;

 private:
  // Closes the window once the engine's callback that asks it has returned.
  void closeSoon(const char* reason);
  // Closes the window unless its page holds something (or, `afterFailure`, a load is under way).
  void closeIfEmpty(bool afterFailure);
  // Whether the window stays when its load ended with no page (see closeIfEmpty).
  bool keepsItsWindow(bool afterFailure) const;

  HVDownloadRule downloadRule_;
  bool showsPage_ = false;
  bool closesOnDownload_ = false;
  bool emptyCheckPending_ = false;
};

// The WK-style pop-up: a titled, closable, resizable window holding one web view.
class HVSecondaryBrowserWKWindowController : public HVSecondaryWindow,
                                             public hv::WKNavigationDelegate,
                                             public hv::WKUIDelegate,
                                             public std::enable_shared_from_this<HVSecondaryBrowserWKWindowController> {
 public:
  // The window's content rectangle before it is placed over the main window.
  static constexpr hv::Rect kWindowRect = hvpopup::kWindowRect;
  static constexpr int kLevelAboveMainWindow = 10;

  // A pop-up whose web view is made with `configuration` (the one the engine handed to the
  // opener), placed and levelled over the main window, loading `request`.
  static std::shared_ptr<HVSecondaryBrowserWKWindowController> create(const hv::WKWebViewConfiguration& configuration,
                                                                      const hv::URLRequest& request,
                                                                      HVSecondaryWindowContext context,
                                                                      bool placementSpecified = false);
  ~HVSecondaryBrowserWKWindowController() override;

  const std::shared_ptr<hv::WKWebView>& webView() const { return webView_; }

  // ---- navigation delegate
  void decidePolicyForNavigationAction(hv::WKWebView& webView, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decisionHandler) override;
  void didReceiveAuthenticationChallenge(hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> completionHandler) override;
  void didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didCommitNavigation(hv::WKWebView& webView, const hv::Navigation&) override { pageCommitted(webView.url()); }
  void didFailProvisionalNavigation(hv::WKWebView&, const hv::Navigation&, const hv::WebError&) override {
    mainFrameLoadEnded(false);
  }
  void decidePolicyForNavigationResponse(hv::WKWebView&, const hv::NavigationResponse& response,
                                         std::function<void(hv::NavigationResponsePolicy)> decisionHandler) override {
    decisionHandler(decideResponse(response));
  }
  std::optional<std::string> decideDownloadDestination(hv::WKWebView&, const hv::DownloadRequest& download) override {
    return downloadDestination(download);
  }

  // ---- UI delegate
  // A pop-up opened from this pop-up: same main window, same list.
  std::shared_ptr<hv::WKWebView> createWebView(hv::WKWebView& webView, const hv::WKWebViewConfiguration& configuration,
                                               const hv::NavigationAction& action) override;
  void runJavaScriptAlertPanel(hv::WKWebView& webView, const std::string& message, const hv::FrameInfo& frame,
                               std::function<void()> completionHandler) override;
  void runJavaScriptConfirmPanel(hv::WKWebView& webView, const std::string& message, const hv::FrameInfo& frame,
                                 std::function<void(bool)> completionHandler) override;
  void runJavaScriptTextInputPanel(hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> completionHandler) override;
  void webViewDidClose(hv::WKWebView& webView) override;
  void webViewReadyToShow(hv::WKWebView&, const std::vector<std::string>& windowFeatures) override {
    readyToShow(windowFeatures);
  }

  // ---- window delegate
  void windowWillClose(hv::Window& window) override;

 protected:
  bool viewIsLoading() const override { return webView_->isLoading(); }
  void evaluateInView(const std::string& script, std::function<void(hv::Result<hv::Value>)> completion) override {
    webView_->evaluateJavaScript(script, std::move(completion));
  }

 private:
  HVSecondaryBrowserWKWindowController(HVSecondaryWindowContext context, bool placementSpecified)
      : HVSecondaryWindow(std::move(context), placementSpecified) {}
  void setUp(const hv::WKWebViewConfiguration& configuration);

  std::shared_ptr<hv::WKWebView> webView_;
};

// The pop-ups of one main window, in the order they opened. Closed pop-ups are dropped.
class HVSecondaryWindowList : public std::enable_shared_from_this<HVSecondaryWindowList> {
 public:
  // Opens a pop-up for a new-window request of a page in a window whose filter is
  // `context.domainManager`: nullptr (no window) when the filter refuses the address.
  std::shared_ptr<hv::WKWebView> open(const hv::WKWebViewConfiguration& configuration,
                                      const hv::NavigationAction& action, HVSecondaryWindowContext context);
  // The same for the legacy engine; the new view is related to `opener`'s.
  std::shared_ptr<hv::LegacyWebView> open(hv::LegacyWebView& opener, const hv::NavigationAction& action,
                                          HVSecondaryWindowContext context);
  void add(std::shared_ptr<HVSecondaryWindow> controller);
  void remove(const HVSecondaryWindow* controller);
  // Closes every pop-up of the list.
  void closeAll();
  const std::vector<std::shared_ptr<HVSecondaryWindow>>& controllers() const { return controllers_; }
  // The pop-ups of one engine's class.
  template <class Controller>
  std::vector<std::shared_ptr<Controller>> controllersOf() const {
    std::vector<std::shared_ptr<Controller>> found;
    for (const auto& controller : controllers_)
      if (auto typed = std::dynamic_pointer_cast<Controller>(controller)) found.push_back(std::move(typed));
    return found;
  }

 private:
  // The filter's answer for a new window; the context now names this list.
  bool admit(const hv::NavigationAction& action, HVSecondaryWindowContext& context);

  std::vector<std::shared_ptr<HVSecondaryWindow>> controllers_;
};
