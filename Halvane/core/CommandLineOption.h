// Options given as a name followed by its value, as the companion programs read them.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CommandLineOption {

// The element right after the first occurrence of `option` (the program path, first, is
// not an option); nullopt when the option is missing, is the last element, or is followed
// by an empty element.
inline std::optional<std::string> value(const std::vector<std::string>& arguments, std::string_view option) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != option) continue;
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

inline std::string withoutLineFeeds(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// value() with its line feeds removed.
inline std::optional<std::string> valueWithoutLineFeeds(const std::vector<std::string>& arguments,
                                                        std::string_view option) {
  std::optional<std::string> v = value(arguments, option);
  if (v) *v = withoutLineFeeds(std::move(*v));
  return v;
}

}  // namespace CommandLineOption
