/*
 * Parses the Authorization header into its Basic or Digest parameters and holds HTTPConnection's
 * authentication check and its 401 challenges. Nonces handed out in Digest challenges are kept in
 * a process-wide registry that is touched only on its own serial queue. isAuthenticated accepts a
 * nonce that is the connection's current one or is still in the registry, requires a nonce count
 * higher than the last one seen, and then compares the expected MD5 digest with the client's.
 * Basic credentials are decoded from base64, split at the first colon and compared with
 * passwordForUser.
 */
#include "servers/HTTPAuthentication.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "hv/clock.h"
#include "hv/dispatch.h"
#include "hv/strings.h"
#include "servers/HTTPConnection.h"
#include "servers/HTTPUtilities.h"

namespace {

// Folds ASCII letters only; adding 32 turns 'A'..'Z' into 'a'..'z', so "basic x" matches "Basic ".
bool prefixIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Nonces issued in the last five minutes, oldest first.
constexpr double kNonceLifetime = 300;
// Upper bound on remembered nonces; past it the oldest are dropped even if still unexpired.
constexpr size_t kMaxRecentNonces = 4096;

// Used only on its queue: generateNonce adds with async, and hasRecentNonce looks with sync.
struct NonceRegistry {
  std::shared_ptr<hv::DispatchQueue> queue = hv::DispatchQueue::createSerial("HTTPConnection-Nonce");
  std::deque<std::pair<std::string, double>> recentNonces;

  static NonceRegistry& shared() {
    static NonceRegistry* registry = new NonceRegistry;  // lives as long as the process
    return *registry;
  }

  // Stops at the first entry young enough, which needs the list to be in issue order.
  void pruneExpired(double now) {
    while (!recentNonces.empty() && now - recentNonces.front().second > kNonceLifetime) recentNonces.pop_front();
  }
};

}  // namespace

// The scheme is matched without case, and Basic credentials are whatever follows "Basic ",
// trimmed.
HTTPAuthenticationRequest::HTTPAuthenticationRequest(const HTTPMessage& request) {
  std::string header = request.headerField("Authorization").value_or("");
  isBasic_ = header.size() >= 6 && prefixIgnoringCase(header, "Basic ");
  isDigest_ = header.size() >= 7 && prefixIgnoringCase(header, "Digest ");
  if (isBasic_) {
    base64Credentials_ = hv::trimmed(header.substr(6));
  }
  if (isDigest_) {
    username_ = quotedSubHeaderFieldValue("username", header);
    realm_ = quotedSubHeaderFieldValue("realm", header);
    nonce_ = quotedSubHeaderFieldValue("nonce", header);
    uri_ = quotedSubHeaderFieldValue("uri", header);
    qop_ = nonquotedSubHeaderFieldValue("qop", header);
    // qop may be sent bare or quoted; the bare lookup would keep the quotes, so a value starting
    // with a quote is read again as quoted. Example: qop="auth" gives "\"auth\"" bare, then auth.
    if (qop_ && !qop_->empty() && qop_->front() == '"') qop_ = quotedSubHeaderFieldValue("qop", header);
    nc_ = nonquotedSubHeaderFieldValue("nc", header);
    cnonce_ = quotedSubHeaderFieldValue("cnonce", header);
    response_ = quotedSubHeaderFieldValue("response", header);
  }
}

// The value runs from `param="` to the next double quote; a missing marker or closing quote gives
// null.
std::optional<std::string> HTTPAuthenticationRequest::quotedSubHeaderFieldValue(const std::string& param,
                                                                                const std::string& header) {
  std::string marker = param + "=\"";
  size_t start = header.find(marker);
  if (start == std::string::npos) return std::nullopt;
  size_t valueStart = start + marker.size();
  size_t end = header.find('"', valueStart);
  if (end == std::string::npos) return std::nullopt;
  return header.substr(valueStart, end - valueStart);
}

// The value runs to the next comma. The last parameter runs to the end of the header, unless a
// space follows it, which gives null. Example: `nc=00000001, cnonce="x"` gives "00000001".
std::optional<std::string> HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue(const std::string& param,
                                                                                   const std::string& header) {
  std::string marker = param + "=";
  size_t start = header.find(marker);
  if (start == std::string::npos) return std::nullopt;
  size_t valueStart = start + marker.size();
  size_t end = header.find(',', valueStart);
  if (end == std::string::npos) {
    if (header.find(' ', valueStart) != std::string::npos) return std::nullopt;
    return header.substr(valueStart);
  }
  return header.substr(valueStart, end - valueStart);
}

// ---------------------------------------------------------------------------
// The connection's side

std::string HTTPConnection::generateNonce() {
  // The nonce is returned at once while its registration is queued; hasRecentNonce syncs on the
  // same serial queue, so a check made after this returns runs after the registration.
  std::string newNonce = hvhttp::newUUIDString();
  auto& registry = NonceRegistry::shared();
  double issued = hv::Clock::shared().monotonic();
  registry.queue->async([newNonce, issued] {
    auto& r = NonceRegistry::shared();
    // Expired nonces leave the list whenever it is touched, so no timer per nonce.
    r.pruneExpired(hv::Clock::shared().monotonic());
    r.recentNonces.emplace_back(newNonce, issued);
    // A flood of challenges may not grow the list without end.
    while (r.recentNonces.size() > kMaxRecentNonces) r.recentNonces.pop_front();
  });
  return newNonce;
}

// Prunes first, then searches linearly; the age test also covers entries that were not at the
// front.
bool HTTPConnection::hasRecentNonce(const std::string& recentNonce) {
  bool result = false;
  auto& registry = NonceRegistry::shared();
  registry.queue->sync([&] {
    double now = hv::Clock::shared().monotonic();
    registry.pruneExpired(now);
    for (const auto& [n, issued] : registry.recentNonces) {
      if (n == recentNonce && now - issued <= kNonceLifetime) {
        result = true;
        break;
      }
    }
  });
  return result;
}

bool HTTPConnection::isAuthenticated() {
  if (!request_) return false;
  HTTPAuthenticationRequest auth(*request_);

  // Digest path: user, password, exact URI, nonce, rising nonce count, then the digest itself.
  if (useDigestAccessAuthentication()) {
    if (!auth.isDigest() || !auth.username()) return false;
    auto password = passwordForUser(*auth.username());
    if (!password) return false;

    std::string url = request_->url().value_or("");
    if (!auth.uri() || url != *auth.uri()) return false;

    std::string authNonce = auth.nonce().value_or("");
    // A nonce other than the connection's own is accepted only if it was issued recently; adopting
    // it sets lastNC_ to 0, so its count starts again.
    if (authNonce != nonce_) {
      if (!hasRecentNonce(authNonce)) return false;
      nonce_ = authNonce;
      lastNC_ = 0;
    }

    if (!auth.nc()) return false;
    const char* begin = auth.nc()->c_str();
    char* end = nullptr;
    errno = 0;
    // nc is hex: "0000000a" is 10. It must exceed the last count on this nonce, so a request sent
    // again with the same nc is refused.
    unsigned long long authNC = std::strtoull(begin, &end, 16);
    if (end == begin || errno == ERANGE || authNC > static_cast<unsigned long long>(INT64_MAX)) return false;
    if (static_cast<int64_t>(authNC) <= lastNC_) return false;
    lastNC_ = static_cast<int64_t>(authNC);

    // HA1 = MD5(user:realm:password), with the realm the client sent; HA2 = MD5(method:uri);
    // expected = MD5(HA1:nonce:nc:cnonce:qop:HA2).
    std::string HA1 = hvhttp::md5Hex(fmt::format("{}:{}:{}", *auth.username(), auth.realm().value_or(""), *password));
    std::string HA2 = hvhttp::md5Hex(fmt::format("{}:{}", request_->method().value_or(""), *auth.uri()));
    std::string expected = hvhttp::md5Hex(fmt::format("{}:{}:{}:{}:{}:{}", HA1, authNonce, *auth.nc(),
                                                      auth.cnonce().value_or(""), auth.qop().value_or(""), HA2));
    return auth.response() && hvhttp::constantTimeEquals(expected, *auth.response());
  }

  if (!auth.isBasic()) return false;
  // Basic path: credentials are split at the first colon, so "ann:a:b" gives user "ann" and
  // password "a:b"; bytes that are not valid UTF-8 are refused.
  auto decoded = hvhttp::base64Decode(auth.base64Credentials().value_or(""));
  if (!decoded) return false;
  std::string credentials(decoded->begin(), decoded->end());
  if (!hvhttp::isValidUTF8(credentials)) return false;
  size_t colon = credentials.find(':');
  if (colon == std::string::npos) return false;
  std::string user = credentials.substr(0, colon);
  std::string pass = credentials.substr(colon + 1);
  auto password = passwordForUser(user);
  return password && hvhttp::constantTimeEquals(*password, pass);
}

// Each challenge carries a new nonce, registered by generateNonce, which a later request may
// answer.
void HTTPConnection::addDigestAuthChallenge(HTTPMessage& response) {
  response.setHeaderField("WWW-Authenticate",
                          fmt::format("Digest realm=\"{}\", qop=\"auth\", nonce=\"{}\"", realm(), generateNonce()));
}

void HTTPConnection::addBasicAuthChallenge(HTTPMessage& response) {
  response.setHeaderField("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", realm()));
}
