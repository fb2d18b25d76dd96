// Drives the simulated web engine in tests: the page side of every callback a real engine
// makes (navigations with their policy decision, commits, finishes, failures, server-trust
// challenges, alerts, confirms, prompts, new windows, media capture, script messages), and
// scripted answers to the JavaScript the program evaluates. Nothing loads by itself:
// loadRequest records the request and waits for the test to drive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/sim/control.h"
#include "hv/web_engine.h"
#include "hv/web_types.h"

namespace hv::sim {

class SimWebEngine;

class WebEngineDriver {
 public:
  // The driver of a view's engine (the engine must be a simulated one).
  explicit WebEngineDriver(WebEngine& engine);
  // The engines made since the last reset, oldest first, and the newest.
  static std::vector<WebEngine*> engines();
  static WebEngine* newestEngine();

  // What the program asked for.
  const std::vector<URLRequest>& loadedRequests() const;
  // {html, baseURL} of each loadHTMLString.
  const std::vector<std::pair<std::string, std::string>>& loadedHTML() const;
  const std::vector<std::string>& evaluatedScripts() const;
  const std::string& userAgent() const;
  double zoom() const;
  bool contextMenuEnabled() const;
  const std::vector<UserScript>& userScripts() const;
  const std::vector<std::string>& messageHandlerNames() const;
  const WebEngineSettings& settings() const;
  int reloadCount() const;
  int stopCount() const;
  // The prints asked for; a panel prints unless told to answer as cancelled.
  const std::vector<WebPrintJob>& printJobs() const;
  void setPrintPanelAnswer(bool prints);

  // A navigation as the engine runs it: the policy question, then (when allowed) the
  // provisional start, the commit and the finish, with the title. Answers whether the
  // policy allowed it; the load stops at the first step whose decision is not given at once.
  struct Load {
    std::string url;
    NavigationType type = NavigationType::Other;
    FrameInfo sourceFrame{};
    bool mainFrame = true;
    std::string title{};
    int statusCode = 200;
    std::string mimeType = "text/html";
  };
  bool navigate(const Load& load);
  // Only the policy question; the decision given (nullopt while unanswered).
  std::optional<NavigationActionPolicy> askPolicy(const NavigationAction& action);
  std::optional<NavigationResponsePolicy> askResponsePolicy(const NavigationResponse& response);
  // A download the engine starts: the destination its client gives (nullopt: cancelled).
  std::optional<std::string> startDownload(const DownloadRequest& download);
  void startProvisional(const std::string& url);
  void commit();
  void finish();
  void fail(const Error& error, bool provisional);
  void setTitle(const std::string& title);

  std::optional<AuthChallengeDisposition> challenge(const AuthenticationChallenge& challenge);
  // The page's alert/confirm/prompt: answers once the program completes (nullopt/false
  // while it has not; run the loop for asynchronous answers).
  bool alert(const std::string& message, const FrameInfo& frame = FrameInfo());
  std::optional<bool> confirm(const std::string& message, const FrameInfo& frame = FrameInfo());
  // Outer nullopt: unanswered; inner nullopt: the page gets null.
  std::optional<std::optional<std::string>> prompt(const std::string& text, const std::string& defaultText = "",
                                                   const FrameInfo& frame = FrameInfo());
  // The same for an answer that may come later: where it is written once it comes.
  std::shared_ptr<const std::optional<std::optional<std::string>>> promptAnsweredLater(
      const std::string& text, const std::string& defaultText = "", const FrameInfo& frame = FrameInfo());
  // window.open: the new view's engine, or nullptr when refused.
  WebEngine* openWindow(const NavigationAction& action);
  std::optional<PermissionDecision> requestMediaCapture(const std::string& origin, MediaCaptureType type,
                                                        const FrameInfo& frame = FrameInfo());
  // window.webkit.messageHandlers.NAME.postMessage(body); false when no such handler.
  bool postMessage(const std::string& handler, const Value& body, const FrameInfo& frame = FrameInfo());
  void closeFromPage();
  // A view made for window.open is ready to show, with the page's position and size features.
  void readyToShow(const std::vector<std::string>& windowFeatures);
  // window.print(): whether the client took it (else the engine's own panel would show).
  bool printFromPage();
  // A right click (when the view allows context menus): the items the client keeps.
  std::vector<std::string> contextMenu(const ContextMenuElement& element, const std::vector<std::string>& defaultItems);
  // The main frame's document source the engine answers (nullopt: none).
  void setDocumentSource(std::optional<std::string> source);
  void terminateProcess();
  // The page writes to its console (or throws without catching).
  void consoleMessage(const ConsoleMessage& message);
  // A sub-resource: false when the client kept it from loading (nothing more is reported).
  bool resourceLoad(uint64_t identifier, const URLRequest& request, std::optional<Error> failure = std::nullopt);

  // Answers to evaluated scripts: the first responder that answers a script wins; a script
  // nobody answers gets undefined (null). A responder may answer an error (a thrown script).
  using Responder = std::function<std::optional<Result<Value>>(const std::string& script)>;
  void addResponder(Responder responder);
  // Answers scripts equal to `script` with `value`.
  void respond(const std::string& script, Result<Value> value);
  // Main-frame elements for DOM access by id: property name -> value.
  void setElement(const std::string& id, std::map<std::string, std::string> properties);
  std::optional<std::map<std::string, std::string>> element(const std::string& id) const;

 private:
  SimWebEngine* engine_;
};

// Forgets the engines made so far (test set-up).
void resetWebEngines();

}  // namespace hv::sim
