// Small text and path helpers shared by every layer. Case rules are ASCII only: they serve
// protocol words, process names and file names, not prose.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// ASCII lower case.
std::string lowered(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the given characters at either end.
std::string_view trimmedView(std::string_view text, std::string_view characters = " \t\r\n");
std::string trimmed(std::string_view text, std::string_view characters = " \t\r\n");

// The last component of a slash-separated path. Trailing slashes do not count ("a/b/" gives
// "b"); the root stays "/"; "" gives "".
std::string lastPathComponent(std::string_view path);
// The same without its extension ("/Applications/Halvane.app" gives "Halvane"); a leading
// dot starts no extension.
std::string lastPathComponentWithoutExtension(std::string_view path);

}  // namespace hv
