/*
 * Runs one HTTP connection on a serial queue. It reads a request head line by line, checks its
 * framing, reads any body by Content-Length or in chunks, asks overridable hooks for a response,
 * and writes it: whole, piece by piece as the response supplies data, or as byte ranges. The
 * socket callbacks socketDidReadData, socketDidWriteDataWithTag and socketDidDisconnect drive all
 * of this, and the tag of each read or write selects the next step. Deadlines for the head, the
 * whole request and each answer live here, and every socket timeout is clipped to them; the
 * server's places are told how the connection waits. After an answer the connection either closes
 * or resets its per-request state and reads the next request; its end is posted as a notification.
 */
#include "servers/HTTPConnection.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "hv/clock.h"
#include "hv/notification_center.h"
#include "hv/strings.h"
#include "servers/HTTPFileResponse.h"
#include "servers/HTTPLogging.h"
#include "servers/HTTPServer.h"
#include "servers/HTTPUtilities.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTagConnection = "HTTPConnection";

// The string's bytes only, with no terminator.
hv::Data dataFromString(std::string_view s) { return hv::Data(s.begin(), s.end()); }

// Whether a "Connection" value (a comma-separated list; repeated fields arrive joined
// into one) names `option`, compared without case.
bool connectionHasOption(const std::string* value, std::string_view option) {
  // A missing header (null) names no option.
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Each item is trimmed of spaces and tabs before comparing. Example: "keep-alive, Close"
    // matches "close" on its second item.
    if (hv::equalsIgnoringCase(hv::trimmedView(rest.substr(0, comma), " \t"), option)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Only ASCII digits are accepted: no sign, no spaces, and empty text gives null. The check before
// multiplying refuses overflow, so "18446744073709551616" (UINT64_MAX + 1) gives null at its last
// digit.
std::optional<uint64_t> HTTPConnection::parseContentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Strips a trailing CRLF and reads hex digits. Spaces or tabs may follow, and then only a ';' that
// starts an extension. Examples: "1a;x=y\r\n" gives 26, "1a z" gives null, and a line with no
// digit gives null. A value over UINT64_MAX >> 4 before another digit would overflow, so it gives
// null.
std::optional<uint64_t> HTTPConnection::parseChunkSizeLine(const hv::Data& line) {
  std::string_view s(reinterpret_cast<const char*>(line.data()), line.size());
  if (s.size() >= 2 && s.substr(s.size() - 2) == "\r\n") s.remove_suffix(2);
  uint64_t value = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  if (i == 0) return std::nullopt;
  size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (j < s.size() && s[j] != ';') return std::nullopt;
  return value;
}

namespace {

// For log lines, where a missing URI prints as "(null)".
std::string uriText(const std::optional<std::string>& uri) { return uri ? *uri : std::string("(null)"); }

// Whether an existing path, its links followed, lies in `folder` (or is it).
bool isInsideFolder(const std::string& path, const std::string& folder) {
  // canonical resolves links and needs the path to exist; any error counts as outside.
  std::error_code ec;
  const std::string real = fs::canonical(path, ec).string();
  if (ec) return false;
  std::string realFolder = fs::canonical(folder, ec).string();
  if (ec) return false;
  if (realFolder.empty() || realFolder.back() != '/') realFolder += "/";
  // Adding "/" to the resolved path lets the folder itself match, while "/srv/www2" still fails
  // against "/srv/www/".
  return (real + "/").compare(0, realFolder.size(), realFolder) == 0;
}

// The path of a request target, percent-decoded.
std::optional<std::string> decodedPathOfTarget(const std::string& target) {
  std::string_view t(target);
  size_t scheme = t.find("://");
  if (scheme != std::string_view::npos && t.find('/') > scheme) {
    size_t pathStart = t.find('/', scheme + 3);
    t = pathStart == std::string_view::npos ? std::string_view("/") : t.substr(pathStart);
  }
  size_t end = t.find_first_of("?#");
  if (end != std::string_view::npos) t = t.substr(0, end);
  auto decoded = hvhttp::percentDecode(t);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

HTTPConnection::HTTPConnection(std::shared_ptr<GCDAsyncSocket> newSocket, std::shared_ptr<HTTPConfig> aConfig)
    : asyncSocket_(std::move(newSocket)), config_(std::move(aConfig)), socket_(asyncSocket_) {
  // The queue from the config is shared when given; otherwise the connection gets its own serial
  // queue.
  if (config_ && config_->queue())
    connectionQueue_ = config_->queue();
  else
    connectionQueue_ = hv::DispatchQueue::createSerial("HTTPConnection");
  // request_ exists from the start, so the first head line can be appended to it.
  request_ = HTTPMessage::newEmptyRequest();
  if (auto server = config_ ? config_->server() : nullptr) places_ = server->places();
}

// Separate from the constructor because weak_from_this is empty until a shared_ptr owns the
// connection; it must be called after that.
void HTTPConnection::attachToSocket() {
  if (asyncSocket_) asyncSocket_->setDelegate(weak_from_this(), connectionQueue_);
}

// The delegate is cleared before the disconnect, so no later socket callback targets this
// connection; the response is told last.
HTTPConnection::~HTTPConnection() {
  if (asyncSocket_) {
    asyncSocket_->setDelegate(std::weak_ptr<GCDAsyncSocketDelegate>(), nullptr);
    asyncSocket_->disconnect();
  }
  if (httpResponse_) httpResponse_->connectionDidClose();
}

// Idempotent through started_. It runs startConnection inline when already on the connection
// queue, and otherwise queues it, holding a strong reference.
void HTTPConnection::start() {
  auto begin = [](HTTPConnection& connection) {
    if (connection.started_) return;
    connection.started_ = true;
    connection.startConnection();
  };
  if (connectionQueue_->isCurrent()) return begin(*this);
  auto self = shared_from_this();
  connectionQueue_->async([self, begin] { begin(*self); });
}

// givingWay_ makes requestComplete refuse and stops socketDidReadData after the head; the
// disconnect then ends the connection through socketDidDisconnect.
void HTTPConnection::giveWay() {
  givingWay_ = true;
  if (asyncSocket_) asyncSocket_->disconnect();
}

void HTTPConnection::stop() {
  auto self = shared_from_this();
  connectionQueue_->async([self] {
    // The connection dies through the disconnect callback.
    if (self->asyncSocket_) self->asyncSocket_->disconnect();
  });
}

void HTTPConnection::startConnection() {
  // Heads and small bodies go out at once: waiting to merge them would cost a delayed
  // acknowledgement per request on a kept-alive connection.
  if (asyncSocket_) asyncSocket_->setTCPNoDelay(true);
  // Answers the peer has not taken wait in a buffer of bounded size: a peer that sends
  // requests ahead and reads none holds that much, then its connection waits for room
  // (and may give way, see HTTPServer) instead of answering on into a growing buffer.
  if (asyncSocket_) asyncSocket_->setSendBufferSize(kAnswerSendBuffer);
  // TLS starts only when a subclass reports a secure server and supplies a non-empty certificate
  // array; otherwise the connection stays plain.
  if (isSecureServer()) {
    auto certificates = sslIdentityAndCertificates();
    if (certificates && !certificates->empty() && asyncSocket_) {
      hv::Dictionary settings;
      settings.set(kCFStreamSSLIsServer, hv::Value(true));
      settings.set(kCFStreamSSLCertificates, hv::Value(*certificates));
      settings.set(kCFStreamSSLLevel, hv::Value(kCFStreamSocketSecurityLevelNegotiatedSSL));
      asyncSocket_->startTLS(std::move(settings));
    }
  }
  startReadingRequest();
}

// Reads up to a CRLF, at most maxLength bytes; the deadline goes to the socket together with the
// timeout.
void HTTPConnection::readRequestLine(uint64_t maxLength, double timeout, long tag, std::optional<double> deadline) {
  if (asyncSocket_) asyncSocket_->readDataToData(GCDAsyncSocket::CRLFData(), timeout, maxLength, tag, deadline);
}

void HTTPConnection::tellPlaces(HTTPServerPlaces::Wait wait, double since) {
  if (places_) places_->waits(this, wait, since);
}

void HTTPConnection::startReadingRequest() { readNextRequest(std::nullopt); }

// answeredAt is set when called after an answer (socketDidWriteDataWithTag) and absent for the
// first request. A deadline of 0 means no line of the next request has arrived yet;
// socketDidReadData sets both deadlines on that first line.
void HTTPConnection::readNextRequest(std::optional<double> answeredAt) {
  const double now = answeredAt ? *answeredAt : hv::Clock::shared().monotonic();
  waitStart_ = now;
  headDeadline_ = 0;
  requestDeadline_ = 0;
  // Requests the peer sent ahead belong to the run of answers under way: those here by the
  // time the last answer has gone out whole, read already or still in the kernel. The run,
  // and its bound, end only when the peer has nothing more sent ahead; a peer that waits for
  // each answer before its next request has none, however slowly it takes them. The kernel
  // is asked only while a run is under way or after an answer that waited for room (the
  // peer may have sent more meanwhile): an ordinary keep-alive request costs no call.
  const bool sentAhead =
      asyncSocket_ && (asyncSocket_->hasBufferedBytesToRead() ||
                       ((runSince_ || answerWaitedForRoom_) && asyncSocket_->kernelBytesWaiting() > 0));
  answerWaitedForRoom_ = false;
  placeWaitsForRoom_ = false;
  // answerDeadline_ is kept for as long as a run lasts, so every answer to requests sent ahead
  // shares the deadline set by the run's first write; it is cleared only when nothing was sent
  // ahead.
  if (!sentAhead) {
    answerDeadline_ = 0;
    runSince_.reset();
  } else if (!runSince_) {
    runSince_ = now;
  }
  // Before the first answer the place waits for the first request since the acceptance.
  // A peer that sends requests ahead of their answers holds its place for as long as it
  // takes them: an exchange it leaves unfinished, however busy the connection is meanwhile.
  if (answeredOnce_) {
    const auto wait = runSince_ ? HTTPServerPlaces::Wait::Unfinished : HTTPServerPlaces::Wait::Idle;
    // After an answer the places learn through served; otherwise through tellPlaces with the same
    // wait.
    if (answeredAt && places_)
      places_->served(this, now, wait);
    else
      tellPlaces(wait, now);
  }
  readRequestLine(kMaxHeaderLineLength, kTimeoutReadFirstHeaderLine, HTTP_REQUEST_HEADER);
}

// A false return tells the caller not to reply, which happens only while giving way. Otherwise the
// places learn that the connection is busy: Nothing for a lone request, or Unfinished since the
// run began.
bool HTTPConnection::requestComplete() {
  beganUntold_ = false;  // told below
  if (givingWay_) return false;
  // The next request is here already: sent ahead from this one's wait on. (One still in the
  // kernel is seen when the next read takes it with this one's rest, or starts the run then.)
  if (!runSince_ && asyncSocket_ && asyncSocket_->hasBufferedBytesToRead()) runSince_ = waitStart_;
  if (runSince_)
    tellPlaces(HTTPServerPlaces::Wait::Unfinished, *runSince_);
  else
    tellPlaces(HTTPServerPlaces::Wait::Nothing, waitStart_);
  return true;
}

// Logs when the server's refused-requests log admits another entry, or always when the server is
// gone.
bool HTTPConnection::logsRefusal() const {
  std::shared_ptr<HTTPServer> server = config_ ? config_->server() : nullptr;
  return !server || server->refusedRequestsLog().admit();
}

// The time left of the request deadline, capped at kTimeoutReadBody. Once the deadline has passed,
// the connection disconnects and null is returned, and callers then issue no read.
std::optional<double> HTTPConnection::bodyReadTimeout() {
  const double left = requestDeadline_ - hv::Clock::shared().monotonic();
  if (left > 0) return std::min(left, kTimeoutReadBody);
  if (logsRefusal())
    HTTPLogWarn("{}[{}]: Request not complete within {} seconds", kLogTagConnection, fmt::ptr(this),
                kTimeoutReadRequest);
  if (asyncSocket_) asyncSocket_->disconnect();
  return std::nullopt;
}

void HTTPConnection::readBody(uint64_t length, long tag) {
  auto timeout = bodyReadTimeout();
  if (timeout && asyncSocket_) asyncSocket_->readDataToLength(length, *timeout, tag, requestDeadline_);
}

void HTTPConnection::readBodyLine(uint64_t maxLength, long tag) {
  if (auto timeout = bodyReadTimeout()) readRequestLine(maxLength, *timeout, tag, requestDeadline_);
}

// ---------------------------------------------------------------------------
// Hooks

bool HTTPConnection::supportsMethod(const std::string& method, const std::string&) {
  // Default hooks for subclasses to override; this set answers GET, HEAD and POST.
  return method == "GET" || method == "HEAD" || method == "POST";
}

// PUT expects a body here although supportsMethod refuses it, so a PUT body's framing is checked
// before the 405.
bool HTTPConnection::expectsRequestBodyFromMethod(const std::string& method, const std::string&) {
  return method == "POST" || method == "PUT";
}

bool HTTPConnection::isSecureServer() { return false; }
std::optional<hv::Array> HTTPConnection::sslIdentityAndCertificates() { return std::nullopt; }
bool HTTPConnection::isPasswordProtected(const std::string&) { return false; }
bool HTTPConnection::useDigestAccessAuthentication() { return true; }
std::string HTTPConnection::realm() { return "localhost"; }
std::optional<std::string> HTTPConnection::passwordForUser(const std::string&) { return std::nullopt; }
std::shared_ptr<HTTPWebSocketHook> HTTPConnection::webSocketForURI(const std::string&) { return nullptr; }
void HTTPConnection::prepareForBodyWithSize(uint64_t) {}
void HTTPConnection::processBodyData(const hv::Data&) {}
void HTTPConnection::finishBody() {}
std::optional<uint64_t> HTTPConnection::maximumRequestBodyLength() { return std::nullopt; }

std::vector<std::string> HTTPConnection::directoryIndexFileNames() { return {"index.html", "index.htm"}; }

// Ignores method, body and path and serves the document root's index file; null, which becomes a
// 404, when there is none.
std::shared_ptr<HTTPResponse> HTTPConnection::httpResponseForMethod(const std::string&, const hv::Data&,
                                                                    const std::string&) {
  // The base connection serves the document root's index file, whatever the path.
  auto filePath = filePathForURI("", false);
  if (!filePath) return nullptr;
  std::error_code ec;
  if (!fs::is_regular_file(*filePath, ec)) return nullptr;
  return HTTPFileResponse::create(*filePath, weak_from_this());
}

// ---------------------------------------------------------------------------
// Request helpers

std::map<std::string, std::optional<std::string>> HTTPConnection::parseParams(const std::string& query) {
  std::map<std::string, std::optional<std::string>> result;
  size_t start = 0;
  // `start <= size` also visits the last segment after the final '&'; moving start to size + 1
  // ends the loop. Items without '=' or with an empty key are skipped, and a later duplicate key
  // overwrites an earlier one. Example: "a=1&b&=3&a=2" gives {a: "2"}.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    size_t eq = item.find('=');
    if (item.empty() || eq == std::string::npos || eq == 0) continue;
    auto key = hvhttp::percentDecode(item.substr(0, eq));
    if (!key) continue;
    result[*key] = hvhttp::percentDecode(item.substr(eq + 1));
  }
  return result;
}

// Null when the head is not complete or the URL has no '?'; the fragment is cut from the query.
std::optional<std::map<std::string, std::optional<std::string>>> HTTPConnection::parseGetParams() {
  if (!request_ || !request_->isHeaderComplete()) return std::nullopt;
  auto url = request_->url();
  if (!url) return std::nullopt;
  size_t q = url->find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = url->substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  return parseParams(query);
}

std::optional<std::string> HTTPConnection::requestURI() {
  if (!request_) return std::nullopt;
  return request_->url();
}

// Items take the forms "a-b", "a-" (to the end), "-n" (the last n bytes) or a bare offset, which
// stands for that one byte. Any item that is out of range or unreadable refuses the whole header,
// as do overlapping ranges; the result is sorted. Example with length 1000: "bytes=900-,0-99"
// gives [0,+100) and [900,+100).
std::optional<std::vector<DDRange>> HTTPConnection::parseRangeHeaderValue(const std::string& rangeHeader,
                                                                          uint64_t contentLength) {
  size_t eq = rangeHeader.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string_view unit = hv::trimmedView(std::string_view(rangeHeader).substr(0, eq));
  std::string_view rangeList = hv::trimmedView(std::string_view(rangeHeader).substr(eq + 1));
  if (!hv::equalsIgnoringCase(unit, "bytes")) return std::nullopt;

  std::vector<DDRange> ranges;
  size_t start = 0;
  for (;;) {
    size_t comma = rangeList.find(',', start);
    std::string_view item =
        rangeList.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t dash = item.find('-');
    DDRange range;
    if (dash == std::string_view::npos) {
      uint64_t offset = 0;
      if (!DDNumber::parseStringIntoUInt64(item, &offset) || offset >= contentLength) return std::nullopt;
      range = DDMakeRange(offset, 1);
    } else {
      uint64_t r1 = 0, r2 = 0;
      bool hasR1 = DDNumber::parseStringIntoUInt64(item.substr(0, dash), &r1);
      bool hasR2 = DDNumber::parseStringIntoUInt64(item.substr(dash + 1), &r2);
      if (hasR1 && hasR2) {
        if (r2 < r1 || r2 >= contentLength) return std::nullopt;
        range = DDMakeRange(r1, r2 - r1 + 1);
      } else if (hasR1) {
        if (r1 >= contentLength) return std::nullopt;
        range = DDMakeRange(r1, contentLength - r1);
      } else if (hasR2) {
        if (r2 > contentLength) return std::nullopt;
        range = DDMakeRange(contentLength - r2, r2);
      } else {
        return std::nullopt;
      }
    }
    // A range of no bytes is left out.
    if (range.length > 0) ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ranges.empty()) return std::nullopt;
  // Every pair is compared, so the cost grows with the square of the number of ranges.
  for (size_t i = 0; i < ranges.size(); ++i)
    for (size_t j = i + 1; j < ranges.size(); ++j)
      if (DDIntersectionRange(ranges[i], ranges[j]).length > 0) return std::nullopt;
  std::sort(ranges.begin(), ranges.end(), [](const DDRange& a, const DDRange& b) { return ddrangeCompare(a, b) < 0; });
  return ranges;
}

bool HTTPConnection::parseRangeRequest(const std::string& rangeHeader, uint64_t contentLength) {
  auto parsed = parseRangeHeaderValue(rangeHeader, contentLength);
  // A refused header leaves no ranges behind: the whole response is sent.
  ranges_.reset();
  rangeIndex_ = 0;
  if (!parsed) return false;
  ranges_ = std::move(*parsed);
  return true;
}

// The target is decoded, joined to the document root, normalised, and must still start with the
// root. A folder is replaced by its first index file, and links are checked by resolving them.
// Example: root "/srv/www/", target "/a/../b%20c" gives "/srv/www/b c", while "/../etc" normalises
// to "/etc" and is refused.
std::optional<std::string> HTTPConnection::filePathForURI(const std::string& path, bool allowDirectory) {
  if (!config_ || !config_->documentRoot()) {
    HTTPLogWarn("{}[{}]: No configured document root", kLogTagConnection, fmt::ptr(this));
    return std::nullopt;
  }
  std::string documentRoot = *config_->documentRoot();
  if (documentRoot.empty() || documentRoot.front() != '/') {
    HTTPLogWarn("{}[{}]: Document root is invalid file path", kLogTagConnection, fmt::ptr(this));
    return std::nullopt;
  }
  std::optional<std::string> relativePath = path.empty() ? std::optional<std::string>("/") : decodedPathOfTarget(path);
  if (!relativePath) return std::nullopt;

  // lexically_normal resolves ".." before the prefix test, and trailing slashes are then dropped.
  std::string fullPath = fs::path(documentRoot + "/" + *relativePath).lexically_normal().string();
  while (fullPath.size() > 1 && fullPath.back() == '/') fullPath.pop_back();
  // Example: "/" gives "/srv/www" after the trim, which would fail the "/srv/www/" prefix test, so
  // a slash is put back.
  if (*relativePath == "/") fullPath += "/";

  std::string rootPrefix = documentRoot;
  if (rootPrefix.back() != '/') rootPrefix += "/";
  if (fullPath.compare(0, rootPrefix.size(), rootPrefix) != 0) {
    if (logsRefusal()) HTTPLogWarn("{}[{}]: Request for file outside document root", kLogTagConnection, fmt::ptr(this));
    return std::nullopt;
  }
  std::error_code ec;
  std::string chosen = fullPath;
  // Without allowDirectory a folder gives its first index file that exists and is not a folder, or
  // null when none does.
  if (!allowDirectory && fs::is_directory(fullPath, ec)) {
    std::optional<std::string> index;
    for (const auto& name : directoryIndexFileNames()) {
      fs::path candidate = fs::path(fullPath) / name;
      if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) {
        index = candidate.string();
        break;
      }
    }
    if (!index) return std::nullopt;
    chosen = *index;
  }
  // Links may not lead out of the document root: checked on the path handed back, the
  // index file chosen inside a folder included.
  if (fs::exists(chosen, ec) && !isInsideFolder(chosen, documentRoot)) {
    if (logsRefusal()) HTTPLogWarn("{}[{}]: Request for file outside document root", kLogTagConnection, fmt::ptr(this));
    return std::nullopt;
  }
  return chosen;
}

// ---------------------------------------------------------------------------
// Reading a request

void HTTPConnection::socketDidReadData(const std::shared_ptr<GCDAsyncSocket>&, hv::Data data, long tag) {
  // Ignored once request_ is gone, as after finishResponse or a WebSocket handover.
  if (!request_) return;
  if (tag == HTTP_REQUEST_HEADER) {
    // After an answer the peer has begun its next request: an unfinished exchange. The
    // places are told when this turn ends without the request whole; a request that is
    // whole in it tells them what comes next instead (the places are asked only between
    // the connections' turns, on this queue).
    struct TellBegun {
      // A guard object, so every return from this turn of the head reports a begun request that
      // was not yet reported.
      HTTPConnection& connection;
      ~TellBegun() {
        if (!connection.beganUntold_) return;
        connection.beganUntold_ = false;
        connection.tellPlaces(HTTPServerPlaces::Wait::Unfinished, connection.waitStart_);
      }
    } tellBegun{*this};
    // The first line of a request sets both deadlines (reset to 0 in readNextRequest). A begun
    // request is reported only after an earlier answer and outside a run, since a run has already
    // reported Unfinished.
    if (headDeadline_ == 0) {
      const double firstLine = hv::Clock::shared().monotonic();
      headDeadline_ = firstLine + kTimeoutReadHead;
      requestDeadline_ = firstLine + kTimeoutReadRequest;
      beganUntold_ = answeredOnce_ && !runSince_;
    }
    // The lines of the head that have arrived with this one are taken from the socket's
    // buffer at once, into a buffer the connection keeps; each is checked as if it had come
    // through its own read.
    const hv::Data* line = &data;
    // Drains the head lines already buffered in the socket, checking each and counting it against
    // kMaxHeaderLines. When no whole line is buffered, a read with a timeout clipped to the head
    // deadline is issued and this turn ends; its callback comes back here.
    for (;;) {
      // A line the message refuses is answered 400, and the connection closes.
      if (!request_->appendData(*line)) {
        if (logsRefusal()) HTTPLogWarn("{}[{}]: Malformed request", kLogTagConnection, fmt::ptr(this));
        handleInvalidRequest(*line);
        return;
      }
      if (request_->isHeaderComplete()) break;
      numHeaderLines_++;
      if (numHeaderLines_ > kMaxHeaderLines) {
        if (asyncSocket_) asyncSocket_->disconnect();
        return;
      }
      if (!asyncSocket_ ||
          !asyncSocket_->takeBufferedDataToData(GCDAsyncSocket::CRLFData(), kMaxHeaderLineLength, headLine_)) {
        const double left = headDeadline_ - hv::Clock::shared().monotonic();
        if (left <= 0) {
          if (logsRefusal())
            HTTPLogWarn("{}[{}]: Request head not complete within {} seconds", kLogTagConnection, fmt::ptr(this),
                        kTimeoutReadHead);
          if (asyncSocket_) asyncSocket_->disconnect();
          return;
        }
        readRequestLine(kMaxHeaderLineLength, std::min(left, kTimeoutReadSubsequentHeaderLine), HTTP_REQUEST_HEADER,
                        headDeadline_);
        return;
      }
      line = &headLine_;
    }
    // A connection that gives way to a new one stops here.
    if (givingWay_) return;

    std::string method(request_->methodView());
    std::string uri(request_->urlView());
    const std::string* transferEncoding = request_->headerFieldValue("Transfer-Encoding");
    const std::string* contentLength = request_->headerFieldValue("Content-Length");
    bool expectsUpload = expectsRequestBodyFromMethod(method, uri);

    // A body framed by a transfer coding and by a length at once, or a coded body where
    // none is expected, could be read another way by a peer in front of this one, and a
    // second request hidden in it: refused, and the connection closes.
    if (transferEncoding && (contentLength || !expectsUpload)) {
      if (logsRefusal())
        HTTPLogWarn("{}[{}]: Request body framed by Transfer-Encoding {}", kLogTagConnection, fmt::ptr(this),
                    contentLength ? "and Content-Length" : "where none is expected");
      handleInvalidRequest(std::nullopt);
      return;
    }

    if (expectsUpload) {
      // Only "chunked", in any case, means chunks. Any other coding on an upload ends at the
      // missing Content-Length below (the two together are refused above), and so gets a 400.
      bool chunked = transferEncoding && hv::equalsIgnoringCase(*transferEncoding, "Chunked");
      if (chunked) {
        // UINT64_MAX stands for a length not known ahead: the total-size check below is skipped,
        // and each chunk is checked on its own instead.
        requestContentLength_ = UINT64_MAX;
      } else {
        if (!contentLength) {
          if (logsRefusal())
            HTTPLogWarn("{}[{}]: Method expects request body, but had no specified Content-Length", kLogTagConnection,
                        fmt::ptr(this));
          handleInvalidRequest(std::nullopt);
          return;
        }
        auto parsed = parseContentLength(*contentLength);
        if (!parsed) {
          if (logsRefusal())
            HTTPLogWarn("{}[{}]: Unable to parse Content-Length header into a valid number", kLogTagConnection,
                        fmt::ptr(this));
          handleInvalidRequest(std::nullopt);
          return;
        }
        requestContentLength_ = *parsed;
      }
      if (!supportsMethod(method, uri)) {
        handleUnknownMethod(method);
        return;
      }
      auto maxBody = maximumRequestBodyLength();
      if (!chunked && maxBody && requestContentLength_ > *maxBody) {
        handleRequestEntityTooLarge();
        return;
      }
      requestContentLengthReceived_ = 0;
      prepareForBodyWithSize(requestContentLength_);
      // A declared length of zero is answered at once, with no body read.
      if (requestContentLength_ > 0) {
        if (chunked)
          readBodyLine(kMaxChunkLineLength, HTTP_REQUEST_CHUNK_SIZE);
        else
          readBody(std::min(requestContentLength_, kPostChunkSize), HTTP_REQUEST_BODY);
      } else {
        if (!requestComplete()) return;
        try {
          finishBody();
          replyToHTTPRequest(*line);
        } catch (const std::exception& e) {
          HTTPLogError("Exception in getAcrobatMessage - {}", e.what());
          // No answer and no further read would come: do not leave the peer waiting.
          if (asyncSocket_) asyncSocket_->disconnectAfterWriting();
        } catch (...) {
          HTTPLogError("Exception in getAcrobatMessage - {}", "unknown exception");
          if (asyncSocket_) asyncSocket_->disconnectAfterWriting();
        }
      }
    } else {
      if (contentLength) {
        auto parsed = parseContentLength(*contentLength);
        if (!parsed) {
          if (logsRefusal())
            HTTPLogWarn("{}[{}]: Unable to parse Content-Length header into a valid number", kLogTagConnection,
                        fmt::ptr(this));
          handleInvalidRequest(std::nullopt);
          return;
        }
        if (*parsed != 0) {
          if (logsRefusal())
            HTTPLogWarn("{}[{}]: Method not expecting request body had non-zero Content-Length", kLogTagConnection,
                        fmt::ptr(this));
          handleInvalidRequest(std::nullopt);
          return;
        }
      }
      // A method with no body may carry Content-Length only as 0; anything else gets a 400.
      requestContentLength_ = 0;
      requestContentLengthReceived_ = 0;
      if (!requestComplete()) return;
      // Unlike the upload branch, the method is checked only after the request has been counted
      // complete.
      if (!supportsMethod(method, uri)) {
        handleUnknownMethod(method);
      } else {
        replyToHTTPRequest(*line);
      }
    }
    return;
  }

  if (tag == HTTP_REQUEST_BODY) {
    // The body comes in reads of at most kPostChunkSize bytes, and the reply follows the read that
    // brings the count up to the declared length.
    requestContentLengthReceived_ += data.size();
    processBodyData(data);
    if (requestContentLengthReceived_ < requestContentLength_) {
      uint64_t bytesLeft = requestContentLength_ - requestContentLengthReceived_;
      readBody(std::min(bytesLeft, kPostChunkSize), HTTP_REQUEST_BODY);
    } else if (requestComplete()) {
      finishBody();
      replyToHTTPRequest(data);
    }
    return;
  }

  if (tag == HTTP_REQUEST_CHUNK_SIZE) {
    auto size = parseChunkSizeLine(data);
    if (!size) {
      if (logsRefusal())
        HTTPLogWarn("{}[{}]: Method expects chunk size, but received something else", kLogTagConnection,
                    fmt::ptr(this));
      handleInvalidRequest(std::nullopt);
      return;
    }
    requestChunkSize_ = *size;
    requestChunkSizeReceived_ = 0;
    auto maxBody = maximumRequestBodyLength();
    // Written as a subtraction so the sum cannot overflow. Example: limit 100, received 60, chunk
    // 50: 60 > 100 - 50, so the answer is 413.
    if (maxBody && (requestChunkSize_ > *maxBody || requestContentLengthReceived_ > *maxBody - requestChunkSize_)) {
      handleRequestEntityTooLarge();
      return;
    }
    // A size of zero is the last chunk; the footer lines follow.
    if (requestChunkSize_ > 0)
      readBody(std::min(requestChunkSize_, kPostChunkSize), HTTP_REQUEST_CHUNK_DATA);
    else
      readBodyLine(kMaxHeaderLineLength, HTTP_REQUEST_CHUNK_FOOTER);
    return;
  }

  if (tag == HTTP_REQUEST_CHUNK_DATA) {
    requestContentLengthReceived_ += data.size();
    requestChunkSizeReceived_ += data.size();
    processBodyData(data);
    if (requestChunkSizeReceived_ < requestChunkSize_) {
      uint64_t bytesLeft = requestChunkSize_ - requestChunkSizeReceived_;
      readBody(std::min(bytesLeft, kPostChunkSize), HTTP_REQUEST_CHUNK_DATA);
    } else {
      // After the chunk's data exactly two bytes, CRLF, must follow before the next size line.
      readBody(2, HTTP_REQUEST_CHUNK_TRAILER);
    }
    return;
  }

  if (tag == HTTP_REQUEST_CHUNK_TRAILER) {
    if (data.size() == 2 && data[0] == '\r' && data[1] == '\n') {
      readBodyLine(kMaxChunkLineLength, HTTP_REQUEST_CHUNK_SIZE);
    } else {
      if (logsRefusal())
        HTTPLogWarn("{}[{}]: Method expects chunk trailer, but is missing", kLogTagConnection, fmt::ptr(this));
      handleInvalidRequest(std::nullopt);
    }
    return;
  }

  if (tag == HTTP_REQUEST_CHUNK_FOOTER) {
    numHeaderLines_++;
    if (numHeaderLines_ > kMaxHeaderLines) {
      if (asyncSocket_) asyncSocket_->disconnect();
      return;
    }
    // A line of three or more bytes is a trailer field and is skipped, counting toward
    // kMaxHeaderLines; a shorter line, the bare CRLF, ends the body.
    if (data.size() >= 3) {
      readBodyLine(kMaxHeaderLineLength, HTTP_REQUEST_CHUNK_FOOTER);
    } else if (requestComplete()) {
      finishBody();
      replyToHTTPRequest(data);
    }
  }
}

// ---------------------------------------------------------------------------
// Replying

void HTTPConnection::replyToHTTPRequest(const hv::Data& data) {
  // The steps run in order: version, Origin, WebSocket upgrade, authentication, then the response
  // hook.
  const std::string_view version = request_->versionView();
  if (version != HTTPVersion1_1 && version != HTTPVersion1_0) {
    handleVersionNotSupported(std::string(version));
    return;
  }
  std::string uri(request_->urlView());

  // Pages in a browser may not reach the local listener.
  if (const std::string* origin = request_->headerFieldValue("Origin")) {
    // Any Origin header, whatever its value, gets a 403.
    handleForbiddenOrigin(*origin);
    return;
  }

  // webSocketForURI must make the WebSocket the socket's delegate; if this connection is still the
  // delegate, the socket is dropped. asyncSocket_ is then cleared, so neither die nor the
  // destructor disconnects a socket the WebSocket now uses.
  if (HTTPWebSocketHook::isWebSocketRequest(*request_)) {
    auto ws = webSocketForURI(uri);
    if (!ws) {
      handleResourceNotFound();
      return;
    }
    ws->start();
    if (config_) {
      if (auto server = config_->server()) server->addWebSocket(ws);
    }
    if (asyncSocket_) {
      auto socketDelegate = asyncSocket_->delegate().lock();
      if (socketDelegate.get() == static_cast<GCDAsyncSocketDelegate*>(this)) {
        HTTPLogWarn("{}[{}]: WebSocket forgot to set itself as socket delegate", kLogTagConnection, fmt::ptr(this));
        asyncSocket_->disconnect();
        return;
      }
    }
    // The WebSocket owns the socket now.
    asyncSocket_.reset();
    die();
    return;
  }

  // Authentication is checked only for paths reported as protected.
  if (isPasswordProtected(uri) && !isAuthenticated()) {
    handleAuthenticationFailed();
    return;
  }

  std::string method(request_->methodView());
  try {
    // An exception from the hook is treated like a null response and answered 404.
    httpResponse_ = httpResponseForMethod(method, data, uri);
  } catch (const std::exception& e) {
    HTTPLogError("Exception in getAcrobatMessage - {}", e.what());
    httpResponse_.reset();
  } catch (...) {
    HTTPLogError("Exception in getAcrobatMessage - {}", "unknown exception");
    httpResponse_.reset();
  }
  if (!httpResponse_) {
    handleResourceNotFound();
    return;
  }
  sendResponseHeadersAndBody();
}

// One range: the body is that range alone, and Content-Range gives its first and last byte
// (DDMaxRange minus one) and the full length.
HTTPMessage HTTPConnection::newUniRangeResponse(uint64_t contentLength) {
  HTTPMessage response = HTTPMessage::initResponseWithStatusCode(206, std::nullopt, HTTPVersion1_1);
  const DDRange& range = (*ranges_)[0];
  response.setHeaderField("Content-Length", std::to_string(range.length));
  std::string rangeStr = fmt::format("{}-{}", range.location, DDMaxRange(range) - 1);
  response.setHeaderField("Content-Range", fmt::format("bytes {}/{}", rangeStr, contentLength));
  return response;
}

// Each part's header is built now and kept in ranges_headers_, for writing between the parts'
// bytes later. Content-Length adds up every part header, every part's bytes and the closing
// boundary, so it matches what the continue methods write. The boundary is a new UUID for each
// response.
HTTPMessage HTTPConnection::newMultiRangeResponse(uint64_t contentLength) {
  HTTPMessage response = HTTPMessage::initResponseWithStatusCode(206, std::nullopt, HTTPVersion1_1);
  ranges_headers_.clear();
  ranges_boundry_ = hvhttp::newUUIDString();
  uint64_t actualContentLength = 0;
  for (const DDRange& range : *ranges_) {
    std::string rangeStr = fmt::format("{}-{}", range.location, DDMaxRange(range) - 1);
    std::string contentRangeVal = fmt::format("bytes {}/{}", rangeStr, contentLength);
    std::string header = fmt::format("\r\n--{}\r\nContent-Range: {}\r\n\r\n", ranges_boundry_, contentRangeVal);
    hv::Data headerData = dataFromString(header);
    actualContentLength += headerData.size() + range.length;
    ranges_headers_.push_back(std::move(headerData));
  }
  actualContentLength += fmt::format("\r\n--{}--\r\n", ranges_boundry_).size();
  response.setHeaderField("Content-Length", std::to_string(actualContentLength));
  response.setHeaderField("Content-Type", fmt::format("multipart/byteranges; boundary={}", ranges_boundry_));
  return response;
}

// The size line of a chunk in hex: 4096 gives "1000\r\n".
hv::Data HTTPConnection::chunkedTransferSizeLineForLength(uint64_t length) {
  return dataFromString(fmt::format("{:x}\r\n", length));
}

// Ends the last chunk's data with CRLF, then sends the zero-size chunk and the blank line.
hv::Data HTTPConnection::chunkedTransferFooter() { return dataFromString("\r\n0\r\n\r\n"); }

// The first write of an answer starts answerDeadline_, and each write's timeout is clipped to what
// is left of it. Example: with 20 seconds left and a write timeout of 60, the socket gets 20; with
// none left, the connection disconnects.
void HTTPConnection::writeResponseData(hv::Data data, double timeout, long tag) {
  if (!asyncSocket_) return;
  const double now = hv::Clock::shared().monotonic();
  if (answerDeadline_ == 0) answerDeadline_ = now + kTimeoutWriteAnswer;
  const double left = answerDeadline_ - now;
  if (left <= 0) {
    if (logsRefusal())
      HTTPLogWarn("{}[{}]: Answer not taken within {} seconds", kLogTagConnection, fmt::ptr(this), kTimeoutWriteAnswer);
    asyncSocket_->disconnect();
    return;
  }
  // The deadline holds for a write queued behind another (a body behind its head) too.
  asyncSocket_->writeData(std::move(data), std::min(timeout, left), tag, answerDeadline_);
}

// An empty piece means the response has nothing ready yet, so nothing is written and
// responseHasAvailableData resumes the sending. Each body's size is recorded for writeQueueSize,
// and the write's tag picks the step that follows it.
void HTTPConnection::sendStandardBodyPiece(hv::Data data) {
  bool isChunked = httpResponse_->isChunked();
  if (data.empty()) {
    // A chunked body that ends without a last piece still needs its last chunk.
    if (isChunked && httpResponse_->isDone())
      writeResponseData(dataFromString("0\r\n\r\n"), kTimeoutWriteHead, HTTP_RESPONSE);
    return;
  }
  responseDataSizes_.push_back(data.size());
  if (isChunked) {
    writeResponseData(chunkedTransferSizeLineForLength(data.size()), kTimeoutWriteHead, HTTP_CHUNKED_RESPONSE_HEADER);
    writeResponseData(std::move(data), kTimeoutWriteBody, HTTP_CHUNKED_RESPONSE_BODY);
    // The last chunk's CRLF and the terminating chunk go out in one write tagged HTTP_RESPONSE;
    // otherwise the bare CRLF's completion asks for more.
    if (httpResponse_->isDone())
      writeResponseData(chunkedTransferFooter(), kTimeoutWriteHead, HTTP_RESPONSE);
    else
      writeResponseData(GCDAsyncSocket::CRLFData(), kTimeoutWriteHead, HTTP_CHUNKED_RESPONSE_FOOTER);
  } else {
    long tag = httpResponse_->isDone() ? HTTP_RESPONSE : HTTP_PARTIAL_RESPONSE_BODY;
    writeResponseData(std::move(data), kTimeoutWriteBody, tag);
  }
}

// A response that delays its headers returns here and calls back through responseHasAvailableData;
// sentResponseHeaders_ is still false then, so this runs again.
void HTTPConnection::sendResponseHeadersAndBody() {
  if (!httpResponse_) return;
  if (httpResponse_->delayResponseHeaders()) return;

  bool isChunked = httpResponse_->isChunked();
  uint64_t contentLength = isChunked ? 0 : httpResponse_->contentLength();
  bool isZeroLengthResponse = !isChunked && contentLength == 0;

  // Ranges apply only to bodies of known length; a Range header that is refused gives a plain full
  // response.
  ranges_.reset();
  const std::string* rangeHeader = request_->headerFieldValue("Range");
  const bool ranged = !isChunked && rangeHeader && parseRangeRequest(*rangeHeader, contentLength);
  // Made in place: the message is not moved or copied on its way.
  HTTPMessage response =
      ranged ? (ranges_->size() == 1 ? newUniRangeResponse(contentLength) : newMultiRangeResponse(contentLength))
             : HTTPMessage::initResponseWithStatusCode(httpResponse_->status().value_or(200), std::nullopt,
                                                       HTTPVersion1_1);
  if (!ranged) {
    if (isChunked)
      response.setHeaderField("Transfer-Encoding", "chunked");
    else
      response.setHeaderField("Content-Length", std::to_string(contentLength));
  }

  bool isHeadRequest = request_->methodView() == "HEAD";
  // A small whole body goes out in the head's write (below): room for it now.
  const size_t bodyRoom = !isHeadRequest && !ranges_ && !isChunked && contentLength <= kSmallBodyInHead
                              ? static_cast<size_t>(contentLength)
                              : 0;
  hv::Data responseData = preprocessResponse(response, bodyRoom);

  // HEAD and empty bodies get the head alone; HEAD keeps the full Content-Length.
  if (isHeadRequest || isZeroLengthResponse) {
    writeResponseData(std::move(responseData), kTimeoutWriteHead, HTTP_RESPONSE);
    sentResponseHeaders_ = true;
    return;
  }
  if (!ranges_ && !isChunked) {
    // An asynchronous response gives nothing on its first read, so the head goes alone and
    // sendStandardBodyPiece writes nothing until data arrives.
    hv::Data data = httpResponse_->readDataOfLength(kReadChunkSize);
    if (!data.empty() && httpResponse_->isDone()) {
      // The whole answer in one write.
      responseDataSizes_.push_back(data.size());
      responseData.insert(responseData.end(), data.begin(), data.end());
      writeResponseData(std::move(responseData), kTimeoutWriteBody, HTTP_RESPONSE);
      sentResponseHeaders_ = true;
      return;
    }
    writeResponseData(std::move(responseData), kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
    sentResponseHeaders_ = true;
    sendStandardBodyPiece(std::move(data));
    return;
  }
  writeResponseData(std::move(responseData), kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
  sentResponseHeaders_ = true;

  if (!ranges_) {
    sendStandardBodyPiece(httpResponse_->readDataOfLength(kReadChunkSize));
  } else if (ranges_->size() == 1) {
    // Seeks to the range and reads up to kReadChunkSize of it. If the whole range arrives,
    // HTTP_RESPONSE ends the answer; an empty read waits for responseHasAvailableData.
    const DDRange range = (*ranges_)[0];
    httpResponse_->setOffset(range.location);
    uint64_t bytesToRead = std::min(range.length, kReadChunkSize);
    hv::Data data = httpResponse_->readDataOfLength(bytesToRead);
    if (!data.empty()) {
      responseDataSizes_.push_back(data.size());
      long tag = data.size() == range.length ? HTTP_RESPONSE : HTTP_PARTIAL_RANGE_RESPONSE_BODY;
      writeResponseData(std::move(data), kTimeoutWriteBody, tag);
    }
  } else {
    // The first part's header goes out ahead of its bytes, and later parts follow in
    // continueSendingMultiRangeResponseBody.
    const DDRange range = (*ranges_)[0];
    writeResponseData(ranges_headers_[0], kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
    httpResponse_->setOffset(range.location);
    uint64_t bytesToRead = std::min(range.length, kReadChunkSize);
    hv::Data data = httpResponse_->readDataOfLength(bytesToRead);
    if (!data.empty()) {
      responseDataSizes_.push_back(data.size());
      writeResponseData(std::move(data), kTimeoutWriteBody, HTTP_PARTIAL_RANGES_RESPONSE_BODY);
    }
  }
}

// Sizes are removed as body writes complete, so this sums the body bytes queued but not yet
// written.
uint64_t HTTPConnection::writeQueueSize() const {
  uint64_t result = 0;
  for (uint64_t size : responseDataSizes_) result += size;
  return result;
}

// Tops the queue up to kMaxWriteQueueSize. Example: with q bytes queued it asks the response for
// kMaxWriteQueueSize minus q.
void HTTPConnection::continueSendingStandardResponseBody() {
  if (!httpResponse_) return;
  uint64_t queued = writeQueueSize();
  if (queued >= kMaxWriteQueueSize) return;
  sendStandardBodyPiece(httpResponse_->readDataOfLength(kMaxWriteQueueSize - queued));
}

void HTTPConnection::continueSendingSingleRangeResponseBody() {
  if (!httpResponse_ || !ranges_ || ranges_->empty()) return;
  uint64_t queued = writeQueueSize();
  if (queued >= kMaxWriteQueueSize) return;
  const DDRange range = (*ranges_)[0];
  uint64_t offset = httpResponse_->offset();
  // Progress comes from the response's offset. Example: a range at 100 of length 50 with offset
  // 130 gives 30 read and 20 left.
  uint64_t bytesRead = offset > range.location ? offset - range.location : 0;
  uint64_t bytesLeft = range.length > bytesRead ? range.length - bytesRead : 0;
  if (bytesLeft == 0) return;
  uint64_t bytesToRead = std::min(bytesLeft, kMaxWriteQueueSize - queued);
  hv::Data data = httpResponse_->readDataOfLength(bytesToRead);
  if (data.empty()) return;
  responseDataSizes_.push_back(data.size());
  long tag = data.size() == bytesLeft ? HTTP_RESPONSE : HTTP_PARTIAL_RANGE_RESPONSE_BODY;
  writeResponseData(std::move(data), kTimeoutWriteBody, tag);
}

void HTTPConnection::continueSendingMultiRangeResponseBody() {
  if (!httpResponse_ || !ranges_) return;
  uint64_t queued = writeQueueSize();
  if (queued >= kMaxWriteQueueSize) return;
  const DDRange range = (*ranges_)[static_cast<size_t>(rangeIndex_)];
  uint64_t offset = httpResponse_->offset();
  uint64_t bytesRead = offset > range.location ? offset - range.location : 0;
  uint64_t bytesLeft = range.length > bytesRead ? range.length - bytesRead : 0;
  if (bytesLeft > 0) {
    uint64_t bytesToRead = std::min(bytesLeft, kMaxWriteQueueSize - queued);
    hv::Data data = httpResponse_->readDataOfLength(bytesToRead);
    if (data.empty()) return;
    responseDataSizes_.push_back(data.size());
    writeResponseData(std::move(data), kTimeoutWriteBody, HTTP_PARTIAL_RANGES_RESPONSE_BODY);
    return;
  }
  // When the current part is done, the next part's header, seek and first read follow; after the
  // last part, the closing boundary, tagged HTTP_RESPONSE, ends the answer.
  if (static_cast<size_t>(++rangeIndex_) < ranges_->size()) {
    writeResponseData(ranges_headers_[static_cast<size_t>(rangeIndex_)], kTimeoutWriteHead,
                      HTTP_PARTIAL_RESPONSE_HEADER);
    const DDRange next = (*ranges_)[static_cast<size_t>(rangeIndex_)];
    httpResponse_->setOffset(next.location);
    uint64_t bytesToRead = std::min(next.length, kMaxWriteQueueSize - queued);
    hv::Data data = httpResponse_->readDataOfLength(bytesToRead);
    if (data.empty()) return;
    responseDataSizes_.push_back(data.size());
    writeResponseData(std::move(data), kTimeoutWriteBody, HTTP_PARTIAL_RANGES_RESPONSE_BODY);
  } else {
    writeResponseData(dataFromString(fmt::format("\r\n--{}--\r\n", ranges_boundry_)), kTimeoutWriteHead, HTTP_RESPONSE);
  }
}

// ---------------------------------------------------------------------------
// Error answers

void HTTPConnection::handleVersionNotSupported(const std::string& version) {
  if (logsRefusal())
    HTTPLogWarn("HTTP Server: Error 505 - Version Not Supported: {} ({})", version, uriText(requestURI()));
  writeEmptyErrorResponse(505, false);
}

// 401 with a Digest or Basic challenge according to useDigestAccessAuthentication.
void HTTPConnection::handleAuthenticationFailed() {
  HTTPMessage response = HTTPMessage::initResponseWithStatusCode(401, std::nullopt, HTTPVersion1_1);
  response.setHeaderField("Content-Length", "0");
  if (useDigestAccessAuthentication())
    addDigestAuthChallenge(response);
  else
    addBasicAuthChallenge(response);
  writeResponseData(preprocessErrorResponse(response), kTimeoutWriteError, HTTP_RESPONSE);
}

// An error reply without a body; `closeAfter` ends the connection once it is written.
void HTTPConnection::writeEmptyErrorResponse(int status, bool closeAfter) {
  // With closeAfter the HTTP_FINAL_RESPONSE tag makes socketDidWriteDataWithTag disconnect,
  // whatever the request asked for.
  HTTPMessage response = HTTPMessage::initResponseWithStatusCode(status, std::nullopt, HTTPVersion1_1);
  response.setHeaderField("Content-Length", "0");
  if (closeAfter) response.setHeaderField("Connection", "close");
  writeResponseData(preprocessErrorResponse(response), kTimeoutWriteError,
                    closeAfter ? HTTP_FINAL_RESPONSE : HTTP_RESPONSE);
}

// Closes after answering, since after a malformed request the bytes that follow cannot be framed
// as a next request.
void HTTPConnection::handleInvalidRequest(const std::optional<hv::Data>&) {
  if (logsRefusal()) HTTPLogWarn("HTTP Server: Error 400 - Bad Request ({})", uriText(requestURI()));
  writeEmptyErrorResponse(400, true);
}

void HTTPConnection::handleUnknownMethod(const std::string& method) {
  if (logsRefusal()) HTTPLogWarn("HTTP Server: Error 405 - Method Not Allowed: {} ({})", method, uriText(requestURI()));
  writeEmptyErrorResponse(405, true);
}

// 404 keeps the connection open for the next request.
void HTTPConnection::handleResourceNotFound() { writeEmptyErrorResponse(404, false); }

void HTTPConnection::handleRequestEntityTooLarge() {
  if (logsRefusal()) HTTPLogWarn("HTTP Server: Error 413 - Request Entity Too Large ({})", uriText(requestURI()));
  writeEmptyErrorResponse(413, true);
}

void HTTPConnection::handleForbiddenOrigin(const std::string& origin) {
  if (logsRefusal()) HTTPLogWarn("HTTP Server: Error 403 - Forbidden: Origin {} ({})", origin, uriText(requestURI()));
  writeEmptyErrorResponse(403, false);
}

std::string HTTPConnection::dateAsString(double secondsSince1970) { return hvhttp::httpDateString(secondsSince1970); }

// The response's own headers are set after the defaults, so they can replace Date or
// Accept-Ranges. The closing decision is stored, so that socketDidWriteDataWithTag acts on what
// the peer was told.
hv::Data HTTPConnection::preprocessResponse(HTTPMessage& response, size_t roomAfter) {
  response.setHeaderField("Date", dateAsString(hv::Clock::shared().now()));
  response.setHeaderField("Accept-Ranges", "bytes");
  if (httpResponse_) {
    for (auto& [name, value] : httpResponse_->httpHeaders()) response.setHeaderField(name, value);
  }
  // The connection closes after this answer: the peer is told, so it sends nothing more on it.
  closesAfterAnswer_ = shouldDie();
  if (*closesAfterAnswer_) response.setHeaderField("Connection", "close");
  return response.messageData(roomAfter);
}

hv::Data HTTPConnection::preprocessErrorResponse(HTTPMessage& response) { return preprocessResponse(response); }

// ---------------------------------------------------------------------------
// Responses calling back

void HTTPConnection::responseHasAvailableData(HTTPResponse* sender) {
  // May be called from another queue, such as a file response's read queue, so the work moves to
  // the connection's queue. Holding the sender alive keeps its address from being reused before
  // the comparison; a sender that is no longer httpResponse_ is ignored.
  auto keep = sender ? sender->weak_from_this().lock() : nullptr;
  auto self = shared_from_this();
  connectionQueue_->async([self, sender, keep] {
    if (!sender || sender != self->httpResponse_.get()) {
      HTTPLogWarn("{}[{}]: {} - Sender is not current httpResponse", kLogTagConnection, fmt::ptr(self.get()),
                  "responseHasAvailableData:");
      return;
    }
    if (!self->sentResponseHeaders_) {
      self->sendResponseHeadersAndBody();
    } else if (!self->ranges_) {
      self->continueSendingStandardResponseBody();
    } else if (self->ranges_->size() == 1) {
      self->continueSendingSingleRangeResponseBody();
    } else {
      self->continueSendingMultiRangeResponseBody();
    }
  });
}

// A response that fails ends the connection once pending writes are out, since its body cannot be
// completed.
void HTTPConnection::responseDidAbort(HTTPResponse* sender) {
  auto keep = sender ? sender->weak_from_this().lock() : nullptr;
  auto self = shared_from_this();
  connectionQueue_->async([self, sender, keep] {
    if (!sender || sender != self->httpResponse_.get()) {
      HTTPLogWarn("{}[{}]: {} - Sender is not current httpResponse", kLogTagConnection, fmt::ptr(self.get()),
                  "responseDidAbort:");
      return;
    }
    if (self->asyncSocket_) self->asyncSocket_->disconnectAfterWriting();
  });
}

// ---------------------------------------------------------------------------
// Writing done, closing

void HTTPConnection::socketDidWriteDataWithTag(const std::shared_ptr<GCDAsyncSocket>&, long tag) {
  // Each tag selects the next step. A chunk's data only removes its size, and more is asked for
  // after its trailing CRLF (the footer tag); head writes and other tags fall to default and do
  // nothing.
  bool doneSendingResponse = false;
  auto popSize = [this] {
    if (!responseDataSizes_.empty()) responseDataSizes_.pop_front();
  };
  switch (tag) {
    case HTTP_PARTIAL_RESPONSE_BODY:
      popSize();
      continueSendingStandardResponseBody();
      break;
    case HTTP_CHUNKED_RESPONSE_BODY: popSize(); break;
    case HTTP_CHUNKED_RESPONSE_FOOTER: continueSendingStandardResponseBody(); break;
    case HTTP_PARTIAL_RANGE_RESPONSE_BODY:
      popSize();
      continueSendingSingleRangeResponseBody();
      break;
    case HTTP_PARTIAL_RANGES_RESPONSE_BODY:
      popSize();
      continueSendingMultiRangeResponseBody();
      break;
    case HTTP_RESPONSE:
    case HTTP_FINAL_RESPONSE:
      popSize();
      doneSendingResponse = true;
      break;
    default: break;
  }
  // The peer took written bytes after a wait for room; outside a run, the places learn it is busy
  // again.
  if (placeWaitsForRoom_ && !runSince_) {
    placeWaitsForRoom_ = false;
    tellPlaces(HTTPServerPlaces::Wait::Nothing, waitStart_);
  }
  if (!doneSendingResponse) return;
  answeredOnce_ = true;
  const double now = hv::Clock::shared().monotonic();

  // Tells the response the answer is over, so an asynchronous response stops its reads.
  if (httpResponse_) httpResponse_->connectionDidClose();
  const bool closes = closesAfterAnswer_ ? *closesAfterAnswer_ : shouldDie();
  // Closing: the places learn the connection served, its state is dropped, and the disconnect
  // leads on to die.
  if (tag == HTTP_FINAL_RESPONSE || closes) {
    if (places_) places_->served(this, now);
    finishResponse();
    if (asyncSocket_) asyncSocket_->disconnect();
    return;
  }
  // The next request is read into this one's message when nothing else holds it.
  std::shared_ptr<HTTPMessage> message = std::move(request_);
  finishResponse();
  if (message && message.use_count() == 1) {
    message->clearForNextRequest();
    request_ = std::move(message);
  } else {
    request_ = HTTPMessage::newEmptyRequest();
  }
  numHeaderLines_ = 0;
  sentResponseHeaders_ = false;
  responseDataSizes_.clear();
  readNextRequest(now);
}

void HTTPConnection::finishResponse() {
  closesAfterAnswer_.reset();
  request_.reset();
  httpResponse_.reset();
  ranges_.reset();
  ranges_headers_.clear();
  ranges_boundry_.clear();
}

// HTTP/1.1 stays open unless "close" is named; HTTP/1.0 closes unless "Keep-Alive" is named
// without "close". Example: HTTP/1.0 with "keep-alive, close" closes. Other versions return false.
bool HTTPConnection::shouldDie() {
  if (!request_) return false;
  const std::string_view version = request_->versionView();
  const std::string* connection = request_->headerFieldValue("Connection");
  // A close anywhere in the list wins over a keep-alive.
  if (version == HTTPVersion1_1) return connectionHasOption(connection, "close");
  if (version == HTTPVersion1_0)
    return connectionHasOption(connection, "close") || !connectionHasOption(connection, "Keep-Alive");
  return false;
}

void HTTPConnection::socketDidDisconnect(const std::shared_ptr<GCDAsyncSocket>& sock, const std::optional<hv::Error>&) {
  // A callback for a socket other than the current one is ignored; with no current socket, any
  // callback ends the connection.
  if (asyncSocket_ && sock != asyncSocket_) return;
  asyncSocket_.reset();
  die();
}

// Records that this answer waited, so readNextRequest asks the kernel for requests sent ahead.
// Outside a run, the places are told once that the connection waits on its peer.
void HTTPConnection::socketWritesWaitForRoom(const std::shared_ptr<GCDAsyncSocket>&) {
  answerWaitedForRoom_ = true;
  // The peer does not take its answer: an exchange it leaves unfinished.
  if (runSince_ || placeWaitsForRoom_) return;
  placeWaitsForRoom_ = true;
  tellPlaces(HTTPServerPlaces::Wait::Unfinished, hv::Clock::shared().monotonic());
}

// The strong reference keeps the connection alive while observers of the notification, such as the
// server, drop theirs.
void HTTPConnection::die() {
  if (httpResponse_) httpResponse_->connectionDidClose();
  httpResponse_.reset();
  // The server drops its reference when it sees this; keep ourselves alive meanwhile.
  auto self = shared_from_this();
  hv::NotificationCenter::defaultCenter().post(HTTPConnectionDidDieNotification, static_cast<const void*>(this));
}
