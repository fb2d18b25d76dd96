// Pop-up windows a page opens (window.open, a link with a target). A pop-up shows over the
// full-screen main window and carries that window's URL filter, key pins and process
// manager: a link the filter refuses does not load, a pin mismatch is reported and, when
// the settings say so, ends the run with code 16, and an untrusted certificate is never
// accepted. The main window keeps its pop-ups in a list, drops each when it closes and
// closes them all with itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/geometry.h"
#include "hv/web_types.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"

class HVDomainManager;
class HVProcessManager;
class HVSecondaryWindowList;

// Placement and level of a pop-up, from its main window.
namespace hvpopup {

// A floating panel's level (above normal windows, below the locked full-screen window).
inline constexpr int kFloatingPanelLevel = 3;

// At a main level of 3 or more: 10 above it from level 8 on, else 8. At 2 or less the
// pop-up is a floating panel (nullopt).
std::optional<int> windowLevelForMainLevel(int mainLevel);
// Without a position or size from the page: the main frame inset by 20 on every side,
// 23 lower when the browser window is full-screen.
hv::Rect frameOverMainWindow(hv::Rect mainFrame, bool fullScreenBrowserWindow);
// Whether the page's window features give a position or size.
bool placementSpecified(const std::vector<std::string>& windowFeatureNames);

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
  // Page commands sent by prompt from the pop-up's page: the answer, or nullopt when the
  // prompt is no command. `closePopup` closes the pop-up the prompt came from.
  std::function<std::optional<std::optional<std::string>>(const std::string& prompt, const std::string& defaultText,
                                                          const hv::FrameInfo& frame, std::function<void()> closePopup)>
      answerPrompt;
  // Alerts, confirmations and text panels that are no commands go to the opener.
  std::weak_ptr<hv::WKUIDelegate> opener;
  // The list the pop-up is registered in (pop-ups opened from it join the same list).
  std::weak_ptr<HVSecondaryWindowList> list;
};

// The WK-style pop-up: a titled, closable, resizable window holding one web view.
class HVSecondaryBrowserWKWindowController : public hv::WindowOwner,
                                             public hv::WindowDelegate,
                                             public hv::WKNavigationDelegate,
                                             public hv::WKUIDelegate,
                                             public std::enable_shared_from_this<HVSecondaryBrowserWKWindowController> {
 public:
  // The window's content rectangle before it is placed over the main window.
  static constexpr hv::Rect kWindowRect{196, 132, 1350, 820};
  static constexpr int kLevelAboveMainWindow = 10;
  static constexpr int32_t kCertificateExitCode = 16;

  // A pop-up whose web view is made with `configuration` (the one the engine handed to the
  // opener), placed and levelled over the main window, loading `request`.
  static std::shared_ptr<HVSecondaryBrowserWKWindowController> create(const hv::WKWebViewConfiguration& configuration,
                                                                       const hv::URLRequest& request,
                                                                       HVSecondaryWindowContext context,
                                                                       bool placementSpecified = false);
  ~HVSecondaryBrowserWKWindowController() override;

  const std::shared_ptr<hv::WKWebView>& webView() const { return webView_; }
  const std::shared_ptr<hv::Window>& window() const { return window_; }
  int32_t mainWindowLevel() const { return context_.mainWindowLevel; }
  hv::Rect mainWindowFrame() const { return context_.mainWindowFrame; }
  bool windowPlacementAndSizingSpecified() const { return placementSpecified_; }
  void setDomainManager(std::weak_ptr<HVDomainManager> domainManager) { context_.domainManager = std::move(domainManager); }
  // Closes the window (the page's own close request too).
  void close();

  // ---- navigation delegate
  void decidePolicyForNavigationAction(hv::WKWebView& webView, const hv::NavigationAction& action,
                                       std::function<void(hv::NavigationActionPolicy)> decisionHandler) override;
  void didReceiveAuthenticationChallenge(hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> completionHandler) override;
  void didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;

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

  // ---- window delegate
  void windowWillClose(hv::Window& window) override;

 private:
  HVSecondaryBrowserWKWindowController(HVSecondaryWindowContext context, bool placementSpecified);
  void setUp(const hv::WKWebViewConfiguration& configuration);
  // Ends the run after a pin mismatch: kill list, code 16, exit callbacks, alert, 3 s.
  void handleExitOnCertificateIssue(const std::string& host);

  HVSecondaryWindowContext context_;
  bool placementSpecified_ = false;
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::WKWebView> webView_;
};

// The pop-ups of one main window, in the order they opened. Closed pop-ups are dropped.
class HVSecondaryWindowList : public std::enable_shared_from_this<HVSecondaryWindowList> {
 public:
  // Opens a pop-up for a new-window request of a page in a window whose filter is
  // `context.domainManager`: nullptr (no window) when the filter refuses the address.
  std::shared_ptr<hv::WKWebView> open(const hv::WKWebViewConfiguration& configuration,
                                      const hv::NavigationAction& action, HVSecondaryWindowContext context);
  void add(std::shared_ptr<HVSecondaryBrowserWKWindowController> controller);
  void remove(const HVSecondaryBrowserWKWindowController* controller);
  // Closes every pop-up of the list.
  void closeAll();
  std::vector<std::shared_ptr<HVSecondaryBrowserWKWindowController>> controllers() const { return controllers_; }

 private:
  std::vector<std::shared_ptr<HVSecondaryBrowserWKWindowController>> controllers_;
};
