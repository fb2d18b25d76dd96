// Where the core gets its lockdown objects. The lid-close watcher and the dock manager are
// app/'s to wire; asked for unwired, they end the program.
#include <mutex>

#include "core/HVUnwired.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSnapshotManager.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/LidCloseDetection.h"
#include "lockdown/NBProcessInfo.h"

namespace {

// One mutex-guarded factory per type. get returns a copy, so the factory is called after the lock
// is released.
template <typename Factory>
struct FactorySlot {
  std::mutex mutex;
  Factory factory;

  Factory get() {
    std::lock_guard lock(mutex);
    return factory;
  }
  void set(Factory f) {
    std::lock_guard lock(mutex);
    factory = std::move(f);
  }
};

// One slot exists per distinct Factory type, built on first use and never destroyed.
template <typename Factory>
FactorySlot<Factory>& slot() {
  static auto* s = new FactorySlot<Factory>;
  return *s;
}

// A plain process-wide flag read by lidClosed and written by setLidClosed; it starts false.
bool& lidClosedFlag() {
  static bool closed = false;
  return closed;
}

}  // namespace

std::shared_ptr<HVProcessManager> HVProcessManager::create() {
  // A set factory takes precedence; with an empty slot, a default-constructed manager is returned.
  // Setting an empty factory restores that default.
  if (auto factory = slot<Factory>().get()) return factory();
  return std::make_shared<HVProcessManager>();
}
void HVProcessManager::setFactory(Factory factory) { slot<Factory>().set(std::move(factory)); }

std::shared_ptr<HVSnapshotManager> HVSnapshotManager::create() {
  if (auto factory = slot<Factory>().get()) return factory();
  return std::make_shared<HVSnapshotManager>();
}
void HVSnapshotManager::setFactory(Factory factory) { slot<Factory>().set(std::move(factory)); }

std::shared_ptr<HVBlackoutWindowController> HVBlackoutWindowController::create() {
  if (auto factory = slot<Factory>().get()) return factory();
  return std::make_shared<HVBlackoutWindowController>();
}
void HVBlackoutWindowController::setFactory(Factory factory) { slot<Factory>().set(std::move(factory)); }

std::shared_ptr<HVNonPermittedAppWindowController> HVNonPermittedAppWindowController::create(
    std::shared_ptr<HVProcessManager> processManager) {
  // The process manager is handed on unchanged, either to the factory or to the constructor.
  if (auto factory = slot<Factory>().get()) return factory(std::move(processManager));
  return std::make_shared<HVNonPermittedAppWindowController>(std::move(processManager));
}
void HVNonPermittedAppWindowController::setFactory(Factory factory) { slot<Factory>().set(std::move(factory)); }

std::shared_ptr<HVSystemLockdown> HVSystemLockdown::create() {
  if (auto factory = slot<Factory>().get()) return factory();
  return std::make_shared<HVSystemLockdown>();
}
void HVSystemLockdown::setFactory(Factory factory) { slot<Factory>().set(std::move(factory)); }

std::shared_ptr<LidCloseDetection> LidCloseDetection::create() {
  // Unlike the others, this has no default object: an empty slot goes to HVUnwiredService with the
  // watcher's name.
  if (auto factory = slot<Factory>().get()) return factory();
  HVUnwiredService("lid-close watcher");
}
void LidCloseDetection::setFactory(Factory factory) { slot<Factory>().set(std::move(factory)); }
bool LidCloseDetection::lidClosed() { return lidClosedFlag(); }
void LidCloseDetection::setLidClosed(bool closed) { lidClosedFlag() = closed; }

namespace {
std::mutex& dockMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<DockManager>& dockShared() {
  static auto* d = new std::shared_ptr<DockManager>;
  return *d;
}
}  // namespace

std::shared_ptr<DockManager> DockManager::sharedInstance() {
  std::lock_guard lock(dockMutex());
  // setShared must be called first; until then, or after it is given nullptr, every call goes to
  // HVUnwiredService. Callers receive their own shared_ptr, copied under the lock.
  if (!dockShared()) HVUnwiredService("dock manager");
  return dockShared();
}
void DockManager::setShared(std::shared_ptr<DockManager> manager) {
  std::lock_guard lock(dockMutex());
  dockShared() = std::move(manager);
}
