// The engine under both web views, as a desktop backend provides it: the simulated engine
// (driven by tests) or the real one. A view owns its engine and is the engine's client.
// Callbacks reach the client on the main thread; completions may be called later, once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/printing.h"
#include "hv/value.h"
#include "hv/web_types.h"

namespace hv {

class WebEngine;

// A print of the page on the shared print settings.
struct WebPrintJob {
  // With the print panel the test taker chooses the printer and the engine prints; without
  // it the page is rendered to `outputPdfPath` and the caller sends that to a printer.
  bool showPrintPanel = false;
  std::string outputPdfPath;
  // A named frame's document where the engine can single one out; "" the main frame.
  std::string frameName;
  PrintOrientation orientation = PrintOrientation::Portrait;
  PaperSize paperSize{612, 792};  // points
  double topMargin = 36, leftMargin = 72;
};

// A message a page's script wrote to the console, or an error it did not catch.
struct ConsoleMessage {
  enum class Level { Log, Info, Warning, Error, Debug };
  Level level = Level::Log;
  std::string text;
  std::string sourceURL;
  unsigned lineNumber = 0;
};

class WebEngineClient {
 public:
  virtual ~WebEngineClient() = default;
  virtual void engineDecidePolicy(const NavigationAction& action,
                                  std::function<void(NavigationActionPolicy)> decide) = 0;
  virtual void engineDecideResponse(const NavigationResponse& response,
                                    std::function<void(NavigationResponsePolicy)> decide) = 0;
  virtual void engineDidStartProvisional(const Navigation& navigation) = 0;
  virtual void engineDidCommit(const Navigation& navigation) = 0;
  virtual void engineDidFinish(const Navigation& navigation) = 0;
  // `provisional`: the load failed before its document was committed.
  virtual void engineDidFail(const Navigation& navigation, const WebError& error, bool provisional) = 0;
  virtual void engineChallenge(const AuthenticationChallenge& challenge,
                               std::function<void(AuthChallengeDisposition)> answer) = 0;
  virtual void engineScriptMessage(const ScriptMessage& message) = 0;
  virtual void engineAlert(const std::string& message, const FrameInfo& frame, std::function<void()> done) = 0;
  virtual void engineConfirm(const std::string& message, const FrameInfo& frame, std::function<void(bool)> answer) = 0;
  // nullopt answers the page's prompt() with null (cancelled).
  virtual void enginePrompt(const std::string& prompt, const std::string& defaultText, const FrameInfo& frame,
                            std::function<void(std::optional<std::string>)> answer) = 0;
  // window.open or a link to a new window: the engine of the new view, or nullptr to refuse.
  virtual WebEngine* engineCreateWebView(const NavigationAction& action) = 0;
  virtual void engineMediaCapture(const std::string& origin, const FrameInfo& frame, MediaCaptureType type,
                                  std::function<void(PermissionDecision)> decide) = 0;
  virtual void engineTitleChanged(const std::string& title) {}
  // The page asked to close its window (window.close()).
  virtual void engineDidClose() {}
  // A view made for window.open is ready to show: the names of the position and size
  // features the page gave ("x", "y", "width", "height"), as far as the engine tells them.
  virtual void engineReadyToShow(const std::vector<std::string>& windowFeatures) {}
  // The page asked to print (window.print()): true when the client took it, false for the
  // engine's own print panel.
  virtual bool enginePrintRequested() { return false; }
  // A right click: the titles of the items to show, out of the engine's (none: no menu).
  virtual std::vector<std::string> engineContextMenu(const ContextMenuElement& element,
                                                     const std::vector<std::string>& defaultItems) {
    return defaultItems;
  }
  virtual void engineProcessTerminated() {}
  // Subresource loads (the legacy view's resource callbacks). False keeps the resource
  // from loading (asked before it is sent when the engine filters resources).
  virtual bool engineResourceStarted(uint64_t identifier, const URLRequest& request) { return true; }
  virtual void engineResourceFinished(uint64_t identifier) {}
  virtual void engineResourceFailed(uint64_t identifier, const WebError& error) {}
  virtual void engineConsoleMessage(const ConsoleMessage& message) {}
  // A download the engine started: the file path it is saved at (never over a file that
  // exists), or nullopt to cancel it before anything is written.
  virtual std::optional<std::string> engineDownloadDestination(const DownloadRequest& download) { return std::nullopt; }
};

struct WebEngineSettings {
  // The whole user agent text, sent to servers and shown as navigator.userAgent byte for byte.
  std::string userAgent;
  bool nonPersistentDataStore = false;
  bool javaScriptCanOpenWindowsAutomatically = false;
  bool mediaPlaybackRequiresUserAction = true;
  // The engine of the view whose page opened this one (window.open), or nullptr.
  WebEngine* relatedEngine = nullptr;
  // Each resource is sent only when engineResourceStarted allows it (the legacy view).
  bool filtersResources = false;
  // The page is drawn through composited layers. A view whose documents each ask a prompt()
  // as they start (the legacy view's script objects) draws without: composited, such a page
  // that reloads itself quickly can leave the view blank for good.
  bool composited = true;
  // A load that has not finished after this long is stopped and fails as timed out (the
  // simulated engine leaves timing to the test that drives it).
  double loadTimeoutSeconds = 120;
  // Before its start a load waits for its web process, which a busy machine can hold up for
  // seconds: never less than this then.
  double loadStartLeastSeconds = 30;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;

  virtual void loadRequest(const URLRequest& request) = 0;
  virtual void loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
  virtual void reload() = 0;
  virtual void stopLoading() = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;

  virtual std::string url() const = 0;
  virtual std::string title() const = 0;
  virtual bool isLoading() const = 0;
  virtual double estimatedProgress() const = 0;

  // Runs a script in the main frame; the completion gets the script's value (JSON-like) or
  // the error it threw. Always answered later, on the main thread.
  virtual void evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion) = 0;
  // The same in a named script world (UserScript::contentWorld).
  virtual void evaluateJavaScriptInWorld(const std::string& script, const std::string& world,
                                         std::function<void(Result<Value>)> completion) = 0;

  virtual void setUserAgent(const std::string& userAgent) = 0;
  virtual void setZoom(double factor) = 0;
  // Whether a right click opens the engine's context menu.
  virtual void setContextMenuEnabled(bool enabled) = 0;
  // The user scripts and the names of the script message handlers (window.webkit.messageHandlers).
  virtual void setUserContent(const std::vector<UserScript>& scripts, const std::vector<std::string>& handlerNames) = 0;

  // A main-frame element's property by id (value, innerText, innerHTML, checked, or an
  // attribute as "attr:NAME"): nullopt when there is no such element.
  virtual void elementProperty(const std::string& id, const std::string& property,
                               std::function<void(std::optional<std::string>)> completion);
  virtual void setElementProperty(const std::string& id, const std::string& property, const std::string& value,
                                  std::function<void(bool found)> completion);

  // The main frame's document source as the server sent it (an engine that cannot give it
  // answers the document as it is now); nullopt when there is none. Answered later, on the
  // main thread.
  virtual void documentSource(std::function<void(std::optional<std::string>)> completion);

  // Prints the page; `done` gets whether it was printed (a cancelled panel is an error).
  // Answered later, on the main thread. Engines that cannot print answer ENOTSUP.
  virtual void print(const WebPrintJob& job, std::function<void(Status)> done);
};

}  // namespace hv
