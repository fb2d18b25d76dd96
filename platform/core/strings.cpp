/*
 * Provides small text helpers for ASCII case, trimming, replacement and path components, and turns
 * arbitrary bytes into one safe log line. Case folding touches only ASCII letters, so UTF-8 bytes
 * pass through unchanged. escapedForLogLine escapes control characters and three Unicode line
 * separators. It caps the result at a byte limit without splitting a UTF-8 character, and appends
 * a note with the full size when anything was cut.
 */
#include "hv/strings.h"

#include <algorithm>

namespace hv {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Text cut at a byte count may end inside a UTF-8 character: that character goes.
std::string_view withoutPartialLastCharacter(std::string_view text) {
  size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xc0) == 0x80) --lead;
  if (lead == 0) return text;
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  // The lead byte gives the character's length; an ASCII or stray byte counts as 1 and is kept.
  const size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
  return text.size() - (lead - 1) < length ? text.substr(0, lead - 1) : text;
}

}  // namespace

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// Text made only of the trimmed characters, or empty text, gives an empty view.
std::string_view trimmedView(std::string_view text, std::string_view characters) {
  size_t begin = text.find_first_not_of(characters);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(characters);
  return text.substr(begin, end - begin + 1);
}

std::string trimmed(std::string_view text, std::string_view characters) {
  return std::string(trimmedView(text, characters));
}

std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement) {
  // An empty target would match at every position without advancing, so the text is returned
  // unchanged.
  if (target.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(target, from)) != std::string_view::npos; from = at + target.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  out.append(text.substr(from));
  return out;
}

// "/a/b/" gives "b", "abc" gives "abc", and "/" or "///" gives "/".
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string lastPathComponentWithoutExtension(std::string_view path) {
  std::string name = lastPathComponent(path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string escapedForLogLine(std::string_view text, size_t limit, size_t fullSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  // fullSize is the length before the caller cut the text. When it exceeds the text's size, the
  // tail counts as cut and the note reports fullSize.
  const bool cutBefore = fullSize > text.size();
  if (cutBefore) text = withoutPartialLastCharacter(text);
  // The fast path returns the text as it is when nothing was cut, it fits within the limit, and it
  // holds no control byte and no 0xc2 or 0xe2 byte that could begin a line separator.
  const bool plain = !cutBefore && text.size() <= limit && std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == 0xc2 || c == 0xe2;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  size_t i = 0;
  // The cap counts output bytes, not input bytes: an escape such as "\x01" costs four.
  for (; i < text.size() && out.size() < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xc2 || c == 0xe2) {
      // U+0085, U+2028 and U+2029 end a line for some readers.
      const std::string_view rest = text.substr(i);
      const char* escape = rest.starts_with("\xc2\x85")       ? "\\u0085"
                           : rest.starts_with("\xe2\x80\xa8") ? "\\u2028"
                           : rest.starts_with("\xe2\x80\xa9") ? "\\u2029"
                                                              : nullptr;
      if (escape) {
        out += escape;
        // Together with the loop's increment, this skips the whole character: 2 bytes for U+0085,
        // 3 for the other two.
        i += c == 0xc2 ? 1 : 2;
        continue;
      }
    }
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  if (i < text.size() || cutBefore) {
    // Room for the note, so the result is within the limit and a second pass keeps it.
    size_t cut = limit > 64 ? limit - 64 : 0;
    if (cut < out.size()) {
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;  // not inside a character
      out.resize(cut);
    }
    out += " [cut, " + std::to_string(cutBefore ? fullSize : text.size()) + " bytes in all]";
  }
  return out;
}

}  // namespace hv
