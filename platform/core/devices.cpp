/*
 * Keeps one process-wide instance each of the clamshell, HID device, audio volume and power source
 * services: install() stores a reference in a slot and shared() hands it back, passing the type's
 * name to require for the first three. HIDManager filters the HID service by usage: open() adds an
 * observer that forwards only matching devices to the set callbacks and then reports the matching
 * devices already present, and close() removes it.
 */
#include "hv/devices.h"

#include <algorithm>

#include "service_slot.h"

namespace hv {
namespace {

detail::ServiceSlot<Clamshell> g_clamshell;
detail::ServiceSlot<HIDDevices> g_hidDevices;
detail::ServiceSlot<AudioVolumes> g_audioVolumes;
detail::ServiceSlot<PowerSources> g_powerSources;

}  // namespace

Clamshell& Clamshell::shared() { return g_clamshell.require("Clamshell"); }
void Clamshell::install(Clamshell& clamshell) { g_clamshell.set(&clamshell); }
HIDDevices& HIDDevices::shared() { return g_hidDevices.require("HIDDevices"); }
void HIDDevices::install(HIDDevices& devices) { g_hidDevices.set(&devices); }
AudioVolumes& AudioVolumes::shared() { return g_audioVolumes.require("AudioVolumes"); }
void AudioVolumes::install(AudioVolumes& volumes) { g_audioVolumes.set(&volumes); }

PowerSources& PowerSources::shared() {
  if (PowerSources* installed = g_powerSources.get()) return *installed;
  // Made once, on the first call that finds the slot empty, and reused after restoreDefault(); an
  // installed object takes precedence because the slot is read first.
  static auto* linux = new LinuxPowerSources(LinuxPowerSources::defaultRoot());  // lives until exit
  return *linux;
}
void PowerSources::install(PowerSources& sources) { g_powerSources.set(&sources); }
void PowerSources::restoreDefault() { g_powerSources.set(nullptr); }

// ---- HIDManager

HIDManager::~HIDManager() { close(); }

// True when any criterion names the device's primary page and usage, or appears among its usages;
// with no criteria nothing matches.
bool HIDManager::matches(const HIDDevice& device) const {
  return std::any_of(criteria_.begin(), criteria_.end(), [&](const HIDUsage& wanted) {
    if (device.primaryUsagePage == wanted.page && device.primaryUsage == wanted.usage) return true;
    return std::find(device.usages.begin(), device.usages.end(), wanted) != device.usages.end();
  });
}

// An unavailable device list stays nullopt rather than becoming an empty list.
std::optional<std::vector<HIDDevice>> HIDManager::copyDevices() const {
  std::optional<std::vector<HIDDevice>> all = HIDDevices::shared().devices();
  if (!all) return std::nullopt;
  std::vector<HIDDevice> matching;
  for (const HIDDevice& device : *all)
    if (matches(device)) matching.push_back(device);
  return matching;
}

void HIDManager::open() {
  if (token_) return;
  HIDDevices::Observer observer;
  observer.arrived = [this](const HIDDevice& device) {
    if (matched_ && matches(device)) matched_(device);
  };
  observer.removed = [this](const HIDDevice& device) {
    if (removed_ && matches(device)) removed_(device);
  };
  observer.input = [this](const HIDDevice& device, HIDUsage element) {
    if (input_ && matches(device)) input_(device, element);
  };
  token_ = HIDDevices::shared().addObserver(std::move(observer));
  // Without a matched callback the present devices are not listed at all; an unavailable list
  // counts as empty.
  if (matched_)
    for (const HIDDevice& device : copyDevices().value_or(std::vector<HIDDevice>{})) matched_(device);
}

void HIDManager::close() {
  if (!token_) return;
  HIDDevices::shared().removeObserver(*token_);
  token_.reset();
}

}  // namespace hv
