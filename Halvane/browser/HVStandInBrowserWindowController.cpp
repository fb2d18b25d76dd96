#include "browser/HVStandInBrowserWindowController.h"

#include <mutex>

#include "core/HVCallRecorder.h"
#include "core/HVSystemServices.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// Prefixes each operation with the main controller's class name, so a recorded call reads, for
// example, "HVMainBrowserWindowController.close".
void record(const char* op) { HVCallRecorder::shared().record(std::string("HVMainBrowserWindowController.") + op); }

// Window levels of the full-screen browser and its cover window.
constexpr int kBrowserWindowLevel = 91;
// The cover's level (81) stays below the browser window's (91).
constexpr int kCoverWindowLevel = 81;

}  // namespace

// The page script object exists from construction, so jsController() is non-null until
// setJSController replaces it.
HVStandInBrowserWindowController::HVStandInBrowserWindowController(HVBrowserEngine engine)
    : engine_(engine), jsController_(std::make_shared<HVJavaScriptAccessible>()) {}

// Closes whichever windows were ever created; close() alone leaves the cover window open.
HVStandInBrowserWindowController::~HVStandInBrowserWindowController() {
  if (window_) window_->close();
  if (coverWindow_) coverWindow_->close();
}

void HVStandInBrowserWindowController::setCustomDefaultURL(std::optional<hv::Url> url) {
  record("setCustomDefaultURL");
  customDefaultURL_ = std::move(url);
}

void HVStandInBrowserWindowController::showFullscreenWindowOnScreen(const HVScreen& screen,
                                                                    std::optional<std::string> html) {
  record("showFullscreenWindowOnScreen");
  html_ = std::move(html);
  // The cover is created and ordered front before the browser window, so the browser window ends
  // up key and in front. Each window is created only once.
  if (!coverWindow_) {
    coverWindow_ = hv::Window::create("Cover", screen.frame);
    coverWindow_->setLevel(kCoverWindowLevel);
    coverWindow_->makeKeyAndOrderFront();
  }
  if (!window_) {
    window_ = hv::Window::create("Halvane", screen.frame);
    window_->setLevel(kBrowserWindowLevel);
    window_->setFirstResponderKind(engine_ == HVBrowserEngine::LegacyWebView ? hv::ResponderKind::LegacyWebView
                                                                            : hv::ResponderKind::WebView);
    // shared_from_this requires the controller to be owned by a std::shared_ptr, as create() makes
    // it; otherwise it throws std::bad_weak_ptr.
    window_->setWindowController(shared_from_this());
  }
  // Repeated calls only move the existing browser window to the new frame; the cover keeps its
  // frame until resizeFullscreenWindowForScreen.
  window_->setFrame(screen.frame);
  window_->makeKeyAndOrderFront();
  // Given HTML marks the page "offline"; without HTML it is the default page.
  currentPage_ = html_ ? "offline" : "default";
}

void HVStandInBrowserWindowController::setProcessManager(std::shared_ptr<HVProcessManager> processManager) {
  record("setProcessManager");
  processManager_ = std::move(processManager);
}

void HVStandInBrowserWindowController::loadDefaultURL() {
  record("loadDefaultURL");
  currentPage_ = "default";
}

// Only drops the stored HTML and leaves currentPage as it was.
void HVStandInBrowserWindowController::reconfigureWKWebView() {
  record("reconfigureWKWebView");
  html_.reset();
}

void HVStandInBrowserWindowController::loadLoadingPage() {
  record("loadLoadingPage");
  currentPage_ = "loading";
}

void HVStandInBrowserWindowController::resizeFullscreenWindowForScreen(const HVScreen& screen) {
  record("resizeFullscreenWindowForScreen");
  if (window_) window_->setFrame(screen.frame);
  if (coverWindow_) coverWindow_->setFrame(screen.frame);
}

void HVStandInBrowserWindowController::setSharingType(SharingType type) {
  record("setSharingType");
  sharingType_ = type;
}

// The pointer is kept, so a later showFullscreenWindowOnScreen reuses and refronts the same
// window.
void HVStandInBrowserWindowController::close() {
  record("close");
  if (window_) window_->close();
}

HVStandInLocalServerAddressWindowController::~HVStandInLocalServerAddressWindowController() {
  if (window_) window_->close();
}

// The window is created on the first call and only brought forward after that.
void HVStandInLocalServerAddressWindowController::showWindow() {
  HVCallRecorder::shared().record("HVLocalServerAddressWindowController.showWindow");
  if (!window_) window_ = hv::Window::create("Local Server Address");
  window_->makeKeyAndOrderFront();
}

// ---- factories: the stand-ins until the browser windows provide their own

namespace {

// The mutex and both factories are heap-allocated once and never deleted, so they stay usable
// during static destruction. One mutex guards both factories.
std::mutex& factoryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
HVMainBrowserWindowController::Factory& browserFactory() {
  static auto* f = new HVMainBrowserWindowController::Factory;
  return *f;
}
HVLocalServerAddressWindowController::Factory& addressFactory() {
  static auto* f = new HVLocalServerAddressWindowController::Factory;
  return *f;
}

}  // namespace

std::shared_ptr<HVMainBrowserWindowController> HVMainBrowserWindowController::create(HVBrowserEngine engine) {
  Factory factory;
  {
    // The factory is copied under the lock and called after the lock is released. This lets a
    // factory call create or setFactory without deadlocking.
    std::lock_guard lock(factoryMutex());
    factory = browserFactory();
  }
  if (factory) return factory(engine);
  return std::make_shared<HVStandInBrowserWindowController>(engine);
}

void HVMainBrowserWindowController::setFactory(Factory factory) {
  std::lock_guard lock(factoryMutex());
  browserFactory() = std::move(factory);
}

std::shared_ptr<HVLocalServerAddressWindowController> HVLocalServerAddressWindowController::create() {
  Factory factory;
  {
    std::lock_guard lock(factoryMutex());
    factory = addressFactory();
  }
  if (factory) return factory();
  return std::make_shared<HVStandInLocalServerAddressWindowController>();
}

void HVLocalServerAddressWindowController::setFactory(Factory factory) {
  std::lock_guard lock(factoryMutex());
  addressFactory() = std::move(factory);
}
