// Base64 and hex text of byte strings, as the zip front, the settings file reader and
// the string cipher use them.
#pragma once

#include <string>
#include <string_view>

#include "hv/value.h"

namespace ssz {

// Lenient Base64: every character outside the standard alphabet (line breaks, spaces,
// "=") is skipped. A text with characters outside ASCII gives empty data.
hv::Data dataFromBase64String(std::string_view text);

// Standard Base64 with "=" fill and a carriage return and line feed after every 64
// characters when more follow.
std::string base64EncodedString(const hv::Data& data);
// The same, on one line unless separateLines.
std::string base64EncodedStringWithSeparateLines(const hv::Data& data, bool separateLines);
// One line, with "-" for "+" and "_" for "/"; the "=" fill stays.
std::string base64RFC4648(const hv::Data& data);
// Two upper-case hex digits per byte.
std::string hexString(const hv::Data& data);

}  // namespace ssz
