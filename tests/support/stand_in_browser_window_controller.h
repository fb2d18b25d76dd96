// A recording main window controller for the application core's tests: it shows the home page in a full-screen window
// with a WK-style web view (answering the page's "external:GetOSVersion" and "external:GetHalvaneVersion" prompts),
// keeps what it was given, owns a page script object, and records every call in HVCallRecorder as
// "HVMainBrowserWindowController.op".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "browser/HVMainBrowserWindowController.h"
#include "hv/wk_web_view.h"

class HVStandInBrowserWindowController : public HVMainBrowserWindowController,
                                         public hv::WKNavigationDelegate,
                                         public hv::WKUIDelegate,
                                         public std::enable_shared_from_this<HVStandInBrowserWindowController> {
 public:
  explicit HVStandInBrowserWindowController(HVBrowserEngine engine);
  ~HVStandInBrowserWindowController() override;

  HVBrowserEngine engine() const override { return engine_; }
  void setCustomDefaultURL(std::optional<hv::Url> url) override;
  void showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string> html) override;
  void setProcessManager(std::shared_ptr<HVProcessManager> processManager) override;
  void loadDefaultURL() override;
  void reconfigureWKWebView() override;
  void loadLoadingPage() override;
  void resizeFullscreenWindowForScreen(const HVScreen& screen) override;
  std::shared_ptr<HVJavaScriptAccessible> jsController() const override { return jsController_; }
  void setJSController(std::shared_ptr<HVJavaScriptAccessible> page) { jsController_ = std::move(page); }
  bool appShutdownRequested() const override { return appShutdownRequested_; }
  void setAppShutdownRequested(bool requested) override { appShutdownRequested_ = requested; }
  std::string errorMsg() const override { return errorMsg_; }
  void setErrorMsg(std::string text) { errorMsg_ = std::move(text); }
  std::shared_ptr<hv::Window> window() const override { return window_; }
  std::shared_ptr<hv::Window> coverWindow() const override { return coverWindow_; }
  void setSharingType(SharingType type) override;
  void close() override;

  // What the controller holds.
  const std::optional<hv::Url>& customDefaultURL() const { return customDefaultURL_; }
  const std::optional<std::string>& shownHTML() const { return html_; }
  const std::shared_ptr<HVProcessManager>& processManager() const { return processManager_; }
  // The page the window shows: "default", "loading", "offline" or empty.
  const std::string& currentPage() const { return currentPage_; }
  SharingType sharingType() const { return sharingType_; }
  const std::shared_ptr<hv::WKWebView>& webView() const { return webView_; }

  // Web view delegates: trust as the platform evaluates it, the page's version prompts.
  void didReceiveAuthenticationChallenge(hv::WKWebView& webView, const hv::AuthenticationChallenge& challenge,
                                         std::function<void(hv::AuthChallengeDisposition)> completionHandler) override;
  void didFinishNavigation(hv::WKWebView& webView, const hv::Navigation& navigation) override;
  void didFailProvisionalNavigation(hv::WKWebView& webView, const hv::Navigation& navigation,
                                    const hv::WebError& error) override;
  void runJavaScriptTextInputPanel(hv::WKWebView& webView, const std::string& prompt, const std::string& defaultText,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> completionHandler) override;

 private:
  void loadHome();

  HVBrowserEngine engine_;
  std::optional<hv::Url> customDefaultURL_;
  std::optional<std::string> html_;
  std::shared_ptr<HVProcessManager> processManager_;
  std::shared_ptr<HVJavaScriptAccessible> jsController_;
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::Window> coverWindow_;
  std::shared_ptr<hv::WKWebView> webView_;
  bool appShutdownRequested_ = false;
  std::string errorMsg_;
  std::string currentPage_;
  SharingType sharingType_ = SharingType::ReadWrite;
};
