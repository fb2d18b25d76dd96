/*
 * Keeps one process-wide watcher of HID keyboards and mice and turns their arrivals and departures
 * into page error reports. startDeviceDetection snapshots the products and counts already present,
 * then registers the add and remove callbacks and opens the manager. Arrivals pass through
 * deviceMatched, which drops products from that snapshot, into deviceAdditionalDetection. Removals
 * go to deviceRemovalDetection. Both adjust the counts and set an added or removed flag plus
 * deviceName_, which report then reads to build the payload it logs and sends through
 * HVPageReport.
 */
#include "lockdown/DeviceDetection.h"

#include "core/MLog.h"
#include "hv/system_log.h"
#include "lockdown/HVPageReport.h"

namespace {

// Generic desktop usage page and its keyboard and mouse usages, as the HID usage tables number
// them; the manager matches on these pairs.
constexpr int32_t kGenericDesktopPage = 1;
constexpr int32_t kKeyboardUsage = 6;
constexpr int32_t kMouseUsage = 2;

enum class Kind { Other, Keyboard, Mouse };

// A device missing either usage field counts as Other, so it changes no count and triggers no
// report.
Kind kindOf(const hv::HIDDevice& device) {
  if (!device.primaryUsagePage || !device.primaryUsage || *device.primaryUsagePage != kGenericDesktopPage)
    return Kind::Other;
  if (*device.primaryUsage == kKeyboardUsage) return Kind::Keyboard;
  if (*device.primaryUsage == kMouseUsage) return Kind::Mouse;
  return Kind::Other;
}

}  // namespace

DeviceDetection& DeviceDetection::sharedInstance() {
  // Never deleted, so the reference stays valid during exit.
  static auto* instance = new DeviceDetection();  // lives until exit
  return *instance;
}

void DeviceDetection::startDeviceDetection() {
  // A second start is a no-op while the manager exists.
  if (hidManager_) return;
  hidManager_ = std::make_unique<hv::HIDManager>();
  hidManager_->setDeviceMatching({{kGenericDesktopPage, kKeyboardUsage}, {kGenericDesktopPage, kMouseUsage}});
  // The snapshot is taken before the matching callback is registered and before open, so a product
  // already attached is in initialDevices_ when deviceMatched sees it and is skipped.
  initialDeviceDetection();
  hidManager_->registerDeviceMatchingCallback([this](const hv::HIDDevice& device) { deviceMatched(device); });
  hidManager_->registerDeviceRemovalCallback([this](const hv::HIDDevice& device) { deviceRemovalDetection(device); });
  hidManager_->open();
}

void DeviceDetection::stopDeviceDetection() {
  if (!hidManager_) return;
  hidManager_->close();
  hidManager_.reset();
}

void DeviceDetection::resetForTesting() {
  // The manager is released first, so the assignment does not destroy an open manager with
  // callbacks still bound to this.
  stopDeviceDetection();
  *this = DeviceDetection();
}

void DeviceDetection::initialDeviceDetection() {
  initialDevices_.clear();
  std::optional<std::vector<hv::HIDDevice>> devices = hidManager_->copyDevices();
  // With no device set the snapshot stays empty and the previous counts are kept.
  if (!devices) {
    HVLOG_INFO("deviceSet is NULL");
    return;
  }
  int32_t keyboards = 0;
  int32_t mice = 0;
  for (const hv::HIDDevice& device : *devices) {
    // Only product names are kept, so two devices with the same name collapse into one entry, and
    // a device with no name is never filtered out later.
    if (device.product) initialDevices_.insert(*device.product);
    Kind kind = kindOf(device);
    if (kind == Kind::Mouse) ++mice;
    if (kind == Kind::Keyboard) ++keyboards;
  }
  HVLOG_INFO("Keyboards and Mouse Device Connection/Removal Callback Started Listening: {}, {}..", mice, keyboards);
  mouseCount_ = mice;
  keyboardCount_ = keyboards;
}

// Products in the start-up snapshot are ignored here; a product leaves the snapshot only when it
// is removed.
void DeviceDetection::deviceMatched(const hv::HIDDevice& device) {
  if (!device.product) {
    hv::SystemLog::log("Connected Device: Unknown");
    return;
  }
  if (initialDevices_.count(*device.product)) return;
  deviceAdditionalDetection(device);
}

void DeviceDetection::deviceAdditionalDetection(const hv::HIDDevice& device) {
  // The count moves even when the product name is missing below.
  switch (kindOf(device)) {
    case Kind::Keyboard:
      ++keyboardCount_;
      hv::SystemLog::log("New Keyboard connected and Number of Keyboard currently connected: {}", keyboardCount_);
      keyboardAdded_ = true;
      break;
    case Kind::Mouse:
      ++mouseCount_;
      hv::SystemLog::log("New Mouse connected and Number of Mouse currently connected: {}", mouseCount_);
      mouseAdded_ = true;
      break;
    case Kind::Other: break;
  }
  if (!device.product) {
    hv::SystemLog::log("Connected Device: Unknown");
    return;
  }
  // Mouse is checked before keyboard, and each flag is cleared once its report is sent.
  if (mouseAdded_) {
    deviceName_ = *device.product;
    report(2, "added");
    mouseAdded_ = false;
  } else if (keyboardAdded_) {
    deviceName_ = *device.product;
    report(1, "added");
    keyboardAdded_ = false;
  }
  hv::SystemLog::log("Connected Device: {}", *device.product);
}

// Example: keyboard "K" present at start (count 1) is unplugged. The count goes to 0, report(1,
// "removed") is sent and "K" is erased from the snapshot. When it is plugged back in,
// deviceMatched no longer skips it, so the count returns to 1 and report(1, "added") is sent.
void DeviceDetection::deviceRemovalDetection(const hv::HIDDevice& device) {
  switch (kindOf(device)) {
    case Kind::Keyboard:
      --keyboardCount_;
      hv::SystemLog::log("Keyboard Disconnected and Number of Keyboard currently connected: {}", keyboardCount_);
      keyboardRemoved_ = true;
      break;
    case Kind::Mouse:
      --mouseCount_;
      hv::SystemLog::log("Mouse Disconnected and Number of Mouse currently connected: {}", mouseCount_);
      mouseRemoved_ = true;
      break;
    case Kind::Other: break;
  }
  if (!device.product) {
    hv::SystemLog::log("Disconnected Device: Unknown");
    deviceName_ = "Unknown";
    return;
  }
  // Devices of kind Other stop here, so their products stay in the snapshot.
  if (!keyboardRemoved_ && !mouseRemoved_) return;
  hv::SystemLog::log("Disconnected Device: {}", *device.product);
  deviceName_ = *device.product;
  if (keyboardRemoved_) {
    report(1, "removed");
    keyboardRemoved_ = false;
  } else {
    report(2, "removed");
    mouseRemoved_ = false;
  }
  initialDevices_.erase(*device.product);
}

// inputType is 1 for a keyboard and 2 for a mouse. The device field is whatever deviceName_ the
// caller set just before, and the same value goes both to the system log as JSON and to the page's
// error callbacks.
void DeviceDetection::report(int inputType, const char* state) {
  hv::Dictionary payload;
  payload.set("errorType", hv::Value(4));
  payload.set("input-type", hv::Value(inputType));
  payload.set("state", state);
  payload.set("device", deviceName_);
  payload.set("datetime", HVPageReport::currentDateTimeString());
  hv::Value value(std::move(payload));
  hv::SystemLog::log("Error details: {}", value.toJSON());
  HVPageReport::toErrorCallbacks(value);
}
