#include "servers/HTTPWebSocketHook.h"

#include "hv/strings.h"

namespace {
// Whether `text` holds `word` (lower case), whatever the case of its letters.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at)
    if (hv::equalsIgnoringCase(text.substr(at, word.size()), word)) return true;
  return false;
}
}  // namespace

bool HTTPWebSocketHook::isWebSocketRequest(const HTTPMessage& request) {
  // Asked of every request: looked at where they lie, not copied.
  const std::string* upgrade = request.headerFieldValue("Upgrade");
  const std::string* connection = request.headerFieldValue("Connection");
  if (!upgrade || !connection) return false;
  if (!hv::equalsIgnoringCase(*upgrade, "websocket")) return false;
  return containsIgnoringCase(*connection, "upgrade");
}
