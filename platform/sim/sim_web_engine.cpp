/*
 * Implements a scripted web engine: SimWebEngine records what the app asks of it and answers
 * queries from supplied data, while WebEngineDriver inspects those records and plays the page's
 * side by calling the engine's client. Every live engine registers itself in a global list, so the
 * driver side can find engines the app created. Callbacks the engine owes the app, such as script
 * results, element reads and print completion, are posted to the main run loop. Driver calls into
 * the client run synchronously and report only answers the client gave before returning.
 */
#include "sim_web_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/sim/web_engine_driver.h"

namespace hv::sim {
namespace {

// A valid PDF of one empty page on the job's paper, turned for landscape.
Data onePagePdf(const WebPrintJob& job) {
  // Landscape swaps the sides, so paper of 600 by 800 gives MediaBox [0 0 800 600].
  double w = job.paperSize.width, h = job.paperSize.height;
  if (job.orientation == PrintOrientation::Landscape) std::swap(w, h);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] >>", w, h)};
  std::string pdf = "%PDF-1.4\n";
  // offsets holds each object's byte position for the xref table; the first is 9, the length of
  // the header line.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  // The xref section starts with the free entry for object 0, so it lists objects.size() + 1 = 4
  // entries, each offset zero-padded to ten digits.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  // startxref points back to the byte where the xref section begins.
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return Data(pdf.begin(), pdf.end());
}

}  // namespace

class SimWebEngine final : public WebEngine {
 public:
  SimWebEngine(WebEngineClient& client, const WebEngineSettings& settings);
  ~SimWebEngine() override;

  // Loads are only recorded and mark the page as loading; no URL or history changes until a driver
  // runs startProvisional and commit.
  void loadRequest(const URLRequest& request) override {
    requests.push_back(request);
    loading = true;
  }
  void loadHTMLString(const std::string& html, const std::string& baseURL) override {
    html_.emplace_back(html, baseURL);
    loading = true;
  }
  void reload() override { ++reloads; }
  void stopLoading() override {
    ++stops;
    loading = false;
  }
  void goBack() override {
    // Moving back changes only index and currentURL; the client is not told.
    if (history.size() > 1 && index > 0) currentURL = history[--index];
  }
  void goForward() override {
    if (index + 1 < history.size()) currentURL = history[++index];
  }
  bool canGoBack() const override { return index > 0; }
  bool canGoForward() const override { return index + 1 < history.size(); }
  std::string url() const override { return currentURL; }
  std::string title() const override { return currentTitle; }
  bool isLoading() const override { return loading; }
  // Progress is fixed: 0.5 while loading and 1.0 otherwise.
  double estimatedProgress() const override { return loading ? 0.5 : 1.0; }

  void evaluateJavaScript(const std::string& script, std::function<void(Result<Value>)> completion) override {
    scripts.push_back(script);
    Result<Value> answer = Value();
    // Responders are tried in the order they were added and the first that returns a value wins;
    // when none matches, the answer is an empty Value.
    for (auto& responder : responders)
      if (auto a = responder(script)) {
        answer = std::move(*a);
        break;
      }
    // The completion runs later on the main run loop, never inside this call.
    if (completion) RunLoop::main().post([completion = std::move(completion), answer] { completion(answer); });
  }
  // The simulated page has one world: the script is recorded and answered as any other.
  void evaluateJavaScriptInWorld(const std::string& script, const std::string&,
                                 std::function<void(Result<Value>)> completion) override {
    evaluateJavaScript(script, std::move(completion));
  }
  // Stored in settings, so WebEngineDriver::userAgent and WebEngineDriver::settings both report
  // it.
  void setUserAgent(const std::string& ua) override { settings.userAgent = ua; }
  void setZoom(double factor) override { zoom = factor; }
  void setContextMenuEnabled(bool enabled) override { contextMenu = enabled; }
  void setUserContent(const std::vector<UserScript>& s, const std::vector<std::string>& names) override {
    userScripts = s;
    handlerNames = names;
  }
  void elementProperty(const std::string& id, const std::string& property,
                       std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> value;
    // An unknown element answers nullopt; a known element without the property answers an empty
    // string.
    if (auto it = elements.find(id); it != elements.end()) {
      auto p = it->second.find(property);
      value = p == it->second.end() ? std::string() : p->second;
    }
    RunLoop::main().post([completion = std::move(completion), value] { completion(value); });
  }
  void setElementProperty(const std::string& id, const std::string& property, const std::string& value,
                          std::function<void(bool)> completion) override {
    // Only elements created through setElement can be changed; an unknown id reports false and
    // adds nothing.
    auto it = elements.find(id);
    bool found = it != elements.end();
    if (found) it->second[property] = value;
    RunLoop::main().post([completion = std::move(completion), found] {
      if (completion) completion(found);
    });
  }
  void documentSource(std::function<void(std::optional<std::string>)> completion) override {
    // The source is copied at call time, so a later setDocumentSource does not change a pending
    // answer.
    RunLoop::main().post([completion = std::move(completion), source = source] { completion(source); });
  }
  // Recorded; without a panel the page "renders" to a one-page PDF of the job's paper.
  void print(const WebPrintJob& job, std::function<void(Status)> done) override {
    printJobs.push_back(job);
    Status result;
    // With a panel nothing is written, and the recorded panel answer decides between success and a
    // cancellation error; without a panel the PDF is written with mode 0600.
    if (job.showPrintPanel) {
      if (!printPanelAnswer) result = Error{kPrintErrorDomain, ECANCELED, "print panel cancelled"};
    } else {
      result = files::writeFile(job.outputPdfPath, onePagePdf(job), {.mode = 0600});
    }
    RunLoop::main().post([done = std::move(done), result] { done(result); });
  }

  WebEngineClient& client;
  std::vector<WebPrintJob> printJobs;
  // Answer the print panel gives; false makes print report ECANCELED.
  bool printPanelAnswer = true;
  std::optional<std::string> source;
  WebEngineSettings settings;
  std::vector<URLRequest> requests;
  std::vector<std::pair<std::string, std::string>> html_;
  std::vector<std::string> scripts;
  std::vector<UserScript> userScripts;
  std::vector<std::string> handlerNames;
  std::vector<WebEngineDriver::Responder> responders;
  std::map<std::string, std::map<std::string, std::string>> elements;
  // Written by commit and walked by goBack and goForward; index is meaningful only while history
  // is non-empty.
  std::vector<std::string> history;
  size_t index = 0;
  std::string currentURL;
  // Set by startProvisional, copied to currentURL on commit and reported by fail for provisional
  // failures.
  std::string provisionalURL;
  std::string currentTitle;
  // Incremented on each provisional start; commit, finish and fail report the current value.
  uint64_t navigationId = 0;
  double zoom = 1;
  bool contextMenu = true;
  int reloads = 0;
  int stops = 0;
  bool loading = false;
};

namespace {

std::mutex& registryMutex() {
  // The mutex and the list are heap-allocated and never freed, so engines destroyed during static
  // teardown can still unregister.
  static auto* m = new std::mutex;
  return *m;
}
std::vector<SimWebEngine*>& registry() {
  static auto* r = new std::vector<SimWebEngine*>;
  return *r;
}

}  // namespace

SimWebEngine::SimWebEngine(WebEngineClient& c, const WebEngineSettings& s) : client(c), settings(s) {
  std::lock_guard lock(registryMutex());
  // Registration order is construction order, so newestEngine is the last constructed engine still
  // listed.
  registry().push_back(this);
}

SimWebEngine::~SimWebEngine() {
  std::lock_guard lock(registryMutex());
  std::erase(registry(), this);
}

std::unique_ptr<WebEngine> makeSimWebEngine(WebEngineClient& client, const WebEngineSettings& settings) {
  return std::make_unique<SimWebEngine>(client, settings);
}

void resetWebEngines() {
  std::lock_guard lock(registryMutex());
  // Forgets every engine without destroying any; their later destructors find nothing to erase.
  registry().clear();
}

std::vector<WebEngine*> WebEngineDriver::engines() {
  std::lock_guard lock(registryMutex());
  return {registry().begin(), registry().end()};
}

WebEngine* WebEngineDriver::newestEngine() {
  std::lock_guard lock(registryMutex());
  return registry().empty() ? nullptr : registry().back();
}

// Only a SimWebEngine can be driven; any other engine makes the constructor throw
// std::logic_error.
WebEngineDriver::WebEngineDriver(WebEngine& engine) : engine_(dynamic_cast<SimWebEngine*>(&engine)) {
  if (!engine_) throw std::logic_error("WebEngineDriver needs a simulated web engine");
}

const std::vector<URLRequest>& WebEngineDriver::loadedRequests() const { return engine_->requests; }
const std::vector<std::pair<std::string, std::string>>& WebEngineDriver::loadedHTML() const { return engine_->html_; }
const std::vector<std::string>& WebEngineDriver::evaluatedScripts() const { return engine_->scripts; }
const std::string& WebEngineDriver::userAgent() const { return engine_->settings.userAgent; }
double WebEngineDriver::zoom() const { return engine_->zoom; }
bool WebEngineDriver::contextMenuEnabled() const { return engine_->contextMenu; }
const std::vector<UserScript>& WebEngineDriver::userScripts() const { return engine_->userScripts; }
const std::vector<std::string>& WebEngineDriver::messageHandlerNames() const { return engine_->handlerNames; }
const WebEngineSettings& WebEngineDriver::settings() const { return engine_->settings; }
int WebEngineDriver::reloadCount() const { return engine_->reloads; }
int WebEngineDriver::stopCount() const { return engine_->stops; }
const std::vector<WebPrintJob>& WebEngineDriver::printJobs() const { return engine_->printJobs; }
void WebEngineDriver::setPrintPanelAnswer(bool prints) { engine_->printPanelAnswer = prints; }

namespace {

// Collects a completion's answer, given at once or later.
template <class T>
struct Answer {
  // The value lives in a shared_ptr, so handler copies held by the client keep it alive; the first
  // answer is kept and later ones are ignored.
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  std::function<void(T)> handler() {
    auto v = value;
    return [v](T answer) {
      if (!v->has_value()) *v = std::move(answer);
    };
  }
};

}  // namespace

// Plays one navigation: the action policy, then for the main frame a provisional start, the
// response policy, commit, an optional title and finish. Returns false only when the action policy
// is not Allow, which includes a client that has not answered by the time it returns; an allowed
// subframe load stops after the policy check.
bool WebEngineDriver::navigate(const Load& load) {
  NavigationAction action;
  action.request = URLRequest(load.url);
  action.navigationType = load.type;
  action.sourceFrame = load.sourceFrame;
  action.targetFrame = FrameInfo{load.mainFrame, engine_->currentURL, ""};
  auto policy = askPolicy(action);
  if (policy != NavigationActionPolicy::Allow) return false;
  if (!load.mainFrame) return true;
  startProvisional(load.url);
  auto response = askResponsePolicy(NavigationResponse{load.url, load.statusCode, load.mimeType, true, true});
  // A refused or pending response fails the provisional load with the policy-interrupt error, yet
  // the navigation still counts as handled.
  if (response != NavigationResponsePolicy::Allow) {
    fail(Error{kWebKitErrorDomain, WebKitErrorCode::FrameLoadInterruptedByPolicyChange, "Frame load interrupted"},
         true);
    return true;
  }
  commit();
  if (!load.title.empty()) setTitle(load.title);
  finish();
  return true;
}

std::optional<NavigationActionPolicy> WebEngineDriver::askPolicy(const NavigationAction& action) {
  Answer<NavigationActionPolicy> answer;
  engine_->client.engineDecidePolicy(action, answer.handler());
  // Yields nullopt when the client answers only after returning, since its handler then writes
  // into the shared value later.
  return *answer.value;
}

std::optional<NavigationResponsePolicy> WebEngineDriver::askResponsePolicy(const NavigationResponse& response) {
  Answer<NavigationResponsePolicy> answer;
  engine_->client.engineDecideResponse(response, answer.handler());
  return *answer.value;
}

std::optional<std::string> WebEngineDriver::startDownload(const DownloadRequest& download) {
  return engine_->client.engineDownloadDestination(download);
}

void WebEngineDriver::startProvisional(const std::string& url) {
  engine_->loading = true;
  engine_->provisionalURL = url;
  // The pre-increment gives each navigation a new id, starting at 1.
  engine_->client.engineDidStartProvisional(Navigation{++engine_->navigationId, url});
}

void WebEngineDriver::commit() {
  SimWebEngine& e = *engine_;
  e.currentURL = e.provisionalURL;
  // Forward entries beyond index are dropped before the push: with history [a, b, c] and index 0,
  // committing d leaves [a, d] and index 1. The guard keeps an empty history from gaining an empty
  // first entry.
  if (!e.history.empty()) e.history.resize(e.index + 1);
  e.history.push_back(e.currentURL);
  e.index = e.history.size() - 1;
  e.client.engineDidCommit(Navigation{e.navigationId, e.currentURL});
}

void WebEngineDriver::finish() {
  engine_->loading = false;
  engine_->client.engineDidFinish(Navigation{engine_->navigationId, engine_->currentURL});
}

void WebEngineDriver::fail(const Error& error, bool provisional) {
  engine_->loading = false;
  // A provisional failure reports the URL being loaded; any other failure reports the committed
  // URL.
  std::string url = provisional ? engine_->provisionalURL : engine_->currentURL;
  engine_->client.engineDidFail(Navigation{engine_->navigationId, url}, WebError{error, url}, provisional);
}

void WebEngineDriver::setTitle(const std::string& title) {
  engine_->currentTitle = title;
  engine_->client.engineTitleChanged(title);
}

std::optional<AuthChallengeDisposition> WebEngineDriver::challenge(const AuthenticationChallenge& challenge) {
  Answer<AuthChallengeDisposition> answer;
  engine_->client.engineChallenge(challenge, answer.handler());
  return *answer.value;
}

bool WebEngineDriver::alert(const std::string& message, const FrameInfo& frame) {
  // Returns true only if the client dismissed the alert before engineAlert returned.
  auto done = std::make_shared<bool>(false);
  engine_->client.engineAlert(message, frame, [done] { *done = true; });
  return *done;
}

std::optional<bool> WebEngineDriver::confirm(const std::string& message, const FrameInfo& frame) {
  Answer<bool> answer;
  engine_->client.engineConfirm(message, frame, answer.handler());
  return *answer.value;
}

std::optional<std::optional<std::string>> WebEngineDriver::prompt(const std::string& text,
                                                                  const std::string& defaultText,
                                                                  const FrameInfo& frame) {
  Answer<std::optional<std::string>> answer;
  engine_->client.enginePrompt(text, defaultText, frame, answer.handler());
  return *answer.value;
}

std::shared_ptr<const std::optional<std::optional<std::string>>> WebEngineDriver::promptAnsweredLater(
    const std::string& text, const std::string& defaultText, const FrameInfo& frame) {
  Answer<std::optional<std::string>> answer;
  engine_->client.enginePrompt(text, defaultText, frame, answer.handler());
  // Returns the shared slot itself, so it can be checked after the client answers later.
  return answer.value;
}

WebEngine* WebEngineDriver::openWindow(const NavigationAction& action) {
  return engine_->client.engineCreateWebView(action);
}

std::optional<PermissionDecision> WebEngineDriver::requestMediaCapture(const std::string& origin, MediaCaptureType type,
                                                                       const FrameInfo& frame) {
  Answer<PermissionDecision> answer;
  engine_->client.engineMediaCapture(origin, frame, type, answer.handler());
  return *answer.value;
}

bool WebEngineDriver::postMessage(const std::string& handler, const Value& body, const FrameInfo& frame) {
  auto& names = engine_->handlerNames;
  // Only names registered through setUserContent are delivered; any other name returns false
  // without calling the client.
  if (std::find(names.begin(), names.end(), handler) == names.end()) return false;
  engine_->client.engineScriptMessage(ScriptMessage{handler, body, frame});
  return true;
}

void WebEngineDriver::closeFromPage() { engine_->client.engineDidClose(); }
void WebEngineDriver::readyToShow(const std::vector<std::string>& windowFeatures) {
  engine_->client.engineReadyToShow(windowFeatures);
}
bool WebEngineDriver::printFromPage() { return engine_->client.enginePrintRequested(); }
std::vector<std::string> WebEngineDriver::contextMenu(const ContextMenuElement& element,
                                                      const std::vector<std::string>& defaultItems) {
  // With the context menu disabled, the client is not asked and the menu is empty.
  if (!engine_->contextMenu) return {};
  return engine_->client.engineContextMenu(element, defaultItems);
}
void WebEngineDriver::setDocumentSource(std::optional<std::string> source) { engine_->source = std::move(source); }
void WebEngineDriver::terminateProcess() { engine_->client.engineProcessTerminated(); }
void WebEngineDriver::consoleMessage(const ConsoleMessage& message) { engine_->client.engineConsoleMessage(message); }

bool WebEngineDriver::resourceLoad(uint64_t identifier, const URLRequest& request, std::optional<Error> failure) {
  // If the client declines to start the load, neither finish nor failure is sent.
  if (!engine_->client.engineResourceStarted(identifier, request)) return false;
  if (failure)
    engine_->client.engineResourceFailed(identifier, WebError{*failure, request.url});
  else
    engine_->client.engineResourceFinished(identifier);
  return true;
}

void WebEngineDriver::addResponder(Responder responder) { engine_->responders.push_back(std::move(responder)); }

void WebEngineDriver::respond(const std::string& script, Result<Value> value) {
  // Matches the exact script text only; because earlier responders win, responding twice to the
  // same script keeps the first value.
  addResponder([script, value](const std::string& s) -> std::optional<Result<Value>> {
    if (s == script) return value;
    return std::nullopt;
  });
}

void WebEngineDriver::setElement(const std::string& id, std::map<std::string, std::string> properties) {
  // Replaces all of the element's properties at once.
  engine_->elements[id] = std::move(properties);
}

std::optional<std::map<std::string, std::string>> WebEngineDriver::element(const std::string& id) const {
  auto it = engine_->elements.find(id);
  if (it == engine_->elements.end()) return std::nullopt;
  return it->second;
}

}  // namespace hv::sim
