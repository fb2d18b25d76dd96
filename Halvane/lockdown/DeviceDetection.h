// The input-device watcher: tells the page (error type 4) when a keyboard or a mouse is
// connected or disconnected. Products present at start are not reported until one of them
// leaves. Starts once per process; callbacks run on the main run loop.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "hv/devices.h"
#include "hv/value.h"

class DeviceDetection {
 public:
  static DeviceDetection& sharedInstance();

  void startDeviceDetection();
  void stopDeviceDetection();
  bool isStarted() const { return hidManager_ != nullptr; }

  const std::set<std::string>& initialDevices() const { return initialDevices_; }
  int32_t keyboardCount() const { return keyboardCount_; }
  int32_t mouseCount() const { return mouseCount_; }

  // Back to idle with no state (tests).
  void resetForTesting();

 private:
  void initialDeviceDetection();
  void deviceMatched(const hv::HIDDevice& device);
  void deviceAdditionalDetection(const hv::HIDDevice& device);
  void deviceRemovalDetection(const hv::HIDDevice& device);
  void report(int inputType, const char* state);

  std::unique_ptr<hv::HIDManager> hidManager_;
  std::set<std::string> initialDevices_;
  int32_t keyboardCount_ = 0;
  int32_t mouseCount_ = 0;
  bool keyboardAdded_ = false;
  bool mouseAdded_ = false;
  bool keyboardRemoved_ = false;
  bool mouseRemoved_ = false;
  std::string deviceName_ = "Unknown";
};
