#include "servers/HTTPWebSocketHook.h"

#include <algorithm>
#include <cctype>

namespace {
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

bool HTTPWebSocketHook::isWebSocketRequest(const HTTPMessage& request) {
  auto upgrade = request.headerField("Upgrade");
  auto connection = request.headerField("Connection");
  if (!upgrade || !connection) return false;
  if (lowered(*upgrade) != "websocket") return false;
  return lowered(*connection).find("upgrade") != std::string::npos;
}
