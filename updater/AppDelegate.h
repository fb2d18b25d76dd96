// The updater's application delegate: it loads the one window's controller, which does
// the whole update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ViewController.h"
#include "hv/application.h"

namespace updater {

class AppDelegate : public hv::ApplicationDelegate {
 public:
  explicit AppDelegate(std::vector<std::string> arguments)
      : viewController_(std::make_unique<ViewController>(std::move(arguments))) {}
  void applicationDidFinishLaunching() override { viewController_->viewDidLoad(); }
  bool applicationSupportsSecureRestorableState() const { return true; }
  ViewController& viewController() { return *viewController_; }

 private:
  std::unique_ptr<ViewController> viewController_;
};

}  // namespace updater
