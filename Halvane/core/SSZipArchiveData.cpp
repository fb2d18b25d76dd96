/*
 * Turns bytes into Base64 or hex text and back by wrapping the hv::crypto routines, adding a
 * non-ASCII guard on decoding and a URL-safe variant.
 */
#include "core/SSZipArchiveData.h"

#include <algorithm>

#include "hv/crypto.h"

namespace ssz {

hv::Data dataFromBase64String(std::string_view text) {
  // Any byte of 0x80 or above gives empty data before the lenient decoder sees the text.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return {};
  }
  return hv::crypto::base64DecodeLenient(text);
}

std::string base64EncodedString(const hv::Data& data) { return base64EncodedStringWithSeparateLines(data, true); }

std::string base64EncodedStringWithSeparateLines(const hv::Data& data, bool separateLines) {
  return hv::crypto::base64Encode(data, separateLines ? 64 : 0);
}

std::string base64RFC4648(const hv::Data& data) {
  std::string text = hv::crypto::base64Encode(data);
  // Swapping '+' and '/' gives the URL-safe alphabet; the '=' fill stays.
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string hexString(const hv::Data& data) { return hv::crypto::toHex(data, true); }

}  // namespace ssz
