// A companion program's own settings: "Settings.plist" in its bundle's resources. Keys,
// salts and endpoints live there, not in the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace CompanionBundleSettings {

// The string value of `key`; nullopt when the file or the key is missing or not a string.
std::optional<std::string> string(std::string_view key);

}  // namespace CompanionBundleSettings
