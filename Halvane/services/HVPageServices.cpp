/*
 * Keeps the process-wide service set and event sources that page objects take, behind one mutex
 * shared by both. Readers copy the stored value under the lock and check it only after releasing
 * it. As a result, HVUnwiredService is called without the lock held, once for each missing family.
 */
#include "services/HVPageServices.h"

#include <mutex>
#include <utility>

#include "core/HVUnwired.h"

namespace {

std::mutex& installedMutex() {
  // Allocated once and never deleted, so the mutex outlives static destruction; the two holders
  // below follow the same pattern.
  static auto* m = new std::mutex;
  return *m;
}

HVPageServices& installedServices() {
  static auto* services = new HVPageServices;
  return *services;
}

std::shared_ptr<HVPageEventSources>& sharedSources() {
  static auto* sources = new std::shared_ptr<HVPageEventSources>;
  return *sources;
}

}  // namespace

HVPageServices HVPageServices::installed() {
  HVPageServices services;
  {
    std::lock_guard lock(installedMutex());
    services = installedServices();
  }
  if (!services.data) HVUnwiredService("page data service");
  if (!services.applications) HVUnwiredService("page application service");
  if (!services.system) HVUnwiredService("page system service");
  if (!services.media) HVUnwiredService("page media service");
  if (!services.controls) HVUnwiredService("page control service");
  return services;
}

void HVPageServices::install(HVPageServices services) {
  std::lock_guard lock(installedMutex());
  installedServices() = std::move(services);
}

std::shared_ptr<HVPageEventSources> HVPageEventSources::shared() {
  std::shared_ptr<HVPageEventSources> sources;
  {
    std::lock_guard lock(installedMutex());
    sources = sharedSources();
  }
  if (!sources) HVUnwiredService("page event source");
  return sources;
}

void HVPageEventSources::setShared(std::shared_ptr<HVPageEventSources> sources) {
  std::lock_guard lock(installedMutex());
  sharedSources() = std::move(sources);
}
