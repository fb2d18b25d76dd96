// A stand-in main window controller for either engine until the browser windows exist:
// it shows a plain window on the simulated desktop, keeps what it was given, owns a page
// script object, and records every call in HVCallRecorder as "HVMainBrowserWindowController.op".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "browser/HVLocalServerAddressWindowController.h"
#include "browser/HVMainBrowserWindowController.h"

class HVStandInBrowserWindowController : public HVMainBrowserWindowController,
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

 private:
  HVBrowserEngine engine_;
  std::optional<hv::Url> customDefaultURL_;
  std::optional<std::string> html_;
  std::shared_ptr<HVProcessManager> processManager_;
  std::shared_ptr<HVJavaScriptAccessible> jsController_;
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::Window> coverWindow_;
  bool appShutdownRequested_ = false;
  std::string errorMsg_;
  std::string currentPage_;
  SharingType sharingType_ = SharingType::ReadWrite;
};

// Shows an empty window titled "Local Server Address".
class HVStandInLocalServerAddressWindowController : public HVLocalServerAddressWindowController {
 public:
  ~HVStandInLocalServerAddressWindowController() override;
  void showWindow() override;
  std::shared_ptr<hv::Window> window() const { return window_; }

 private:
  std::shared_ptr<hv::Window> window_;
};
