/*
 * Holds one HTTP/1.x message and parses request heads that arrive in pieces of any size.
 * appendData cuts the incoming bytes into CR LF lines, keeping an unfinished line in pending_, and
 * passes each complete line to processLine. processLine reads the request line and then the
 * fields, until a blank line sets headerComplete_; bytes after that go to the body. A malformed
 * line, or a head larger than kMaxHeadBytes, sets failed_, and from then on appendData refuses all
 * input. Fields keep their arrival order, are found by case-insensitive name, and are serialised
 * by appendHead into a buffer sized in one pass.
 */
#include "servers/HTTPMessage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "hv/strings.h"

namespace {

// Every head line goes through here: a table instead of a search per character.
constexpr std::array<bool, 256> kTChars = [] {
  // The table starts all false; only digits, letters of both cases and the listed symbols are set
  // to true.
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  // One assignment sets a lower-case letter and its upper-case partner: for 'c' (99), the second
  // index is 99 - 97 + 65 = 67, which is 'C'.
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = table[static_cast<size_t>(c - 'a' + 'A')] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTChar(unsigned char c) { return kTChars[c]; }

bool isToken(std::string_view s) {
  for (char c : s)
    if (!isTChar(static_cast<unsigned char>(c))) return false;
  // An empty string is not a token, so a field line that starts with ':' is refused, and so is a
  // request line that starts with a blank.
  return !s.empty();
}

// Visible ASCII only: no blanks, controls or raw non-ASCII bytes in a request target.
bool isTarget(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // 0x20 is included in the refused range, so a target can never contain a blank.
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return !s.empty();
}

bool isVersion(std::string_view s) {
  // Exactly one digit on each side of the dot: "HTTP/1.1" passes, but "HTTP/1.10" (9 characters)
  // does not.
  return s.size() == 8 && s.substr(0, 5) == "HTTP/" && s[5] >= '0' && s[5] <= '9' && s[6] == '.' && s[7] >= '0' &&
         s[7] <= '9';
}

// Field values: visible characters, blanks, tabs and non-ASCII bytes; no controls.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass; only controls other than tab, and DEL, are refused.
    if (u != '\t' && (u < 0x20 || u == 0x7F)) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Room for a common head's fields at once: growing the list field by field costs an
// allocation and moves each time.
constexpr size_t kCommonFieldCount = 8;

HTTPMessage HTTPMessage::initEmptyRequest() {
  HTTPMessage m;
  m.headers_.reserve(kCommonFieldCount);
  return m;
}

std::shared_ptr<HTTPMessage> HTTPMessage::newEmptyRequest() {
  struct Made : HTTPMessage {  // reaches the private constructor: made in place, not moved there
    Made() { headers_.reserve(kCommonFieldCount); }
  };
  return std::make_shared<Made>();
}

void HTTPMessage::clearForNextRequest() {
  isRequest_ = true;
  failed_ = false;
  headerComplete_ = false;
  haveStartLine_ = false;
  method_.clear();
  url_.clear();
  version_.clear();
  statusCode_ = 0;
  statusDescription_.clear();
  headers_.clear();
  // clear() keeps the capacity, so this reserve has an effect only if the vector never had room
  // for eight.
  headers_.reserve(kCommonFieldCount);
  body_.clear();
  // A partial line and the head byte count left over from the previous request are dropped as
  // well.
  pending_.clear();
  headBytes_ = 0;
}

HTTPMessage HTTPMessage::initRequestWithMethod(std::string method, std::string url, std::string version) {
  HTTPMessage m;
  m.method_ = std::move(method);
  m.url_ = std::move(url);
  m.version_ = std::move(version);
  m.haveStartLine_ = true;
  // Marked complete, so appendData on this message appends to the body and does not parse.
  m.headerComplete_ = true;
  return m;
}

HTTPMessage HTTPMessage::initResponseWithStatusCode(int code, std::optional<std::string> description,
                                                    std::string version) {
  HTTPMessage m;
  m.headers_.reserve(kCommonFieldCount);
  m.isRequest_ = false;
  m.statusCode_ = code;
  // An unknown code gets "" from reasonPhrase, so its start line ends in a blank before CR LF, as
  // in "HTTP/1.1 299 \r\n".
  m.statusDescription_ = description ? std::move(*description) : std::string(reasonPhrase(code));
  m.version_ = std::move(version);
  m.haveStartLine_ = true;
  m.headerComplete_ = true;
  return m;
}

bool HTTPMessage::appendData(std::string_view bytes) {
  // Responses are never parsed, and a failed parse stays failed until clearForNextRequest.
  if (failed_ || !isRequest_) return false;
  if (headerComplete_) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return true;
  }
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    // take includes the LF; when there is no LF it is the whole remainder, which then goes into
    // pending_.
    size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // Counted before any parsing, so even a line that never ends is bounded: one 2 MiB piece with
    // no LF fails at once against the 1 MiB limit.
    headBytes_ += take;
    if (headBytes_ > kMaxHeadBytes) {
      failed_ = true;
      return false;
    }
    std::string_view line;
    std::string joined;
    // Only a line that is split across calls goes through pending_. joined takes it by swap, which
    // leaves pending_ empty for the next line.
    if (pending_.empty() && nl != std::string_view::npos) {
      line = bytes.substr(0, take);  // a whole line: parsed where it lies
    } else {
      pending_.append(bytes.substr(0, take));
      // No LF yet: keep the fragment and wait for more bytes.
      if (nl == std::string_view::npos) break;
      joined.swap(pending_);
      line = joined;
    }
    bytes.remove_prefix(take);
    // Lines end in CR LF; a bare LF or a stray CR inside the line is refused.
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
      failed_ = true;
      return false;
    }
    std::string_view content = line.substr(0, line.size() - 2);
    // A CR anywhere other than just before the LF also fails the whole message.
    if (content.find('\r') != std::string_view::npos || !processLine(content)) {
      failed_ = true;
      return false;
    }
    // The remaining bytes of this call, after the blank line, are the start of the body.
    if (headerComplete_) {
      body_.insert(body_.end(), bytes.begin(), bytes.end());
      return true;
    }
  }
  return true;
}

bool HTTPMessage::processLine(std::string_view line) {
  if (!haveStartLine_) {
    if (line.empty()) return true;  // stray blank lines before a request are tolerated
    size_t a = line.find(' ');
    if (a == std::string_view::npos) return false;
    size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    // The line is split at its first two blanks, and any further blank stays in version, which
    // then fails isVersion: "GET / HTTP/1.1 x" is refused.
    std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1), version = line.substr(b + 1);
    if (!isToken(method) || !isTarget(target) || !isVersion(version)) return false;
    method_ = method;
    url_ = target;
    version_ = version;
    haveStartLine_ = true;
    return true;
  }
  if (line.empty()) {
    headerComplete_ = true;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation joins the previous field with one blank.
    if (headers_.empty() || !isFieldValue(line)) return false;
    std::string_view more = trimOWS(line);
    auto& value = headers_.back().second;
    // A continuation made only of blanks adds nothing, not even the separating blank.
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  if (!isToken(name) || !isFieldValue(value)) return false;
  value = trimOWS(value);
  // The lookup ignores case, so "host" after "Host" merges into the first entry, which keeps its
  // own spelling.
  auto it = findField(name);
  if (it == headers_.end()) {
    headers_.emplace_back(std::string(name), std::string(value));
  } else {
    // Repeated fields are combined as one comma-separated list.
    it->second.append(", ");
    it->second.append(value);
  }
  return true;
}

std::optional<std::string> HTTPMessage::version() const {
  if (!haveStartLine_) return std::nullopt;
  return version_;
}

std::optional<std::string> HTTPMessage::method() const {
  // Method and target exist only for requests: a response answers nullopt even though its start
  // line is set.
  if (!haveStartLine_ || !isRequest_) return std::nullopt;
  return method_;
}

std::optional<std::string> HTTPMessage::url() const {
  if (!haveStartLine_ || !isRequest_) return std::nullopt;
  return url_;
}

namespace {
// Names of another length are passed over without a call.
bool isFieldNamed(const std::string& field, std::string_view name) {
  return field.size() == name.size() && hv::equalsIgnoringCase(field, name);
}
}  // namespace

HTTPMessage::HeaderFields::iterator HTTPMessage::findField(std::string_view name) {
  // A linear scan in arrival order, and the first match wins; parsing and setHeaderField both keep
  // one entry per name.
  return std::find_if(headers_.begin(), headers_.end(), [&](const auto& f) { return isFieldNamed(f.first, name); });
}

HTTPMessage::HeaderFields::const_iterator HTTPMessage::findField(std::string_view name) const {
  return std::find_if(headers_.begin(), headers_.end(), [&](const auto& f) { return isFieldNamed(f.first, name); });
}

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const {
  if (const std::string* value = headerFieldValue(name)) return *value;
  return std::nullopt;
}

const std::string* HTTPMessage::headerFieldValue(std::string_view name) const {
  auto it = findField(name);
  return it == headers_.end() ? nullptr : &it->second;
}

void HTTPMessage::setHeaderField(std::string name, std::string value) {
  auto it = findField(name);
  if (it == headers_.end()) {
    headers_.emplace_back(std::move(name), std::move(value));
  } else {
    // The new spelling of the name replaces the old one along with the value, and the field keeps
    // its position in the list.
    it->first = std::move(name);
    it->second = std::move(value);
  }
}

// The head in one pass into `out`, sized first: one allocation for the whole message.
template <class Out>
void HTTPMessage::appendHead(Out& out, size_t roomAfter) const {
  // Twelve bytes hold any 32-bit int in decimal with its sign, which takes at most 11 characters.
  char status[12];
  const std::string_view statusText(
      status,
      isRequest_ ? 0 : static_cast<size_t>(std::to_chars(status, status + sizeof status, statusCode_).ptr - status));
  const std::string_view first = isRequest_ ? std::string_view(method_) : std::string_view(version_);
  const std::string_view second = isRequest_ ? std::string_view(url_) : statusText;
  const std::string_view third = isRequest_ ? std::string_view(version_) : std::string_view(statusDescription_);
  size_t size = first.size() + second.size() + third.size() + 4;  // two blanks and CR LF
  // Example: "GET / HTTP/1.1" is 3+1+8+4 = 16 bytes, one field "Host: a" adds 4+1+4 = 9, and the
  // final blank line adds 2, for 27 in all.
  for (const auto& [name, value] : headers_) size += name.size() + value.size() + 4;
  size += 2;  // the blank line
  const size_t start = out.size();
  // reserve comes before resize so that the roomAfter extra stays available: messageData then
  // appends the body without reallocating.
  out.reserve(start + size + roomAfter);
  out.resize(start + size);
  // The cast lets one template write into the bytes of either std::string or hv::Data.
  char* cursor = reinterpret_cast<char*>(out.data()) + start;
  auto put = [&cursor](std::string_view text) {
    std::memcpy(cursor, text.data(), text.size());
    cursor += text.size();
  };
  // These writes must fill exactly the size summed above; if one changes without the other, the
  // head is written past its end or leaves zeroed bytes.
  put(first), put(" "), put(second), put(" "), put(third), put("\r\n");
  for (const auto& [name, value] : headers_) put(name), put(": "), put(value), put("\r\n");
  put("\r\n");
}

std::string HTTPMessage::headString() const {
  std::string s;
  appendHead(s, 0);
  return s;
}

hv::Data HTTPMessage::messageData(size_t roomAfter) const {
  hv::Data out;
  // The body's size is passed as room, so the insert below fits into the single allocation.
  appendHead(out, body_.size() + roomAfter);
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

const char* HTTPMessage::reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unknown codes give an empty string, never null.
    default: return "";
  }
}
