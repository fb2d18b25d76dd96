// The window in which the test taker enters a local server address instead of starting
// the test. The start-up stops while it is shown.
#pragma once

#include <functional>
#include <memory>

class HVLocalServerAddressWindowController {
 public:
  using Factory = std::function<std::shared_ptr<HVLocalServerAddressWindowController>()>;
  virtual ~HVLocalServerAddressWindowController() = default;
  static std::shared_ptr<HVLocalServerAddressWindowController> create();
  static void setFactory(Factory factory);

  virtual void showWindow() = 0;
};
