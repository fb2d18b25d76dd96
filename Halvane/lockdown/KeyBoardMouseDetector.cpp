/*
 * Keeps, separately for keyboards and for mice, which named HID device gave input first, most
 * recently, and just before that, and reports each switch from one device to another.
 * startDetection opens one HID manager whose input callback goes to handleHIDInput. Keyboard-page
 * input updates the keyboard state and X-axis movement updates the mouse state, both through
 * detect, which calls report on a switch. Input elements other than these two are ignored.
 */
#include "lockdown/KeyBoardMouseDetector.h"

#include "core/MLog.h"
#include "lockdown/HVPageReport.h"

namespace {

constexpr int32_t kGenericDesktopUsagePage = 1;
constexpr int32_t kKeyboardPage = 7;
constexpr int32_t kXAxisUsage = 48;
constexpr int kKeyboardInput = 1;
constexpr int kMouseInput = 2;

}  // namespace

KeyBoardMouseDetector& KeyBoardMouseDetector::sharedInstance() {
  static auto* instance = new KeyBoardMouseDetector();  // lives until exit
  return *instance;
}

void KeyBoardMouseDetector::startDetection() {
  // One manager per process: every start after the first would only repeat its reports.
  if (hidManager_) return;
  hidManager_ = std::make_unique<hv::HIDManager>();
  hidManager_->setDeviceMatching({{kGenericDesktopUsagePage, 2}, {kGenericDesktopUsagePage, 6}});
  // The closure captures this, and the instance is never deleted.
  hidManager_->registerInputValueCallback(
      [this](const hv::HIDDevice& device, hv::HIDUsage element) { handleHIDInput(device, element); });
  hidManager_->open();
  HVLOG_INFO("Listening for mouse and keyboard events.");
}

void KeyBoardMouseDetector::resetForTesting() {
  if (hidManager_) hidManager_->close();
  hidManager_.reset();
  keyboard_ = Products();
  mouse_ = Products();
}

void KeyBoardMouseDetector::handleHIDInput(const hv::HIDDevice& device, hv::HIDUsage element) {
  if (element.page == kKeyboardPage) {
    // A device with no product name is logged and ignored, so it never changes the stored state.
    if (!device.product) {
      HVLOG_INFO("Failed to retrieve Keyboard Product.");
      return;
    }
    HVLOG_INFO("product {}", *device.product);
    detect(device, keyboard_, kKeyboardInput);
  } else if (element.page == kGenericDesktopUsagePage && element.usage == kXAxisUsage) {
    if (!device.product) {
      HVLOG_INFO("Failed to retrieve Mouse Product.");
      return;
    }
    HVLOG_INFO("mouse product {}", *device.product);
    detect(device, mouse_, kMouseInput);
  }
}

void KeyBoardMouseDetector::detect(const hv::HIDDevice& device, Products& products, int inputType) {
  const std::string& product = *device.product;
  // The first named device of a kind becomes both startup and current, without a report.
  if (!products.startup) {
    products.startup = product;
    products.current = product;
    return;
  }
  if (products.current == product) return;
  // The change step: the device in use moves to previous, the new one becomes current.
  const bool changed = products.current && *products.current != product;
  products.previous = products.current;
  if (!changed) return;
  if (products.previous && *products.previous != product) {
    products.current = product;
    report(products, inputType);
  }
}

void KeyBoardMouseDetector::report(const Products& products, int inputType) {
  hv::Dictionary payload;
  payload.set("errorType", hv::Value(1));
  payload.set("input-type", hv::Value(inputType));
  // True only when the device just switched to is the startup device.
  payload.set("detected-on-startup", hv::Value(products.startup.has_value() && products.current == products.startup));
  payload.set("description", products.current.value_or("Unknown"));
  payload.set("previous-device", products.previous.value_or("Unknown"));
  payload.set("datetime", HVPageReport::currentDateTimeString());
  HVPageReport::toErrorCallbacks(hv::Value(std::move(payload)));
}
