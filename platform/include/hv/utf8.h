// UTF-8 well-formedness: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hv {

bool isValidUtf8(std::string_view text);
inline bool isValidUtf8(const std::vector<uint8_t>& bytes) {
  return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace hv
