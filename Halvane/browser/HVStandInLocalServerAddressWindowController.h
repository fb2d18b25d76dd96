// The local server address window until its dialog exists: an empty window with its title.
#pragma once

#include <memory>

#include "browser/HVLocalServerAddressWindowController.h"
#include "hv/window.h"

// Shows an empty window titled "Local Server Address".
class HVStandInLocalServerAddressWindowController : public HVLocalServerAddressWindowController {
 public:
  ~HVStandInLocalServerAddressWindowController() override;
  void showWindow() override;
  std::shared_ptr<hv::Window> window() const { return window_; }

 private:
  std::shared_ptr<hv::Window> window_;
};
