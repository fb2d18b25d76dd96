// The HTTP pieces of the WebSocket stack: the upgrade request as the server reads it,
// request and response heads, and standard reason phrases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/value.h"

using PSHTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// An HTTP request: URL, method, header fields (looked up without regard to case), body.
struct PSWebSocketRequest {
  std::string url;     // absolute ("http://host/path") when the head had a Host
  std::string target;  // the request target as sent ("/path?query")
  std::string method = "GET";
  PSHTTPHeaderFields headerFields;
  hv::Data body;
  double timeoutInterval = 60;  // seconds; 0 or less: none
  int networkServiceType = 0;

  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
  // Replaces every field of that name (none: adds one).
  void setValue(const std::string& value, const std::string& field);
  void removeHTTPHeaderField(std::string_view field);
};

// A response head as read by a client.
struct PSHTTPResponseHead {
  int statusCode = 0;
  std::string statusLine;  // "HTTP/1.1 101 Switching Protocols"
  PSHTTPHeaderFields headerFields;
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
};

namespace pshttp {

std::string lowercased(std::string_view text);

// Offset just past the first "\r\n\r\n" (npos when absent).
size_t findHeadEnd(const uint8_t* bytes, size_t length);

// Parses a complete request head (request line, fields, blank line); fields met twice are
// joined with ", ". nullopt when the head is malformed or incomplete.
std::optional<PSWebSocketRequest> parseRequestHead(std::string_view head);
std::optional<PSHTTPResponseHead> parseResponseHead(std::string_view head);

// "HTTP/1.1 <code> <reason>\r\n" + fields + "\r\n".
std::string serializeResponse(int statusCode, std::string_view reason, const PSHTTPHeaderFields& fields);
std::string serializeRequest(const std::string& method, const std::string& target, const PSHTTPHeaderFields& fields);

// The standard reason phrase of a status code ("Forbidden"); "Unknown" for others.
std::string reasonPhrase(int statusCode);

}  // namespace pshttp
