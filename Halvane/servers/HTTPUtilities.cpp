/*
 * Small helpers for the HTTP server: a random version-4 UUID, an MD5 hex digest, base64 through
 * OpenSSL's EVP block functions, percent-decoding that insists on UTF-8, an HTTP date cached per
 * second, and a comparison whose time does not depend on where strings differ.
 */
#include "servers/HTTPUtilities.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <ctime>
#include <random>

#include "hv/utf8.h"

namespace hvhttp {

std::string newUUIDString() {
  uint8_t b[16];
  // Falls back to std::random_device when OpenSSL's generator fails.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // Sets the version nibble to 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the two high bits of byte 8 to binary 10, the RFC 4122 variant.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // Uppercase hex in 8-4-4-4-12 groups.
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

std::string base64Encode(const uint8_t* bytes, size_t length) {
  // Four characters per three bytes, rounded up: 5 bytes give 8 characters.
  std::string out(4 * ((length + 2) / 3), '\0');
  int n = length ? EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length)) : 0;
  out.resize(static_cast<size_t>(n));
  return out;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<hv::Data> base64Decode(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // Only leading and trailing whitespace is trimmed; whitespace inside fails the character check
  // below.
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '=' is allowed only in the last two positions.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  // A '=' second to last must be followed by another '='.
  if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=') return std::nullopt;
  hv::Data out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padded groups as 3 bytes, so padding is subtracted: "TWE=" decodes to n
  // 3, pad 1, 2 bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two hex digits must follow: a trailing "%4" fails, while "%41" passes since 0 + 2 < 3.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // The decoded bytes, not only the input, must be valid UTF-8.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

bool isValidUTF8(std::string_view s) { return hv::isValidUtf8(s); }

std::string httpDateString(double secondsSince1970) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(std::floor(secondsSince1970));
  // Every reply carries one: the text changes once a second.
  thread_local time_t lastSecond = -1;
  thread_local std::string lastText;
  if (t == lastSecond && lastSecond != -1) return lastText;
  struct tm tm {};
  gmtime_r(&t, &tm);
  lastText = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  lastSecond = t;
  return lastText;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return at once, so only the length is revealed by timing.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte is compared and differences ORed together, with no early exit.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace hvhttp
