// A text's bytes as a data buffer and back, for tests that feed or expect raw bytes.
#pragma once

#include <string>
#include <string_view>

#include "hv/value.h"

inline hv::Data bytes(std::string_view text) { return hv::Data(text.begin(), text.end()); }
inline std::string bytesAsText(const hv::Data& data) { return std::string(data.begin(), data.end()); }
