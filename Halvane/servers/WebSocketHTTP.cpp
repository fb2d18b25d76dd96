/*
 * Reads and writes the HTTP/1.x heads that a WebSocket upgrade exchanges. findHeadEnd locates the
 * blank line that ends a head in raw bytes. The parsers then split that head into a first line and
 * merged header fields, and check the first line. A request also gets an absolute URL when it
 * carries a Host. The serializers build the matching outgoing heads. Header names are compared
 * without regard to case everywhere, through the shared lookup.
 */
#include "servers/WebSocketHTTP.h"

#include <algorithm>
#include <cctype>

#include "hv/strings.h"

namespace pshttp {

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

size_t findHeadEnd(const uint8_t* bytes, size_t length) {
  static const char kEnd[] = "\r\n\r\n";
  // Anything shorter than the four-byte terminator cannot contain it.
  if (length < 4) return std::string_view::npos;
  std::string_view view(reinterpret_cast<const char*>(bytes), length);
  const size_t at = view.find(std::string_view(kEnd, 4));
  // Example: "GET / HTTP/1.1\r\n\r\n" (18 bytes) has the terminator at 14, so the result is 18,
  // which is the length of the whole head.
  return at == std::string_view::npos ? at : at + 4;
}

namespace {

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Splits a head into its first line and its fields; false when malformed.
bool splitHead(std::string_view head, std::string_view* firstLine, PSHTTPHeaderFields* fields) {
  // The head must end in the blank line; a head cut off earlier is refused here rather than parsed
  // as partial.
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return false;
  // After this, every line, including the last field, ends in exactly one "\r\n", so the loop
  // below can split on it alone. For "GET / HTTP/1.1\r\n\r\n" the view becomes "GET /
  // HTTP/1.1\r\n", and the loop never runs.
  head.remove_suffix(2);  // keep one CRLF after the last line
  size_t lineEnd = head.find("\r\n");
  // An empty first line (the head opens with CRLF) is malformed.
  if (lineEnd == std::string_view::npos || lineEnd == 0) return false;
  *firstLine = head.substr(0, lineEnd);
  size_t at = lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    // A field line needs a colon with a non-empty name before it; a line with no colon, such as an
    // obsolete folded continuation, rejects the whole head.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
      return false;
    // The value is whatever trimmedView leaves of the text after the colon, given spaces and tabs.
    std::string_view value = hv::trimmedView(line.substr(colon + 1), " \t");
    if (std::any_of(value.begin(), value.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          // Control characters other than tab, and DEL, in a value reject the head.
          return (u < 0x20 && u != '\t') || u == 0x7F;
        }))
      return false;
    // A repeated name, in any case, is merged into the first field of that name and keeps the
    // first spelling. "Accept: a" then "accept: b" gives "Accept: a, b". Each name therefore
    // appears once after parsing.
    auto existing = std::find_if(fields->begin(), fields->end(),
                                 [&](const auto& field) { return hv::equalsIgnoringCase(field.first, name); });
    if (existing != fields->end()) {
      existing->second += ", ";
      existing->second += value;
    } else {
      fields->emplace_back(std::string(name), std::string(value));
    }
  }
  return true;
}

// Returns the first field whose name matches without regard to case, or nullopt.
std::optional<std::string> lookup(const PSHTTPHeaderFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (hv::equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

}  // namespace

std::optional<PSWebSocketRequest> parseRequestHead(std::string_view head) {
  std::string_view firstLine;
  PSWebSocketRequest request;
  if (!splitHead(head, &firstLine, &request.headerFields)) return std::nullopt;
  // The request line splits at its first two spaces. "GET /chat HTTP/1.1" gives method "GET",
  // target "/chat" and version "HTTP/1.1". A leading space, or two spaces in a row (an empty
  // target), is refused.
  const size_t sp1 = firstLine.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  const size_t sp2 = firstLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  std::string_view method = firstLine.substr(0, sp1);
  std::string_view target = firstLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = firstLine.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  // The version must be exactly "HTTP/" followed by digit, dot, digit.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return std::nullopt;
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return std::nullopt;
  request.method = std::string(method);
  request.target = std::string(target);
  auto host = lookup(request.headerFields, "Host");
  if (target.find("://") != std::string_view::npos)
    request.url = request.target;
  else if (host && !target.empty() && target.front() == '/')
    request.url = "http://" + *host + request.target;
  else
    request.url = request.target;
  return request;
}

std::optional<PSHTTPResponseHead> parseResponseHead(std::string_view head) {
  std::string_view firstLine;
  PSHTTPResponseHead response;
  if (!splitHead(head, &firstLine, &response.headerFields)) return std::nullopt;
  // The status line needs "HTTP/" at 0, a space at 8, three digits at 9 to 11, and either its end
  // or a space at 12. In "HTTP/1.1 101 Switching Protocols" the code is "101".
  if (firstLine.size() < 12 || firstLine.substr(0, 5) != "HTTP/" || firstLine[8] != ' ') return std::nullopt;
  std::string_view code = firstLine.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (firstLine.size() > 12 && firstLine[12] != ' ') return std::nullopt;
  // stoi cannot fail here: the code is exactly three checked digits.
  response.statusCode = std::stoi(std::string(code));
  response.statusLine = std::string(firstLine);
  return response;
}

std::string serializeResponse(int statusCode, std::string_view reason, const PSHTTPHeaderFields& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(statusCode) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string serializeRequest(const std::string& method, const std::string& target, const PSHTTPHeaderFields& fields) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string reasonPhrase(int statusCode) {
  switch (statusCode) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace pshttp

std::optional<std::string> PSWebSocketRequest::valueForHTTPHeaderField(std::string_view name) const {
  return pshttp::lookup(headerFields, name);
}

void PSWebSocketRequest::setValue(const std::string& value, const std::string& field) {
  // Removing first leaves one field of that name, placed at the end of the list.
  removeHTTPHeaderField(field);
  headerFields.emplace_back(field, value);
}

void PSWebSocketRequest::removeHTTPHeaderField(std::string_view field) {
  // Removes every field matching without regard to case, not only the first.
  std::erase_if(headerFields, [&](const auto& entry) { return hv::equalsIgnoringCase(entry.first, field); });
}

std::optional<std::string> PSHTTPResponseHead::valueForHTTPHeaderField(std::string_view name) const {
  return pshttp::lookup(headerFields, name);
}
