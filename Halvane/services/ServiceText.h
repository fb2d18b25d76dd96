// Small text helpers of the page services (besides hv/strings.h): a search without letter
// case, the text of a settings value, and new file names.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "hv/crypto.h"
#include "hv/value.h"

namespace servicetext {

// Where `needle` first occurs in `haystack`, ASCII letters compared without case.
inline size_t findIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == haystack.end() ? std::string::npos : static_cast<size_t>(it - haystack.begin());
}

// The number a text starts with, as the desktop's string value reads it (0 when none).
inline double doubleValue(std::string_view text) { return hv::Value(std::string(text)).doubleValue(); }

// A string as it is, a number as its description; nothing for other values, absent or
// empty ones.
inline std::optional<std::string> textOf(const hv::Value& value) {
  std::string text;
  if (const std::string* s = value.asString()) {
    text = *s;
  } else if (value.type() == hv::Value::Type::Int || value.type() == hv::Value::Type::Real) {
    text = value.description();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// A random (version 4) UUID in upper-case 8-4-4-4-12 form.
inline std::string newUUIDString() {
  hv::Data b = hv::crypto::randomBytes(16).value_or(hv::Data(16, 0));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hv::crypto::toHex(b, true);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace servicetext
