/*
 * Simulates the clamshell lid, the HID device list and the audio volume services behind one
 * process-wide object, whose inner Impl implements all three interfaces and keeps their state
 * under a single mutex. Callers change that state through SimDevices setters, JSON loading, or
 * connect, disconnect and input events, while the installed interfaces read it back. Notifications
 * to observers and listeners are posted to the main run loop, so they run only when that loop
 * turns, after the triggering call has returned. reset restores the default state but keeps
 * registered observers and listeners.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "hv/run_loop.h"
#include "hv/sim/devices.h"

namespace hv::sim {

namespace {

// Fixed ids that defaultDevice hands out for the output and input scopes; addPropertyListener
// rejects any other id.
constexpr uint32_t kOutputDevice = 41;
constexpr uint32_t kInputDevice = 42;

Status devicesConfigError(std::string text) { return Status(Error{"SimDevices", 1, std::move(text)}); }

// Maps each setting to the script text used as its key in volumeTexts, so setVolumeSetting and
// volumeSettingsQuery agree on keys; an out-of-range enum value yields an empty key.
const char* scriptOf(VolumeSetting setting) {
  switch (setting) {
    case VolumeSetting::OutputVolume: return "output volume of (get volume settings)";
    case VolumeSetting::InputVolume: return "input volume of (get volume settings)";
    case VolumeSetting::OutputMuted: return "output muted of (get volume settings)";
    case VolumeSetting::InputMuted: return "input muted of (get volume settings)";
  }
  return "";
}

}  // namespace

// One mutex guards every field below. nextToken is shared by clamshell and HID observers, so a
// token is unique across both maps and removeObserver can erase it from each without knowing its
// kind.
struct SimDevices::Impl final : Clamshell, HIDDevices, AudioVolumes {
  std::mutex mutex;
  ObserverToken nextToken = 1;

  bool rootDomain = true;
  // nullopt reports an unknown lid state, which loadFromJSON sets when the closed value is null.
  std::optional<bool> clamshell = false;
  std::map<ObserverToken, std::function<void()>> clamshellObservers;

  bool deviceSet = true;
  std::vector<HIDDevice> devicesNow;
  std::map<ObserverToken, Observer> hidObservers;

  std::map<std::string, std::string, std::less<>> volumeTexts;
  std::map<AudioScope, int32_t> defaultDeviceStatus;
  std::map<std::pair<AudioProperty, AudioScope>, int32_t> listenerStatus;
  // Keyed by scope only; the property passed to addPropertyListener decides just which status is
  // checked.
  std::multimap<AudioScope, std::function<void()>> listeners;

  // Caller must hold mutex, except in the constructor, where no other thread can see the object
  // yet. The observer and listener maps and nextToken are left unchanged.
  void resetLocked() {
    rootDomain = true;
    clamshell = false;
    deviceSet = true;
    devicesNow = {keyboard(1, "Apple Internal Keyboard / Trackpad"), mouse(2, "Apple Internal Keyboard / Trackpad")};
    volumeTexts.clear();
    volumeTexts[scriptOf(VolumeSetting::OutputVolume)] = "50";
    volumeTexts[scriptOf(VolumeSetting::InputVolume)] = "50";
    volumeTexts[scriptOf(VolumeSetting::OutputMuted)] = "false";
    volumeTexts[scriptOf(VolumeSetting::InputMuted)] = "false";
    defaultDeviceStatus.clear();
    listenerStatus.clear();
  }

  // ---- Clamshell
  bool rootDomainAvailable() const override {
    // The mutex is not mutable, so const readers cast the constness away in order to lock it.
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    return rootDomain;
  }
  std::optional<bool> clamshellState() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    return clamshell;
  }
  ObserverToken addObserver(std::function<void()> observer) override {
    std::lock_guard lock(mutex);
    clamshellObservers.emplace(nextToken, std::move(observer));
    return nextToken++;
  }
  void removeObserver(ObserverToken token) override {
    std::lock_guard lock(mutex);
    clamshellObservers.erase(token);
    hidObservers.erase(token);
  }

  // ---- HIDDevices
  std::optional<std::vector<HIDDevice>> devices() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    // With the device set marked unavailable, the query reports failure rather than an empty list.
    if (!deviceSet) return std::nullopt;
    return devicesNow;
  }
  ObserverToken addObserver(Observer observer) override {
    std::lock_guard lock(mutex);
    hidObservers.emplace(nextToken, std::move(observer));
    return nextToken++;
  }

  // Calls each observer on the main run loop, unless it was removed in between.
  template <typename Call>
  void deliverToHID(Call call) {
    RunLoop::main().post([this, call] {
      // Tokens are copied first and each observer is looked up again just before its call, so one
      // removed by an earlier observer in the same delivery is skipped. The call itself runs
      // outside the lock, so observers may call back into these services.
      std::vector<ObserverToken> tokens;
      {
        std::lock_guard lock(mutex);
        for (auto& [token, observer] : hidObservers) tokens.push_back(token);
      }
      for (ObserverToken token : tokens) {
        Observer observer;
        {
          std::lock_guard lock(mutex);
          auto found = hidObservers.find(token);
          if (found == hidObservers.end()) continue;
          observer = found->second;
        }
        call(observer);
      }
    });
  }

  // ---- AudioVolumes
  int32_t defaultDevice(AudioScope scope, uint32_t& device) override {
    std::lock_guard lock(mutex);
    // A configured nonzero status is returned as is and device is not written; a zero status or no
    // entry means success with the scope's fixed id.
    if (auto status = defaultDeviceStatus.find(scope); status != defaultDeviceStatus.end() && status->second != 0)
      return status->second;
    device = scope == AudioScope::Output ? kOutputDevice : kInputDevice;
    return 0;
  }
  int32_t addPropertyListener(uint32_t device, AudioProperty property, AudioScope scope,
                              std::function<void()> listener) override {
    std::lock_guard lock(mutex);
    // Ids other than the two fixed ones get a fixed nonzero status before any per-property status
    // is consulted.
    if (device != kOutputDevice && device != kInputDevice) return 560947818;  // '!obj'
    if (auto status = listenerStatus.find({property, scope}); status != listenerStatus.end() && status->second != 0)
      return status->second;
    listeners.emplace(scope, std::move(listener));
    return 0;
  }
  std::string volumeSettingsQuery(std::string_view script) override {
    std::lock_guard lock(mutex);
    auto found = volumeTexts.find(script);
    // Lookup by string_view works because the map uses the transparent std::less<>; a script with
    // no entry gets an error text in place of a value.
    if (found == volumeTexts.end()) return "0:0: execution error: The variable is not defined. (-2753)\n";
    return found->second + "\n";
  }
};

SimDevices& SimDevices::shared() {
  // Allocated once and never deleted, so the instance stays valid during static destruction.
  static auto* devices = new SimDevices();  // lives until exit
  return *devices;
}

SimDevices::SimDevices() : impl_(std::make_unique<Impl>()) { impl_->resetLocked(); }
SimDevices::~SimDevices() = default;

void SimDevices::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->resetLocked();
}

// Both builders use usage page 1 and list the single primary pair in usages; they differ only in
// primary usage, 6 for the keyboard and 2 for the mouse.
HIDDevice SimDevices::keyboard(uint64_t id, std::string product) {
  return HIDDevice{id, std::move(product), 1, 6, {{1, 6}}};
}

HIDDevice SimDevices::mouse(uint64_t id, std::string product) {
  return HIDDevice{id, std::move(product), 1, 2, {{1, 2}}};
}

Status SimDevices::loadFromJSON(std::string_view text) {
  // Parsing with exceptions off marks bad text as discarded instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return devicesConfigError("the desktop description is not a JSON object");
  // The outer optional records whether lid was present and the inner one whether closed was null,
  // so {"lid":{"closed":null}} sets an unknown state while an absent lid leaves the current one.
  std::optional<std::optional<bool>> lid;
  std::optional<std::vector<HIDDevice>> hid;
  std::map<std::string, std::string> volumes;
  // Everything is parsed into locals first and applied only after the try succeeds, so a missing
  // id or closed key, or a wrongly typed value, returns an error and leaves the simulated state
  // untouched.
  try {
    if (j.contains("lid")) {
      const nlohmann::json& closed = j["lid"].at("closed");
      lid = closed.is_null() ? std::optional<bool>() : std::optional<bool>(closed.get<bool>());
    }
    if (j.contains("hidDevices")) {
      hid.emplace();
      for (const nlohmann::json& d : j["hidDevices"]) {
        HIDDevice device;
        device.registryID = d.at("id").get<uint64_t>();
        if (d.contains("product")) device.product = d["product"].get<std::string>();
        if (d.contains("usagePage")) device.primaryUsagePage = d["usagePage"].get<int32_t>();
        if (d.contains("usage")) device.primaryUsage = d["usage"].get<int32_t>();
        // Usages gets an entry only when both usage page and usage are given.
        if (device.primaryUsagePage && device.primaryUsage)
          device.usages.push_back({*device.primaryUsagePage, *device.primaryUsage});
        hid->push_back(std::move(device));
      }
    }
    // A key such as "output volume" becomes the script "output volume of (get volume settings)",
    // matching the keys scriptOf produces.
    if (j.contains("volumes"))
      for (auto& [name, value] : j["volumes"].items())
        volumes[name + " of (get volume settings)"] = value.get<std::string>();
  } catch (const std::exception& e) {
    return devicesConfigError(fmt::format("bad device description: {}", e.what()));
  }
  // Volumes merge into the existing texts, while the device list is replaced wholesale; no
  // observers are notified here.
  std::lock_guard lock(impl_->mutex);
  if (lid) impl_->clamshell = *lid;
  if (hid) impl_->devicesNow = std::move(*hid);
  for (auto& [script, value] : volumes) impl_->volumeTexts[script] = value;
  return Status::success();
}

void SimDevices::setRootDomainAvailable(bool available) {
  std::lock_guard lock(impl_->mutex);
  impl_->rootDomain = available;
}

// Unlike setRootDomainAvailable, this setter also notifies clamshell observers.
void SimDevices::setClamshellState(std::optional<bool> closed) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->clamshell = closed;
  }
  sendClamshellMessage();
}

void SimDevices::sendClamshellMessage() {
  Impl* impl = impl_.get();
  // Observers are copied under the lock when the posted task runs and are called only after the
  // lock is released.
  RunLoop::main().post([impl] {
    std::vector<std::function<void()>> observers;
    {
      std::lock_guard lock(impl->mutex);
      for (auto& [token, observer] : impl->clamshellObservers) observers.push_back(observer);
    }
    for (auto& observer : observers) observer();
  });
}

void SimDevices::setDeviceSetAvailable(bool available) {
  std::lock_guard lock(impl_->mutex);
  impl_->deviceSet = available;
}

// Replaces the list without notifying HID observers, unlike connect and disconnect.
void SimDevices::setDevices(std::vector<HIDDevice> devices) {
  std::lock_guard lock(impl_->mutex);
  impl_->devicesNow = std::move(devices);
}

void SimDevices::connect(HIDDevice device) {
  {
    std::lock_guard lock(impl_->mutex);
    // There is no duplicate-id check: connecting the same id twice lists it twice.
    impl_->devicesNow.push_back(device);
  }
  impl_->deliverToHID([device](const HIDDevices::Observer& o) {
    if (o.arrived) o.arrived(device);
  });
}

bool SimDevices::disconnect(uint64_t registryID) {
  HIDDevice device;
  {
    std::lock_guard lock(impl_->mutex);
    auto& all = impl_->devicesNow;
    // Only the first device with a matching id is removed; when none matches, false is returned
    // and nothing is notified.
    auto found = std::find_if(all.begin(), all.end(), [&](const HIDDevice& d) { return d.registryID == registryID; });
    if (found == all.end()) return false;
    device = *found;
    all.erase(found);
  }
  impl_->deliverToHID([device](const HIDDevices::Observer& o) {
    if (o.removed) o.removed(device);
  });
  return true;
}

void SimDevices::input(uint64_t registryID, HIDUsage element) {
  std::optional<HIDDevice> device;
  {
    std::lock_guard lock(impl_->mutex);
    // Without a break, the last device with a matching id is the one reported.
    for (const HIDDevice& d : impl_->devicesNow)
      if (d.registryID == registryID) device = d;
  }
  // Input from an unlisted id is dropped silently.
  if (!device) return;
  impl_->deliverToHID([device = *device, element](const HIDDevices::Observer& o) {
    if (o.input) o.input(device, element);
  });
}

void SimDevices::setVolumeSetting(VolumeSetting setting, std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->volumeTexts[scriptOf(setting)] = std::move(text);
}

void SimDevices::setDefaultDeviceStatus(AudioScope scope, int32_t status) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultDeviceStatus[scope] = status;
}

void SimDevices::setListenerStatus(AudioProperty property, AudioScope scope, int32_t status) {
  std::lock_guard lock(impl_->mutex);
  impl_->listenerStatus[{property, scope}] = status;
}

// Calls every listener registered for the scope, whatever property it was added for, when the
// posted task runs.
void SimDevices::fireVolumeListeners(AudioScope scope) {
  Impl* impl = impl_.get();
  RunLoop::main().post([impl, scope] {
    std::vector<std::function<void()>> toCall;
    {
      std::lock_guard lock(impl->mutex);
      auto [begin, end] = impl->listeners.equal_range(scope);
      for (auto it = begin; it != end; ++it) toCall.push_back(it->second);
    }
    for (auto& listener : toCall) listener();
  });
}

void installSimulatedDevices() {
  SimDevices& devices = SimDevices::shared();
  // The same Impl object backs all three services, so whatever is set through SimDevices is what
  // the installed services read.
  Clamshell::install(*devices.impl_);
  HIDDevices::install(*devices.impl_);
  AudioVolumes::install(*devices.impl_);
}

}  // namespace hv::sim
