// Errors of the WebSocket stack, in their own domain.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "hv/error.h"

inline constexpr const char* PSWebSocketErrorDomain = "PSWebSocketErrorDomain";

enum PSWebSocketErrorCode : long {
  PSWebSocketErrorCodeUnknown = -1,
  PSWebSocketErrorCodeTimedOut = 1,
  PSWebSocketErrorCodeHandshakeFailed = 2,
  PSWebSocketErrorCodeConnectionFailed = 3,
};

enum PSWebSocketStatusCode : long {
  PSWebSocketStatusCodeNormal = 1000,
  PSWebSocketStatusCodeGoingAway = 1001,
  PSWebSocketStatusCodeProtocolError = 1002,
  PSWebSocketStatusCodeUnhandledType = 1003,
  PSWebSocketStatusCodeNoStatusReceived = 1005,
  PSWebSocketStatusCodeAbnormal = 1006,
  PSWebSocketStatusCodeInvalidUTF8 = 1007,
  PSWebSocketStatusCodePolicyViolated = 1008,
  PSWebSocketStatusCodeMessageTooBig = 1009,
};

// An error of the domain; without a reason, codes 1000-1009 take their standard text.
hv::Error psWebSocketError(long code, std::optional<std::string> reason = std::nullopt);

// A contract violation by a caller ("Invalid State", "Invalid host", ...).
class PSWebSocketException : public std::logic_error {
 public:
  PSWebSocketException(std::string name, const std::string& reason)
      : std::logic_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};
