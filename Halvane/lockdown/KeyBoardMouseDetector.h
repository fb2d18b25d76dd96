// The keyboard and mouse switch watcher: tells the page (error type 1) when typing moves to
// another keyboard or horizontal pointer movement to another mouse than the one used last.
// The first device of each kind that gives input is the startup device. One HID manager per
// process; its callbacks run on the main run loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hv/devices.h"

class KeyBoardMouseDetector {
 public:
  static KeyBoardMouseDetector& sharedInstance();

  void startDetection();
  bool isStarted() const { return hidManager_ != nullptr; }
  void resetForTesting();

  // One kind's products, by name (compared exactly).
  struct Products {
    std::optional<std::string> startup;
    std::optional<std::string> current;
    std::optional<std::string> previous;
  };
  const Products& keyboard() const { return keyboard_; }
  const Products& mouse() const { return mouse_; }

 private:
  void handleHIDInput(const hv::HIDDevice& device, hv::HIDUsage element);
  void detect(const hv::HIDDevice& device, Products& products, int inputType);
  void report(const Products& products, int inputType);

  std::unique_ptr<hv::HIDManager> hidManager_;
  Products keyboard_;
  Products mouse_;
};
