// What the HTTP connection and server need of a WebSocket that takes over an HTTP
// connection's socket after an upgrade request. The WebSocket class derives from it;
// a connection subclass creates one in webSocketForURI() from the connection's request
// and socket, and the WebSocket makes itself the socket's delegate when it is made.
// When it ends it posts "WebSocketDidDie" with its HTTPWebSocketHook address as object.
#pragma once

#include "servers/HTTPMessage.h"

inline constexpr const char* WebSocketDidDieNotification = "WebSocketDidDie";

class HTTPWebSocketHook {
 public:
  virtual ~HTTPWebSocketHook() = default;
  virtual void start() = 0;
  virtual void stop() = 0;

  // An upgrade request: "Upgrade" equals "WebSocket" ignoring case and "Connection"
  // contains "Upgrade" ignoring case.
  static bool isWebSocketRequest(const HTTPMessage& request);
};
