// The page script object: the native object a test page calls through the legacy engine's
// window-script object, the bridge of a WK-style web view, or a synchronous prompt. It also
// serves the rest of the program: the shared instance carries watcher events, network and
// power changes and the exit description to the page's callbacks, and short-lived instances
// answer single questions (process list, exit description, closing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hv/value.h"
#include "scripting/HVPageTabs.h"
#include "scripting/WKWebViewJavascriptBridge.h"
#include "services/HVPageServices.h"
#include "services/HVServicePage.h"

class HVPageWindow;
class HVProcessManager;
struct HVPageCall;
struct HVPageName;
enum class HVPromptOrigin;

namespace hv {
class Timer;
class WKWebView;
}  // namespace hv

// Decides whether the page in a frame at a URL may call the object (the window's URL filter).
using HVFrameURLFilter = std::function<bool(const std::string& frameURL)>;

class HVJavaScriptAccessible : public HVServicePage, public std::enable_shared_from_this<HVJavaScriptAccessible> {
 public:
  HVJavaScriptAccessible();
  ~HVJavaScriptAccessible() override;
  HVJavaScriptAccessible(const HVJavaScriptAccessible&) = delete;
  HVJavaScriptAccessible& operator=(const HVJavaScriptAccessible&) = delete;

  // ==== Creation and wiring =========================================================

  // The shared page object, or nullptr while none was set. The argument is not used.
  static std::shared_ptr<HVJavaScriptAccessible> js(const void* caller = nullptr);
  // Makes `object` the shared page object (nullptr forgets it).
  static void setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object);

  // Set-up for a legacy-engine web view (the object is shown as the window key "external").
  void initWithWebView();
  // Set-up for a WK-style web view: creates its bridge and registers one handler per bridge
  // name. The web view must outlive the object; nullptr is a programming error.
  void registerWithWebView(WKWebViewJavascriptBridge::WebView* webView);
  // The view committed a new page: the bridge calls the page before it left waiting, and
  // their late answers, were that page's own, and the new page's calls wait for none of them.
  void bridgePageReplaced();
  std::shared_ptr<WKWebViewJavascriptBridge> wkBridge() const;

  // Stores the process manager and takes its running state as the security flag.
  void setProcessManager(std::shared_ptr<HVProcessManager> processManager);
  std::shared_ptr<HVProcessManager> processManager() const override;
  // The window's URL filter; page commands are honoured only from frames it allows, and
  // from the program's own pages.
  void setDomainManager(HVFrameURLFilter filter);
  bool isFrameAllowed(const std::string& frameURL) const;
  void setMainBrowserWindowLevel(int32_t level);
  // The WK-style view whose zoom the page reads and sets; nullptr with the legacy engine.
  // The view must outlive the object or be cleared first.
  void setZoomWebView(hv::WKWebView* view);
  hv::WKWebView* zoomWebView() const override;
  int32_t mainBrowserWindowLevel() const override;

  // The tab layout's page side: its state, its answers and the tab event callbacks.
  HVPageTabInterface& tabs() { return tabs_; }

  // The services behind the page names (the installed set unless replaced).
  const HVPageServices& services() const override { return services_; }
  void setServices(HVPageServices services);

  // Page-visible flags.
  bool isHalvane() const;
  bool isHybridHalvane() const;
  bool isDownloadPrintBrowser() const;
  bool isSecurityEnabled() const override;
  void setSecurityEnabled(bool enabled) override;

  // ==== Arguments, answers and the vocabulary =======================================

  // The supported-names list as JSON text.
  std::string getSupportedMethods() const;

  // ==== The legacy engine ===========================================================

  static bool isSelectorExcludedFromWebScript(const std::string& selector);
  static std::string webScriptNameForSelector(const std::string& selector);
  // The exception text the page sees for a name that is not there.
  static std::string undefinedFunctionMessage(const std::string& name);
  static std::string webScriptNameForKey(const std::string& key);
  static bool isKeyExcludedFromWebScript(const std::string& key);
  // Calls a page name from a frame at `frameURL`; unknown names go to the undefined-method
  // hook, names from a refused frame throw like unknown ones.
  HVWebScriptResult callFromWebScript(const std::string& name, const hv::Array& arguments, const std::string& frameURL);
  // The same from another view (a pop-up's page closes only its window: `closeInitiatingPopup`).
  HVWebScriptResult callFromWebScript(const std::string& name, const hv::Array& arguments, const std::string& frameURL,
                                      HVPromptOrigin origin, std::function<void()> closeInitiatingPopup);
  // The same, answered through `reply` once, on the main thread: at once, or later for a name
  // whose work runs off the main thread (the page waits in its call meanwhile). The calls
  // above answer such a name null at once, and drop its later answer.
  void callFromWebScript(const std::string& name, const hv::Array& arguments, const std::string& frameURL,
                         HVPromptOrigin origin, std::function<void()> closeInitiatingPopup,
                         std::function<void(HVWebScriptResult)> reply);
  // A flag shown as a page property, nullopt for any other name.
  std::optional<hv::Value> webScriptProperty(const std::string& name) const;
  HVWebScriptResult invokeUndefinedMethodFromWebScript(const std::string& name, const hv::Array& arguments) override;
  hv::Value invokeDefaultMethodWithArguments(const hv::Array& arguments);
  // Calls a function of the page's window object (for "CallTopFunction").
  using WindowFunctionCaller = std::function<hv::Value(const std::string& function, const hv::Array& arguments)>;
  void setWindowScriptObject(WindowFunctionCaller caller);

  // ==== Callbacks kept for later events ==============================================

  // Bridge registrations: keep the page's response block, then start what reports to it.
  void registerErrorCallBack(HVBridgeResponse callback);
  void registerNetworkCallBack(HVBridgeResponse callback);
  void registerPowerCallBack(HVBridgeResponse callback);
  void registerExitCallBack(HVBridgeResponse callback);
  void monitorZoomLevelCallBack(HVBridgeResponse callback);
  void addTabEventListenerFromPage(const hv::Value& events, HVBridgeResponse callback);
  void startAcrobatListenerFromPage(int32_t port, HVBridgeResponse callback);
  HVBridgeResponse acrobatCallBackMethod() const override;

  void registerErrorCallbacks();
  void registerNetworkCallback();
  void registerPowerCallback();
  // Each hands the payload to every kept block of its kind, on the global queue.
  void makeRegisterErrorCallBack(const hv::Value& payload) override;
  void makeRegisterNetworkCallback(const hv::Value& payload) override;
  void makeRegisterPowerCallBack(const hv::Value& payload) override;
  void makeMonitorZoomlevelCallBack(const hv::Value& payload);

  // The exit description of a code as JSON text; empty when it cannot be built.
  std::string exitDescriptionForCode(int32_t code) override;
  // Hands the parsed exit description to every exit callback, then spins the run loop for
  // half a second so the answers reach the page.
  void makeRegisterExitCallbacks(const hv::Value& exitDescription) override;
  // Records the exit code (first code wins) and tells the exit callbacks.
  void makeCallback(int32_t code) override;

  // ==== Closing and the home pages ===================================================

  // "CloseBrowser": ends the test with code 0.
  void closeBrowser();
  // The exit sequence, once per object; ends with application termination (which does not
  // return when the application goes ahead).
  void closeBrowserWithExitCode(int32_t code) override;
  void disableCGCaptureAllDisplays();
  void gotoDefaultURL();
  void gotoAlternateURL();
  // "openSettings" and "closeSettings" script messages: only logged.
  void userContentControllerDidReceiveScriptMessage(const std::string& name, const hv::Value& body);
  void setRestoreValue(bool restore) override;
  void setPreLaunchScriptFailed(bool failed) override;
  void setMonitorApplicationTimer(std::shared_ptr<hv::Timer> timer) override;

  // Page-call forms with per-path behaviour.
  void closeBrowserFromPage(const HVPageCall& call);
  void disableAccessibilityOnce();
  void launchApplicationFromPage(const std::string& details);

  // ==== Asked by the application core ===============================================

  // The result identifier the page last set, "0" when none was set.
  std::string getResultID() const override;
  void setResultID(std::string resultID);
  // Whether the page set a result identifier (the clipboard clearing waits for it).
  bool resultIDCalled() const override;
  // The process list as XML, one line per process.
  virtual std::string getProcessesAsXML() { return services_.system->getProcessesAsXML(); }

  // What the object was asked, oldest first.
  std::vector<int32_t> exitDescriptionRequests() const;
  std::vector<hv::Value> exitCallbackDescriptions() const;
  std::vector<int32_t> closeBrowserCodes() const override;

 private:
  enum class CallbackKind { Error, Network, Power, Zoom, Exit, Count };
  void keepCallback(CallbackKind kind, HVBridgeResponse callback);
  std::vector<HVBridgeResponse> callbacksOf(CallbackKind kind) const;
  void deliverLater(CallbackKind kind, const hv::Value& payload);
  void registerBridgeHandlers();
  // The page's bridge calls, in the order they came: one that answers later holds those
  // behind it until it has answered, as a call answered in its turn would.
  struct BridgeOrder;
  static void runBridgeCall(const std::shared_ptr<BridgeOrder>& order, const HVPageName& row, const hv::Value& request,
                            HVBridgeResponse respond);
  static void startBridgeCall(const std::shared_ptr<BridgeOrder>& order, const HVPageName& row,
                              const hv::Value& request, HVBridgeResponse respond);
  static void releaseBridgeCalls(const std::shared_ptr<BridgeOrder>& order);
  std::shared_ptr<BridgeOrder> bridgeOrder_;
  bool isOwnPage(const std::string& frameURL) const;

  HVPageServices services_;
  HVPageTabInterface tabs_;
  mutable std::mutex mutex_;
  std::string resultID_ = "0";
  bool resultIDCalled_ = false;
  std::vector<int32_t> exitDescriptionRequests_;
  std::vector<hv::Value> exitCallbackDescriptions_;
  std::vector<int32_t> closeBrowserCodes_;

  std::shared_ptr<WKWebViewJavascriptBridge> wkBridge_;
  std::shared_ptr<HVProcessManager> processManager_;
  HVFrameURLFilter urlFilter_;
  WindowFunctionCaller windowScriptObject_;
  bool isHalvane_ = false;
  bool isHybridHalvane_ = false;
  bool isDownloadPrintBrowser_ = false;
  bool isSecurityEnabled_ = false;
  bool hasPrinterInfoBeenSet_ = false;
  int32_t getTokenCount_ = 0;
  int32_t mainBrowserWindowLevel_ = 0;
  hv::WKWebView* zoomWebView_ = nullptr;
  std::vector<HVBridgeResponse> callbacks_[static_cast<int>(CallbackKind::Count)];
  HVBridgeResponse acrobatCallBackMethod_;

  bool closeBrowserCalled_ = false;
  bool restoreValue_ = false;
  bool preLaunchScriptFailed_ = false;
  std::shared_ptr<hv::Timer> monitorApplicationTimer_;

  // ==== Session properties (scripting/HVJavaScriptAccessibleSession.cpp) and device facts
 public:
  // Adds the keys of a JSON object text that the object does not hold yet; quotes
  // escaped with one or two backslashes and quotes around the whole text are accepted.
  void setSessionProperties(const std::string& text) override;
  // The session properties as pretty-printed JSON, "{}" when none were set.
  std::string getSessionProperties() const;
  // Set once session properties arrived while the settings' "DelayedOptions" is on.
  bool sessionPropertyCalled() const override;

  std::string getOSVersion() { return services_.system->getOSVersion(); }
  std::optional<std::string> getModel() { return services_.system->getModel(); }
  std::optional<std::string> getSerial() { return services_.system->getSerial(); }
  std::string getSystemMemory() { return services_.system->getSystemMemory(); }
  std::optional<std::string> getProcessor() { return services_.system->getProcessor(); }
  std::string getProcessorSpeed() { return services_.system->getProcessorSpeed(); }
  std::string getMACAddress() { return services_.system->getMACAddress(); }
  std::optional<std::string> getActiveMACAddress() { return services_.system->getActiveMACAddress(); }
  std::optional<std::string> getNetworkName() { return services_.system->getNetworkName(); }
  std::string getNetworkUser() { return services_.system->getNetworkUser(); }
  std::optional<std::string> getUUID() { return services_.system->getUUID(); }
  std::optional<std::string> getMachineID() { return services_.system->getMachineID(); }
  std::optional<std::string> getFingerprint() { return services_.system->getFingerprint(); }
  std::string getHalvaneType() { return services_.system->getHalvaneType(); }
  std::string getHalvaneVersion() { return services_.system->getHalvaneVersion(); }

  // ==== The page's clock (scripting/HVJavaScriptAccessibleSession.cpp)
 public:
  // Calls the page's setTickCount with the tick count ten times a second (one timer per object).
  void startSetTickCountTimer();
  void setTickCount();
  bool hasTickCountTimer() const { return setTickCountTimer_ != nullptr; }

 private:
  std::shared_ptr<hv::Timer> setTickCountTimer_;
  mutable std::mutex servicesMutex_;
  std::optional<hv::Dictionary> sessionProperties_;
  bool setSessionPropertyCalled_ = false;
};
