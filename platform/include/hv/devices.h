// What the program learns of the machine's devices: the lid (clamshell) state, the HID
// keyboards and mice with their input, the audio devices' volume settings and the power
// sources. One small service per family, as in hv/desktop_services.h. The lid, the HID
// devices and the audio volumes are a Mac's facts and come from the simulated desktop; the
// power sources are read from Linux (/sys/class/power_supply).
//
// Observers are called on the main run loop. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/value.h"

namespace hv {

using ObserverToken = uint64_t;

class Clamshell {
 public:
  virtual ~Clamshell() = default;
  // Whether the power-management root domain can be watched.
  virtual bool rootDomainAvailable() const = 0;
  // The "AppleClamshellState" property: true while closed; nothing when it is missing.
  virtual std::optional<bool> clamshellState() const = 0;
  // Called after each clamshell-state change message.
  virtual ObserverToken addObserver(std::function<void()> observer) = 0;
  virtual void removeObserver(ObserverToken token) = 0;
  static Clamshell& shared();
  static void install(Clamshell& clamshell);
};

struct HIDUsage {
  int32_t page = 0;
  int32_t usage = 0;
  bool operator==(const HIDUsage&) const = default;
};

struct HIDDevice {
  uint64_t registryID = 0;
  std::optional<std::string> product;
  std::optional<int32_t> primaryUsagePage;
  std::optional<int32_t> primaryUsage;
  // Every usage the device offers (the primary one included); device matching looks here.
  std::vector<HIDUsage> usages;
};

// The HID devices of the machine, as the HID manager sees them.
class HIDDevices {
 public:
  struct Observer {
    std::function<void(const HIDDevice&)> arrived;
    std::function<void(const HIDDevice&)> removed;
    // An input value: the element's usage page and usage.
    std::function<void(const HIDDevice&, HIDUsage element)> input;
  };
  virtual ~HIDDevices() = default;
  // Nothing when the system gives no device set.
  virtual std::optional<std::vector<HIDDevice>> devices() const = 0;
  virtual ObserverToken addObserver(Observer observer) = 0;
  virtual void removeObserver(ObserverToken token) = 0;
  static HIDDevices& shared();
  static void install(HIDDevices& devices);
};

// A HID manager restricted to the devices matching any of its criteria: it reports present
// devices as they match when opened, then arrivals, removals and input values.
class HIDManager {
 public:
  using DeviceCallback = std::function<void(const HIDDevice&)>;
  using InputCallback = std::function<void(const HIDDevice&, HIDUsage element)>;
  HIDManager() = default;
  ~HIDManager();
  HIDManager(const HIDManager&) = delete;
  HIDManager& operator=(const HIDManager&) = delete;

  void setDeviceMatching(std::vector<HIDUsage> criteria) { criteria_ = std::move(criteria); }
  // The matching devices present now; nothing when the system gives no device set.
  std::optional<std::vector<HIDDevice>> copyDevices() const;
  void registerDeviceMatchingCallback(DeviceCallback callback) { matched_ = std::move(callback); }
  void registerDeviceRemovalCallback(DeviceCallback callback) { removed_ = std::move(callback); }
  void registerInputValueCallback(InputCallback callback) { input_ = std::move(callback); }
  // Starts delivery; each present device is reported to the matching callback first.
  void open();
  void close();

 private:
  bool matches(const HIDDevice& device) const;
  std::vector<HIDUsage> criteria_;
  DeviceCallback matched_;
  DeviceCallback removed_;
  InputCallback input_;
  std::optional<ObserverToken> token_;
};

enum class AudioScope { Output, Input };
enum class AudioProperty { Volume, Mute };

// The audio hardware and the system's volume settings.
class AudioVolumes {
 public:
  virtual ~AudioVolumes() = default;
  // The default device of a scope; a non-zero status when there is none.
  virtual int32_t defaultDevice(AudioScope scope, uint32_t& device) = 0;
  // Adds a property listener on a device (0 on success, else the failure's status).
  virtual int32_t addPropertyListener(uint32_t device, AudioProperty property, AudioScope scope,
                                      std::function<void()> listener) = 0;
  // What the system's script tool prints for a volume-settings script such as
  // "input volume of (get volume settings)" (errors included, as text).
  virtual std::string volumeSettingsQuery(std::string_view script) = 0;
  static AudioVolumes& shared();
  static void install(AudioVolumes& volumes);
};

// The machine's power sources, each described with "Name", "Type", "Power Source State"
// ("AC Power" or "Battery Power") and, when known, "Current Capacity" (percent).
class PowerSources {
 public:
  virtual ~PowerSources() = default;
  virtual std::vector<Dictionary> powerSources() const = 0;
  // Called when the sources' state may have changed.
  virtual ObserverToken addChangeObserver(std::function<void()> observer) = 0;
  virtual void removeChangeObserver(ObserverToken token) = 0;
  // The Linux implementation unless a backend installed another.
  static PowerSources& shared();
  static void install(PowerSources& sources);
  // Back to the Linux implementation.
  static void restoreDefault();
};

// The Linux power sources read below `root` (default "/sys/class/power_supply", or
// HV_POWER_SUPPLY_ROOT when set). Observers hear of changes found by a check every
// `kPollInterval` seconds on the main run loop.
class LinuxPowerSources final : public PowerSources {
 public:
  static constexpr double kPollInterval = 30.0;
  explicit LinuxPowerSources(std::string root);
  std::vector<Dictionary> powerSources() const override;
  ObserverToken addChangeObserver(std::function<void()> observer) override;
  void removeChangeObserver(ObserverToken token) override;
  // Compares the sources with the last check and tells the observers when they differ.
  void checkForChanges();
  static std::string defaultRoot();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hv
