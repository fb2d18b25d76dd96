// The page's script object as the page services see it. The object itself lives in the
// scripting layer above (HVJavaScriptAccessible derives from this class); the services
// reach the shared one through current() and never name the scripting layer. The
// process-wide page state the services change (the temporary ignore set, the accessibility
// lockdown flag, the current browser window) is kept here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/HVPage.h"
#include "hv/value.h"
#include "services/HVPageServices.h"

class HVPageWindow;
class HVProcessManager;

namespace hv {
class Timer;
class WKWebView;
}  // namespace hv

// The outcome of a legacy-engine call: a value, or a script exception thrown into the page.
struct HVWebScriptResult {
  hv::Value value;
  std::optional<std::string> exception;
};

class HVServicePage : public HVPage {
 public:
  // The shared page object, or nullptr while none was set.
  static std::shared_ptr<HVServicePage> current();

  // The services behind the page names.
  virtual const HVPageServices& services() const = 0;

  // Closing: the exit sequence for a code, the codes asked so far, and the exit callbacks.
  virtual void closeBrowserWithExitCode(int32_t code) = 0;
  virtual std::vector<int32_t> closeBrowserCodes() const = 0;
  virtual void makeCallback(int32_t code) = 0;
  virtual void setRestoreValue(bool restore) = 0;
  virtual void setPreLaunchScriptFailed(bool failed) = 0;
  virtual void setMonitorApplicationTimer(std::shared_ptr<hv::Timer> timer) = 0;

  virtual bool isSecurityEnabled() const = 0;
  virtual void setSecurityEnabled(bool enabled) = 0;
  virtual std::shared_ptr<HVProcessManager> processManager() const = 0;
  virtual int32_t mainBrowserWindowLevel() const = 0;
  virtual hv::WKWebView* zoomWebView() const = 0;
  virtual bool resultIDCalled() const = 0;
  virtual bool sessionPropertyCalled() const = 0;
  virtual HVBridgeResponse acrobatCallBackMethod() const = 0;
  // Calls a name the object does not define ("CallTopFunction", ...) as the legacy engine does.
  virtual HVWebScriptResult invokeUndefinedMethodFromWebScript(const std::string& name, const hv::Array& arguments) = 0;

  // The current browser window controller, one for all page objects.
  static void setBrowserWindowController(std::shared_ptr<HVPageWindow> controller);
  static std::shared_ptr<HVPageWindow> browserWindowController();

  // Process-wide: the names the window controllers skip for now; emptied whenever the page
  // changes an application list, an exit-if-not-paused option or the process violation page.
  static const std::set<std::string>& temporaryIgnoreSet();
  static void addToTemporaryIgnoreSet(const std::string& name);
  static void clearTemporaryIgnoreSet();
  // Process-wide: set by the page's first "DisableAccessibility"; never cleared in a run.
  static bool accessibilityLockdownOn();
  static void setAccessibilityLockdownOn(bool on);

  // The page's arguments from a bridge request: "params"[0] with the members "0", "1", ...
  static hv::Array readParams(const hv::Value& request);
  // The request repeated, with "result" set to the last of the values given (an empty
  // string counts as none). A request that is not an object comes back as it is.
  static hv::Value createJson(const hv::Value& request, const std::optional<std::string>& stringValue,
                              const std::optional<hv::Value>& numberValue,
                              const std::optional<hv::Value>& dictValue = std::nullopt);
};

// A modal alert titled "Halvane" with the text and one "Ok" button, above other windows.
void showModalMessageAlert(const std::string& informativeText);
