/*
 * Wires the page object to the program and orders the page's bridge calls. One shared instance
 * lives behind its own mutex, and this file registers the class as the maker of HVPage objects.
 * Every bridge message goes through runBridgeCall into startBridgeCall. A call that answers later
 * sets BridgeOrder's answering flag, and calls that arrive meanwhile wait in its queue until that
 * call's answerLater runs releaseBridgeCalls. BridgeOrder is shared with the handlers and the
 * answer closures, so it can outlive the object, whose destructor clears its back pointer. Most
 * accessors take mutex_.
 */
#include "scripting/HVJavaScriptAccessible.h"

#include <atomic>
#include <deque>
#include <stdexcept>
#include <utility>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/url.h"
#include "lockdown/HVProcessManager.h"
#include "scripting/HVPageVocabulary.h"

namespace {

// Allocated once and never deleted, so the mutex is still usable during static destruction at
// exit.
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Never deleted for the same reason, so the shared object is not released by static destruction at
// exit.
std::shared_ptr<HVJavaScriptAccessible>& sharedObject() {
  static auto* object = new std::shared_ptr<HVJavaScriptAccessible>;
  return *object;
}

// A bridge answer in the form the page expects for the result's kind.
void answerBridge(const hv::Value& request, const HVPageResult& result, const HVBridgeResponse& respond) {
  using Kind = HVPageResult::Kind;
  // A deferred result sends nothing now: its answer goes out later through answerLater. A Bool
  // result is read from `integer`, so any nonzero value answers true.
  switch (result.kind) {
    case Kind::Deferred: return;
    case Kind::None: respond(HVJavaScriptAccessible::createJson(request, std::nullopt, std::nullopt)); return;
    case Kind::Text: respond(HVJavaScriptAccessible::createJson(request, result.text, std::nullopt)); return;
    case Kind::Bool:
      respond(HVJavaScriptAccessible::createJson(request, std::nullopt, hv::Value(result.integer != 0)));
      return;
    case Kind::Int32:
    case Kind::Int64:
      respond(HVJavaScriptAccessible::createJson(request, std::nullopt, hv::Value(result.integer)));
      return;
    case Kind::Real: respond(HVJavaScriptAccessible::createJson(request, std::nullopt, hv::Value(result.real))); return;
    case Kind::Json:
      respond(HVJavaScriptAccessible::createJson(request, std::nullopt, std::nullopt, result.json));
      return;
  }
}

}  // namespace

// The foundation makes page objects through HVPage.
[[maybe_unused]] const bool kRegisteredAsPageMaker = [] {
  // Runs during this translation unit's static initialisation, so the maker is set before any code
  // here runs, and each call makes a fresh object.
  HVPage::setMaker([] { return std::make_shared<HVJavaScriptAccessible>(); });
  return true;
}();

// On the main thread, as the bridge's messages and the answers are.
struct HVJavaScriptAccessible::BridgeOrder {
  // Cleared when the object goes: held calls are dropped, a later answer still goes out.
  HVJavaScriptAccessible* object = nullptr;
  // True while a call that answers later has not answered; calls arriving meanwhile go into
  // `held`.
  bool answering = false;
  // Counts the pages the view committed: an answer is the page's only while it is shown.
  uint64_t page = 0;
  // Each entry restarts one waiting call with the order it is handed.
  std::deque<std::function<void(const std::shared_ptr<BridgeOrder>&)>> held;
};

// The back pointer lets handlers that share the order reach this object.
HVJavaScriptAccessible::HVJavaScriptAccessible()
    : bridgeOrder_(std::make_shared<BridgeOrder>()), services_(HVPageServices::installed()) {
  bridgeOrder_->object = this;
}
// The timer is stopped first. Clearing the pointer makes later messages return at runBridgeCall's
// check and stops releaseBridgeCalls' loop. Clearing `held` drops the waiting calls' responses
// without answering them.
HVJavaScriptAccessible::~HVJavaScriptAccessible() {
  if (setTickCountTimer_) setTickCountTimer_->invalidate();
  bridgeOrder_->object = nullptr;
  bridgeOrder_->held.clear();
}

// ---- creation and wiring

std::shared_ptr<HVJavaScriptAccessible> HVJavaScriptAccessible::js(const void*) {
  // Returns a copy of the pointer, so the caller keeps the object alive even if setJSAccessible
  // replaces it meanwhile.
  std::lock_guard lock(sharedMutex());
  return sharedObject();
}

void HVJavaScriptAccessible::setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object) {
  HV_ASSERT_MAIN_THREAD("the page object");
  HVPage::setCurrent(object);
  std::lock_guard lock(sharedMutex());
  sharedObject() = std::move(object);
}

void HVJavaScriptAccessible::initWithWebView() {
  std::lock_guard lock(mutex_);
  isHalvane_ = true;
  isHybridHalvane_ = false;
  hasPrinterInfoBeenSet_ = false;
  getTokenCount_ = 0;
}

void HVJavaScriptAccessible::registerWithWebView(WKWebViewJavascriptBridge::WebView* webView) {
  // An invalid_argument exception is thrown before the bridge or any state is touched.
  if (!webView) throw std::invalid_argument("webView argument cannot be nil");
  auto bridge = WKWebViewJavascriptBridge::bridgeForWebView(webView);
  // The filter is read per message, so a domain manager set later still applies.
  bridge->base().setFrameFilter([this](const std::string& frameURL) { return isFrameAllowed(frameURL); });
  {
    std::lock_guard lock(mutex_);
    wkBridge_ = bridge;
    isHalvane_ = true;
    isHybridHalvane_ = false;
    hasPrinterInfoBeenSet_ = false;
  }
  // Must come after wkBridge_ is stored: registerBridgeHandlers reads wkBridge_ without the lock.
  registerBridgeHandlers();
}

void HVJavaScriptAccessible::bridgePageReplaced() {
  // A new page number makes answerLater closures from the old page see a mismatch and drop their
  // answers; clearing `answering` and `held` lets the new page's calls start at once.
  ++bridgeOrder_->page;
  bridgeOrder_->answering = false;
  bridgeOrder_->held.clear();
}

void HVJavaScriptAccessible::registerBridgeHandlers() {
  for (const HVPageName& row : HVPageVocabulary()) {
    // Only rows whose paths include the bridge bit get a handler.
    if (!(row.paths & kPathBridge)) continue;
    // The object owns the bridge, so the handlers never outlive it.
    wkBridge_->registerHandler(row.name,
                               [order = bridgeOrder_, row = &row](const hv::Value& request, HVBridgeResponse respond) {
                                 runBridgeCall(order, *row, request, std::move(respond));
                               });
  }
}

void HVJavaScriptAccessible::runBridgeCall(const std::shared_ptr<BridgeOrder>& order, const HVPageName& row,
                                           const hv::Value& request, HVBridgeResponse respond) {
  // Once the object is gone the request gets no answer at all.
  if (!order->object) return;
  // A call also waits while others are held, so none overtakes them. For example, if A answers
  // later and B and C arrive, held is [B, C]; when A answers, B runs, and if B also answers later
  // the loop stops with C still held.
  if (order->answering || !order->held.empty()) {
    order->held.push_back(
        [&row, request, respond](const std::shared_ptr<BridgeOrder>& o) { startBridgeCall(o, row, request, respond); });
    return;
  }
  startBridgeCall(order, row, request, std::move(respond));
}

void HVJavaScriptAccessible::startBridgeCall(const std::shared_ptr<BridgeOrder>& order, const HVPageName& row,
                                             const hv::Value& request, HVBridgeResponse respond) {
  HVJavaScriptAccessible& object = *order->object;
  // The request's parameters are read only for rows that take arguments.
  const hv::Array arguments = row.arity > 0 ? readParams(request) : hv::Array{};
  HVPageCall call{object, kPathBridge, arguments, &request, respond};
  // The weak pointer keeps the closure from holding the order alive, and `page` records which page
  // asked.
  call.answerLater = [weakOrder = std::weak_ptr<BridgeOrder>(order), page = order->page, request,
                      respond](const HVPageResult& result) {
    std::shared_ptr<BridgeOrder> o = weakOrder.lock();
    // If the order is gone, the answer still goes out but nothing is released.
    if (o && o->page != page) return;  // the page that asked is gone from the view
    answerBridge(request, result, respond);
    if (o) releaseBridgeCalls(o);
  };
  // The row sets call.answersLater when it will answer through answerLater; in that case its
  // returned result is not sent.
  const HVPageResult result = row.call(call);
  if (call.answersLater) {
    order->answering = true;
    return;
  }
  answerBridge(request, result, respond);
}

void HVJavaScriptAccessible::releaseBridgeCalls(const std::shared_ptr<BridgeOrder>& order) {
  // Cleared first so the loop below may start held calls.
  order->answering = false;
  // A held call may answer later in its turn (and hold the rest again), or end the object.
  while (order->object && !order->answering && !order->held.empty()) {
    auto next = std::move(order->held.front());
    order->held.pop_front();
    next(order);
  }
}

std::shared_ptr<WKWebViewJavascriptBridge> HVJavaScriptAccessible::wkBridge() const {
  std::lock_guard lock(mutex_);
  return wkBridge_;
}

void HVJavaScriptAccessible::setProcessManager(std::shared_ptr<HVProcessManager> processManager) {
  {
    std::lock_guard lock(mutex_);
    // Setting the same manager again returns early and keeps the security flag as it is.
    if (processManager == processManager_) return;
    processManager_ = processManager;
  }
  // The manager is asked with mutex_ released, then the flag is stored under a new lock.
  const bool running = processManager && processManager->isRunning();
  std::lock_guard lock(mutex_);
  isSecurityEnabled_ = running;
}

std::shared_ptr<HVProcessManager> HVJavaScriptAccessible::processManager() const {
  std::lock_guard lock(mutex_);
  return processManager_;
}

void HVJavaScriptAccessible::setDomainManager(HVFrameURLFilter filter) {
  std::lock_guard lock(mutex_);
  urlFilter_ = std::move(filter);
}

bool HVJavaScriptAccessible::isOwnPage(const std::string& frameURL) const {
  // Own pages are file URLs, whose text starts with the scheme: any other frame is answered
  // without parsing its URL (most page calls come from the test's https pages).
  constexpr std::string_view kFileScheme = "file:";
  // A cheap prefix test: a frame URL shorter than the scheme gives a shorter slice, which fails
  // the comparison.
  if (!hv::equalsIgnoringCase(std::string_view(frameURL).substr(0, kFileScheme.size()), kFileScheme)) return false;
  std::optional<hv::Url> url = hv::Url::parse(frameURL);
  if (!url || !url->isFileUrl()) return false;
  const std::string path = url->path();
  const std::string resources = hv::Bundle::main().resourcePath() + "/";
  // The path must lie under the bundle's resource folder and hold no "/../". For example, with
  // resources "/App/Resources/", the path "/App/Resources/x/../../etc" is refused.
  return path.rfind(resources, 0) == 0 && path.find("/../") == std::string::npos;
}

bool HVJavaScriptAccessible::isFrameAllowed(const std::string& frameURL) const {
  if (isOwnPage(frameURL)) return true;
  HVFrameURLFilter filter;
  {
    std::lock_guard lock(mutex_);
    // The filter is copied under the lock and called after the lock is released.
    filter = urlFilter_;
  }
  // With no filter set, only the program's own pages are allowed.
  return filter && filter(frameURL);
}

void HVJavaScriptAccessible::setMainBrowserWindowLevel(int32_t level) {
  std::lock_guard lock(mutex_);
  mainBrowserWindowLevel_ = level;
}

int32_t HVJavaScriptAccessible::mainBrowserWindowLevel() const {
  std::lock_guard lock(mutex_);
  return mainBrowserWindowLevel_;
}

void HVJavaScriptAccessible::setServices(HVPageServices services) {
  // Each service left null is filled from the installed set, so services_ has every member set if
  // the installed set does.
  const HVPageServices installed = HVPageServices::installed();
  if (!services.data) services.data = installed.data;
  if (!services.applications) services.applications = installed.applications;
  if (!services.system) services.system = installed.system;
  if (!services.media) services.media = installed.media;
  if (!services.controls) services.controls = installed.controls;
  services_ = std::move(services);
}

bool HVJavaScriptAccessible::isHalvane() const {
  std::lock_guard lock(mutex_);
  return isHalvane_;
}

bool HVJavaScriptAccessible::isHybridHalvane() const {
  std::lock_guard lock(mutex_);
  return isHybridHalvane_;
}

bool HVJavaScriptAccessible::isDownloadPrintBrowser() const {
  std::lock_guard lock(mutex_);
  return isDownloadPrintBrowser_;
}

bool HVJavaScriptAccessible::isSecurityEnabled() const {
  std::lock_guard lock(mutex_);
  return isSecurityEnabled_;
}

void HVJavaScriptAccessible::setSecurityEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  isSecurityEnabled_ = enabled;
}

// ---- asked by the application core

std::string HVJavaScriptAccessible::getResultID() const {
  std::lock_guard lock(mutex_);
  return resultID_;
}

void HVJavaScriptAccessible::setResultID(std::string resultID) {
  std::lock_guard lock(mutex_);
  resultID_ = std::move(resultID);
  // Set on every call, even when the identifier is unchanged.
  resultIDCalled_ = true;
}

void HVJavaScriptAccessible::setZoomWebView(hv::WKWebView* view) {
  std::lock_guard lock(mutex_);
  zoomWebView_ = view;
}

hv::WKWebView* HVJavaScriptAccessible::zoomWebView() const {
  std::lock_guard lock(mutex_);
  return zoomWebView_;
}

bool HVJavaScriptAccessible::resultIDCalled() const {
  std::lock_guard lock(mutex_);
  return resultIDCalled_;
}

std::vector<int32_t> HVJavaScriptAccessible::closeBrowserCodes() const {
  std::lock_guard lock(mutex_);
  return closeBrowserCodes_;
}

std::vector<int32_t> HVJavaScriptAccessible::exitDescriptionRequests() const {
  std::lock_guard lock(mutex_);
  return exitDescriptionRequests_;
}

std::vector<hv::Value> HVJavaScriptAccessible::exitCallbackDescriptions() const {
  std::lock_guard lock(mutex_);
  return exitCallbackDescriptions_;
}
