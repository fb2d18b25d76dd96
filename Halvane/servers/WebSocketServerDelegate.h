// What the local WebSocket server tells its delegate (the page services in the program):
// start and stop, the acceptance question for each upgrade request, and the events of
// every accepted socket. Calls come on the server's delegate queue (the main queue unless
// set). The optional acceptance forms answer nullopt when not implemented; the server
// asks the long form first, then the short one, else accepts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hv/error.h"
#include "hv/value.h"
#include "servers/WebSocketDriver.h"
#include "servers/WebSocketHTTP.h"

class PSWebSocket;
class PSWebSocketServer;

// The answer a delegate may give with a refusal (status 0: 403).
struct PSHTTPURLResponse {
  int statusCode = 0;
  PSHTTPHeaderFields headerFields;
};

class PSWebSocketServerDelegate {
 public:
  virtual ~PSWebSocketServerDelegate() = default;

  virtual void serverDidStart(PSWebSocketServer& server) = 0;
  virtual void serverDidFailWithError(PSWebSocketServer& server, const hv::Error& error) = 0;
  virtual void serverDidStop(PSWebSocketServer& server) = 0;

  // Long form: the peer's address bytes (nullopt when unknown), its TLS trust (always
  // null here) and a response to fill in when refusing.
  virtual std::optional<bool> serverAcceptWebSocketWithRequest(PSWebSocketServer& server,
                                                               const PSWebSocketRequest& request,
                                                               const std::optional<hv::Data>& address,
                                                               const void* trust, PSHTTPURLResponse* response) {
    return std::nullopt;
  }
  // Short form.
  virtual std::optional<bool> serverAcceptWebSocketWithRequest(PSWebSocketServer& server,
                                                               const PSWebSocketRequest& request) {
    return std::nullopt;
  }

  virtual void serverWebSocketDidOpen(PSWebSocketServer& server, const std::shared_ptr<PSWebSocket>& webSocket) = 0;
  virtual void serverWebSocketDidReceiveMessage(PSWebSocketServer& server,
                                                const std::shared_ptr<PSWebSocket>& webSocket,
                                                const PSWebSocketMessage& message) = 0;
  virtual void serverWebSocketDidFailWithError(PSWebSocketServer& server, const std::shared_ptr<PSWebSocket>& webSocket,
                                               const hv::Error& error) = 0;
  virtual void serverWebSocketDidCloseWithCode(PSWebSocketServer& server, const std::shared_ptr<PSWebSocket>& webSocket,
                                               long code, const std::optional<std::string>& reason, bool wasClean) = 0;
  // Optional, and called only when implementsFlushReports() says so (the program's channel
  // does not implement them).
  virtual bool implementsFlushReports() const { return false; }
  virtual void serverWebSocketDidFlushInput(PSWebSocketServer& server, const std::shared_ptr<PSWebSocket>& webSocket) {}
  virtual void serverWebSocketDidFlushOutput(PSWebSocketServer& server, const std::shared_ptr<PSWebSocket>& webSocket) {
  }
};
