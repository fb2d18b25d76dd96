// Small text and path helpers shared by every layer. Case rules are ASCII only: they serve
// protocol words, process names and file names, not prose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hv {

// ASCII lower case.
std::string lowered(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the given characters at either end.
std::string_view trimmedView(std::string_view text, std::string_view characters = " \t\r\n");
std::string trimmed(std::string_view text, std::string_view characters = " \t\r\n");

// `text` with every occurrence of `target` (non-empty) replaced, left to right; replaced
// text is not searched again.
std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement);

// The last component of a slash-separated path. Trailing slashes do not count ("a/b/" gives
// "b"); the root stays "/"; "" gives "".
std::string lastPathComponent(std::string_view path);
// The same without its extension ("/Applications/Halvane.app" gives "Halvane"); a leading
// dot starts no extension.
std::string lastPathComponentWithoutExtension(std::string_view path);

// A log line's longest message, in bytes.
inline constexpr size_t kMaxLogMessageBytes = 16 * 1024;

// `text` made safe to write as one log line: control characters (line breaks and NUL
// included) and the Unicode line separators become visible escapes ("\r", "\n", "\0",
// "\x1b", "\u2028"), and text beyond `limit` bytes is cut at a character boundary with a
// note of how much was left out. Text that is already safe comes back unchanged.
// `fullSize`, when larger than the text, is the size of the message the text is the start of
// (hv/log_format.h): it is cut, and the note gives that size.
std::string escapedForLogLine(std::string_view text, size_t limit = kMaxLogMessageBytes, size_t fullSize = 0);

}  // namespace hv
