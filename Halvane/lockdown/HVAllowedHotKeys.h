// The hot keys the lockdown's key filter lets through: editing and program keys, the
// administrator's quit key and seven symbolic hot keys of the system, each as the user set
// it or as the system's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/PTHHotKey.h"

namespace HVAllowedHotKeys {

// The whole list; nothing when building it failed (the caller keeps its old list).
std::optional<std::vector<PTHHotKey>> createAllowedHotKeys();
// The function-key character of a key code as UTF-8, nothing when it has none.
std::optional<std::string> hotKeyCharactersForFunctionKeyWithCode(uint16_t keyCode);
// The system's default for a symbolic hot key number ("15", "17", ...).
std::optional<PTHHotKey> defaultHotKeyForSymbolicKey(const std::string& number);

}  // namespace HVAllowedHotKeys
