/*
 * Builds the main browser window controller for a chosen engine and the local server address
 * window, each through a factory that can be replaced. Both factories share one mutex. Each
 * create() copies the installed factory under the lock and calls it only after the lock is
 * released, so a factory may itself call setFactory without blocking on the same mutex. An empty
 * factory falls back to the built-in controller.
 */
#include <mutex>

#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVBrowserWindowController.h"
#include "browser/HVLocalServerAddressDialog.h"

// The main window of either engine, and the local server address window.

namespace {

std::mutex& factoryMutex() {
  // Allocated once and never deleted, so it is still there during every static destructor at exit.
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
    std::lock_guard lock(factoryMutex());
    factory = browserFactory();
  }
  if (factory) return factory(engine);
  if (engine == HVBrowserEngine::LegacyWebView) return HVBrowserWindowController::create();
  return HVBrowserWKWindowController::create();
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
  return std::make_shared<HVLocalServerAddressDialog>();
}

void HVLocalServerAddressWindowController::setFactory(Factory factory) {
  std::lock_guard lock(factoryMutex());
  addressFactory() = std::move(factory);
}
