// The engine-independent core of the page bridge: outgoing messages and their callbacks,
// the handler table, the page's queue of incoming messages, and the script texts that carry
// messages into the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/value.h"
#include "services/HVPageServices.h"

class WebViewJavascriptBridgeBase {
 public:
  using Handler = std::function<void(const hv::Value& data, HVBridgeResponse respond)>;

  // Evaluates scripts in the page (main thread).
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void evaluateJavascript(const std::string& script) = 0;
  };

  // The delegate is not owned. Answer blocks may outlive the core: once it is gone, what
  // they send goes nowhere.
  explicit WebViewJavascriptBridgeBase(Delegate* delegate);
  ~WebViewJavascriptBridgeBase();
  WebViewJavascriptBridgeBase(const WebViewJavascriptBridgeBase&) = delete;
  WebViewJavascriptBridgeBase& operator=(const WebViewJavascriptBridgeBase&) = delete;

  // A new startup queue and callback table; the handlers stay.
  void reset();
  void registerHandler(const std::string& name, Handler handler);
  void removeHandler(const std::string& name);
  // Decides whether messages of a frame are honoured. Messages of a refused frame are
  // answered like a call of an unknown handler, and its answers to native calls are dropped.
  void setFrameFilter(std::function<bool(const std::string& frameURL)> allowed);

  // Sends a message to a page handler (none: the page's general handler) with an
  // optional answer callback.
  void sendData(std::optional<hv::Value> data, HVBridgeResponse responseCallback,
                std::optional<std::string> handlerName);
  // Takes what the page's _fetchQueue() returned. `frameURL` is the URL of the frame whose
  // script queued the messages (the source frame of the queue navigation).
  void flushMessageQueue(const std::optional<std::string>& messageQueueString, const std::string& frameURL);
  // Evaluates the page-side bridge script and releases the startup queue.
  void injectJavascriptFile();
  void disableJavscriptAlertBoxSafetyTimeout();
  void logUnkownMessage(const std::string& url);

  static bool isSchemeMatch(std::string_view url);
  static bool isQueueMessageURL(std::string_view url);
  static bool isBridgeLoadedURL(std::string_view url);
  static bool isWebViewJavascriptBridgeURL(std::string_view url);
  static std::string webViewJavascriptCheckCommand();
  static std::string webViewJavascriptFetchQueyCommand();
  // The page-side bridge script (a bundle resource).
  static std::string javascriptBridgeScript();

  // A copy of an object or array `data` with "errorDetails" set to `text` (when not empty);
  // other values come back as they are.
  static hv::Value createErrorJson(const hv::Value& data, const std::string& text);
  // The script that hands one serialised message to the page.
  static std::string dispatchScriptFor(const std::string& messageJSON);

  static void enableLogging();
  static void setLogMaxLength(int length);

  size_t pendingResponseCallbacks() const;

 private:
  // What goes to the page: shared with the answer blocks, which may be called from any
  // thread and may outlive the core.
  struct Outbox {
    std::mutex mutex;
    int64_t uniqueId = 0;
    std::optional<std::vector<hv::Value>> startupMessageQueue;
    std::map<std::string, HVBridgeResponse> responseCallbacks;
    std::recursive_mutex delegateMutex;
    Delegate* delegate = nullptr;

    void queueMessage(hv::Value message);
    void dispatchMessage(const hv::Value& message);
    void evaluate(const std::string& script);
  };

  void dispatchFromPage(const hv::Value& message, bool frameAllowed);
  HVBridgeResponse answerTo(const hv::Value& callbackId);

  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> messageHandlers_;
  std::function<bool(const std::string&)> frameAllowed_;
};
