// The hot-key watcher: names each key combination that reaches the program's windows
// ("Command + q", "Function + Left Arrow") and tells the page (error type 3) of every one
// the settings' allowed hot keys do not list. The key still reaches the program.
#pragma once

#include <optional>
#include <string>

#include "hv/event.h"

class Hotkey {
 public:
  static Hotkey& sharedInstance();

  // Adds the key-down monitor once per process.
  void startMonitoringHotkeys();
  void handleKeyPress(const hv::Event& event);
  void handleHotkeyCombinationDetected();
  const std::string& keyCombination() const { return keyCombination_; }
  void resetForTesting();

 private:
  bool monitoring_ = false;
  std::string keyCombination_;
  std::optional<double> lastEventTimestamp_;
};
