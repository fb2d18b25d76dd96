// Small helpers shared by the HTTP classes: identifiers, digests, Base64,
// percent-decoding and the date format of response heads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hv/value.h"

namespace hvhttp {

// A random (version 4) UUID in upper-case hexadecimal, 8-4-4-4-12.
std::string newUUIDString();

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

// Standard Base64 (with padding). Decoding ignores surrounding white space and
// answers nullopt for anything that is not valid Base64.
std::string base64Encode(const uint8_t* bytes, size_t length);
std::optional<hv::Data> base64Decode(std::string_view text);

// Decodes every %XX escape; nullopt on a broken escape or when the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// "EEE, dd MMM y HH:mm:ss 'GMT'" in English, for seconds since 1970 (UTC).
std::string httpDateString(double secondsSince1970);

// Compares in time that depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace hvhttp
