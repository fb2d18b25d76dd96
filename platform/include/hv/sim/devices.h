// The simulated machine's devices: the lid, the HID keyboards and mice, and the audio
// volume settings. Tests drive them; when the program runs by hand, the desktop's JSON file
// (HV_SIM_DESKTOP) can describe them beside the desktop's own keys:
//
//   { "lid": { "closed": false },                    // "closed": null = property missing
//     "hidDevices": [ { "id": 1, "product": "Magic Keyboard", "usagePage": 1, "usage": 6 } ],
//     "volumes": { "output volume": "50", "input volume": "75",
//                  "output muted": "false", "input muted": "false" } }
//
// Changes are delivered to the program's observers on the main run loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hv/devices.h"
#include "hv/error.h"
#include "hv/sim/control.h"

namespace hv::sim {

enum class VolumeSetting { OutputVolume, InputVolume, OutputMuted, InputMuted };

class SimDevices {
 public:
  static SimDevices& shared();
  // Lid open, root domain there; one keyboard and one mouse; output 50, input 50, unmuted;
  // audio calls succeed.
  void reset();
  // Reads the keys above from a JSON object (other keys are ignored); a bad description
  // changes nothing.
  Status loadFromJSON(std::string_view json);

  // ---- lid
  void setRootDomainAvailable(bool available);
  // Sets the property (nothing: missing) and sends the clamshell-state message.
  void setClamshellState(std::optional<bool> closed);
  // Sends a clamshell-state message without changing the property.
  void sendClamshellMessage();

  // ---- HID
  static HIDDevice keyboard(uint64_t id, std::string product);
  static HIDDevice mouse(uint64_t id, std::string product);
  // No device set at all (the system answers none).
  void setDeviceSetAvailable(bool available);
  void setDevices(std::vector<HIDDevice> devices);
  void connect(HIDDevice device);
  bool disconnect(uint64_t registryID);
  // An input value from a device, e.g. {7, 4} for the A key, {1, 48} for horizontal movement.
  void input(uint64_t registryID, HIDUsage element);

  // ---- audio
  void setVolumeSetting(VolumeSetting setting, std::string text);
  // Makes the default-device lookup of a scope fail with a status.
  void setDefaultDeviceStatus(AudioScope scope, int32_t status);
  void setListenerStatus(AudioProperty property, AudioScope scope, int32_t status);
  // Fires the property listeners of a scope, as the hardware would after a change.
  void fireVolumeListeners(AudioScope scope);

  SimDevices();
  ~SimDevices();

 private:
  friend void installSimulatedDevices();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs the simulated lid, HID devices and audio volumes as the device services.
void installSimulatedDevices();

}  // namespace hv::sim
