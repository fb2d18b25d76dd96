/*
 * Builds an hv::Error in the WebSocket domain. A given reason becomes the description as it is.
 * Without one, the close codes listed below get their standard text.
 */
#include "servers/WebSocketError.h"

hv::Error psWebSocketError(long code, std::optional<std::string> reason) {
  hv::Error error{PSWebSocketErrorDomain, code, {}};
  if (reason) {
    error.description = std::move(*reason);
    return error;
  }
  switch (code) {
    case 1000: error.description = "Normal"; break;
    case 1001: error.description = "Going Away"; break;
    case 1002: error.description = "Protocol Error"; break;
    case 1003: error.description = "Unhandled Type"; break;
    case 1005: error.description = "No Status Received"; break;
    case 1007: error.description = "Invalid UTF-8"; break;
    case 1008: error.description = "Policy Violated"; break;
    case 1009: error.description = "Message Too Big"; break;
    // 1006, the domain's own codes (-1, 1 to 3) and any other number keep the description the
    // error was built with.
    default: break;
  }
  return error;
}
