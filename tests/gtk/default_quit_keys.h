// The application's keys for the real-desktop tests: they read no settings, so the default
// quit keys (Ctrl+Shift+Q) hold.
#pragma once

#include <optional>
#include <string>

#include "app/HVApplication.h"

namespace hvtest {

struct DefaultQuitKeys : HVApplicationSettings {
  std::optional<PTHHotKey> hotKey(HVHotKeySlot) override { return std::nullopt; }
  bool allowZoomKeyboardShortcuts() override { return false; }
  void setDefaultCustomURL(std::optional<std::string>) override {}
  void setParamString(std::optional<std::string>) override {}
};

}  // namespace hvtest
