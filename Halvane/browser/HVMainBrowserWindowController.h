// What the application core asks of a main browser window controller, whichever engine it
// runs: the full-screen window on a screen, the home page, the process manager, the page
// script object, and the error shut-down request a controller can raise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/url.h"
#include "hv/window.h"

struct HVScreen;
class HVProcessManager;
class HVJavaScriptAccessible;

// The settings' engine identifier 6 selects the legacy engine; anything else WKWebView.
enum class HVBrowserEngine { WKWebView, LegacyWebView };

class HVMainBrowserWindowController : public hv::WindowOwner {
 public:
  using Factory = std::function<std::shared_ptr<HVMainBrowserWindowController>(HVBrowserEngine)>;
  ~HVMainBrowserWindowController() override = default;

  // A new controller of the engine from the installed factory (nullptr restores the standard).
  static std::shared_ptr<HVMainBrowserWindowController> create(HVBrowserEngine engine);
  static void setFactory(Factory factory);
  static HVBrowserEngine engineForID(int64_t engineID) {
    return engineID == 6 ? HVBrowserEngine::LegacyWebView : HVBrowserEngine::WKWebView;
  }

  virtual HVBrowserEngine engine() const = 0;

  // The home page handed over by the core (from the launch link); nullopt for none.
  virtual void setCustomDefaultURL(std::optional<hv::Url> url) = 0;
  // Shows the browser window full-screen on the screen. `html` is the stored page shown
  // when starting without network (WKWebView only; the legacy window ignores it).
  virtual void showFullscreenWindowOnScreen(const HVScreen& screen, std::optional<std::string> html) = 0;
  virtual void setProcessManager(std::shared_ptr<HVProcessManager> processManager) = 0;
  virtual void loadDefaultURL() = 0;
  // Rebuilds the web view when the network returns after an offline start (WKWebView only).
  virtual void reconfigureWKWebView() {}
  virtual void loadLoadingPage() = 0;
  // Replaces the page with an empty one (the lid closed; WKWebView only).
  virtual void loadBlankPage() {}
  virtual void resizeFullscreenWindowForScreen(const HVScreen& screen) = 0;

  // The page script object of the main web view (nullptr before there is one).
  virtual std::shared_ptr<HVJavaScriptAccessible> jsController() const = 0;

  // Set by a controller (or by the core) that wants the program to end with an error alert.
  virtual bool appShutdownRequested() const = 0;
  virtual void setAppShutdownRequested(bool requested) = 0;
  virtual std::string errorMsg() const = 0;

  virtual std::shared_ptr<hv::Window> window() const = 0;
  // The window covering the desktop behind the browser (nullptr when there is none).
  virtual std::shared_ptr<hv::Window> coverWindow() const = 0;
  // Whether other programs may capture the window's contents.
  enum class SharingType { None, ReadOnly, ReadWrite };
  virtual void setSharingType(SharingType type) = 0;

  virtual void close() = 0;
};
