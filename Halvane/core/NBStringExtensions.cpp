/*
 * UTF-8 string helpers built on one decoder, nextCodePoint. The whitespace test, the XML attribute
 * escaper and the character counter step through the text one code point at a time with it. The
 * XML entity escaper, the percent escaper and the glob matcher work on single bytes instead.
 * Digests come from hv::crypto and are returned as hex text, with an empty string for a file that
 * could not be hashed.
 */
#include "core/NBStringExtensions.h"

#include <cctype>
#include <cstdint>

#include "hv/crypto.h"

namespace nb {
namespace {

// The next code point at `i` (advancing it); an invalid byte comes back as 0xFFFD.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  size_t length = 0;
  char32_t cp = 0;
  // The lead byte's high bits give the sequence length and its payload bits, and each continuation
  // byte adds six more. For example, E2 82 AC builds 0x2, then 0x82, then 0x20AC.
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Every failure advances by one byte only, so decoding resumes at the next byte. A truncated
  // sequence such as a trailing E2 82 yields one U+FFFD per byte.
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms are rejected like malformed bytes: C0 80 decodes to 0, which is below the
  // two-byte minimum of 0x80. Values past U+10FFFF and UTF-16 surrogates are rejected the same
  // way.
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

bool isWhitespaceOrNewline(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool mayStandInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

}  // namespace

bool isNotEmptyString(std::string_view s) {
  // Returns at the first code point that is not white space. An invalid byte decodes to U+FFFD and
  // so counts as content.
  for (size_t i = 0; i < s.size();) {
    if (!isWhitespaceOrNewline(nextCodePoint(s, i))) return true;
  }
  return false;
}
bool isNotEmptyString(const std::string& s) { return isNotEmptyString(std::string_view(s)); }
bool isNotEmptyString(const char* s) { return s != nullptr && isNotEmptyString(std::string_view(s)); }
bool isNotEmptyString(const std::optional<std::string>& s) {
  return s.has_value() && isNotEmptyString(std::string_view(*s));
}
bool isEmptyString(std::string_view s) { return !isNotEmptyString(s); }
bool isEmptyString(const std::string& s) { return !isNotEmptyString(s); }
bool isEmptyString(const char* s) { return !isNotEmptyString(s); }
bool isEmptyString(const std::optional<std::string>& s) { return !isNotEmptyString(s); }

std::string stringByEscapingXMLEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Working byte by byte is enough for UTF-8, because the five ASCII characters never occur inside
  // a multi-byte sequence.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string stringByEscapingXMLAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = nextCodePoint(s, i);
    switch (cp) {
      // Here continue moves on to the next code point and skips the copy below.
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) continue;
    if (cp == 0xFFFD)
      out += "\xEF\xBF\xBD";  // a bad byte, or the character itself
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string stringByAddingPercentEscapes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works per byte, so a multi-byte character is escaped byte by byte: "é" (C3 A9) becomes
  // "%C3%A9", and a space (0x20) becomes "%20".
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (mayStandInURL(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

size_t numberOfOccurrencesOfCharacter(std::string_view s, char32_t c) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    // Matches per decoded code point, so a search for U+FFFD also counts every invalid byte.
    if (nextCodePoint(s, i) == c) ++count;
  }
  return count;
}

std::string sha1(std::string_view s) { return hv::crypto::toHex(hv::crypto::sha1(s)); }

std::string fileSha1(const std::string& path) {
  auto d = hv::crypto::fileDigest(hv::crypto::DigestAlgorithm::SHA1, path);
  return d ? hv::crypto::toHex(*d) : std::string();
}

std::string sha256(std::string_view s, std::string_view salt) {
  hv::crypto::Digest d(hv::crypto::DigestAlgorithm::SHA256);
  d.update(salt);
  d.update(s);
  return hv::crypto::toHex(d.finish());
}

std::string sha256WithoutSalt(std::string_view s) { return hv::crypto::toHex(hv::crypto::sha256(s)); }

std::string fileSha256(const std::string& path) {
  auto d = hv::crypto::fileDigest(hv::crypto::DigestAlgorithm::SHA256, path);
  // The digest of zero bytes is computed once, so an empty file can be recognised by its hash
  // alone.
  static const hv::Data kEmptyDigest = hv::crypto::sha256(std::string_view());
  // An empty file answers "" like an unreadable one.
  if (!d || *d == kEmptyDigest) return {};
  return hv::crypto::toHex(*d);
}

bool globMatches(std::string_view pattern, std::string_view text) {
  // starP and starT remember the latest '*' and the text position it was tried at. On a mismatch
  // the star absorbs one more character and matching restarts just after it.
  size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  // For "a*c" against "ABBC": 'a' matches 'A' and the star is recorded at text 1. Then 'c' fails
  // on 'B' twice while starT moves to 2 and 3. Finally 'c' matches 'C' and p reaches the end.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && eq(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace nb
