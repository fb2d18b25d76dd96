// Small string helpers: empty-string tests, XML and URL escaping, hex digests of
// strings and files. Strings are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nb {

// True when the string holds something besides white space and line breaks (Unicode
// spaces, tab, CR, LF, VT, FF, NEL, line and paragraph separators). Absent: false.
bool isNotEmptyString(std::string_view s);
bool isNotEmptyString(const std::string& s);
bool isNotEmptyString(const char* s);  // nullptr: absent
bool isNotEmptyString(const std::optional<std::string>& s);
// The negation (absent: true).
bool isEmptyString(std::string_view s);
bool isEmptyString(const std::string& s);
bool isEmptyString(const char* s);
bool isEmptyString(const std::optional<std::string>& s);

// &, <, >, " and ' as the five predefined XML entities.
std::string stringByEscapingXMLEntities(std::string_view s);
// An XML attribute value from any bytes: the five entities as above, tab, LF and CR as
// character references (so they survive attribute normalisation), other characters XML
// cannot hold (C0 controls, U+FFFE, U+FFFF) dropped, invalid UTF-8 as U+FFFD.
std::string stringByEscapingXMLAttribute(std::string_view s);

// Percent-escapes (upper-case hex, UTF-8 bytes) every character that may not stand in
// a URL; letters, digits, "-._~", ":/?#[]@" and "!$&'()*+,;=" stay. "%" is escaped.
std::string stringByAddingPercentEscapes(std::string_view s);

// How many characters of the string are `c` (counted per code point; a BMP character
// is one UTF-16 unit).
size_t numberOfOccurrencesOfCharacter(std::string_view s, char32_t c);

// SHA-1 of the UTF-8 bytes, 40 lower-case hex digits.
std::string sha1(std::string_view s);
// SHA-1 of a file's bytes; an unreadable or missing file gives "".
std::string fileSha1(const std::string& path);
// SHA-256 of `salt` followed directly by the string's bytes, 64 lower-case hex digits.
// The salt is the request salt of the settings.
std::string sha256(std::string_view s, std::string_view salt);
std::string sha256WithoutSalt(std::string_view s);
// SHA-256 of a file's bytes; an empty, unreadable or missing file gives "".
std::string fileSha256(const std::string& path);

// A name pattern where only "*" is special (any run of characters), matched against the
// whole text without regard to ASCII case. Any pattern is valid.
bool globMatches(std::string_view pattern, std::string_view text);

}  // namespace nb
