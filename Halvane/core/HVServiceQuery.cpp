/*
 * Builds the query texts of a dictionary: joinPairs walks the pairs in the dictionary's order and
 * runs one encoder over each key and each value, after queryText turns the value into text. The
 * file-sync encoder keeps "%", "&" and "=" as they are, so urlEncodedString escapes that whole
 * text a second time. parameterString and formValueEncode use the library's character sets
 * instead.
 */
#include "core/HVServiceQuery.h"

#include "hv/url.h"

namespace dictext {

namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each other byte is written as its high nibble then its low nibble in hex: the byte 0xC3 gives
// "%C3", and "/" gives "%2F".
std::string fileSyncEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '&' || c == '=') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

template <typename Encode>
std::string joinPairs(const hv::Dictionary& dictionary, Encode encode) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    // The separator goes before every pair except the first, so an empty dictionary gives an empty
    // text.
    if (!out.empty()) out += '&';
    out += encode(key);
    out += '=';
    out += encode(queryText(value));
  }
  return out;
}

}  // namespace

std::string queryText(const hv::Value& value) {
  if (const std::string* s = value.asString()) return *s;
  return value.description();
}

std::string parameterStringForFileSync(const hv::Dictionary& dictionary) {
  return joinPairs(dictionary, [](std::string_view s) { return fileSyncEncode(s); });
}

std::string urlEncodedQueryText(std::string_view query) { return hv::percentEncode(query, hv::CharSet::unreserved()); }

std::string urlEncodedString(const hv::Dictionary& dictionary) {
  return urlEncodedQueryText(parameterStringForFileSync(dictionary));
}

std::string parameterString(const hv::Dictionary& dictionary) {
  return joinPairs(dictionary,
                   [](std::string_view s) { return hv::percentEncode(s, hv::CharSet::legacyUrlAllowed()); });
}

std::string formValueEncode(std::string_view value) {
  static const hv::CharSet allowed = hv::CharSet::urlQueryAllowed().without(":#[]@!$&'()*+,;=%\"<>?`{}|\\^~ ");
  return hv::percentEncode(value, allowed);
}

}  // namespace dictext
