#include "hv/url.h"

#include <algorithm>
#include <charconv>

#include "hv/strings.h"
#include "hv/utf8.h"

namespace hv {
namespace {

constexpr std::string_view kSubDelims = "!$&'()*+,;=";
// Indexed by a 4-bit value, so escapes come out in uppercase, e.g. "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects c to have passed isHexDigit: 'f' and 'F' both give 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every character may stand in this component (escapes "%XX" are checked apart).
bool allIn(std::string_view s, const CharSet& set) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // For "a%4" (size 3) at i = 1, i + 2 = 3 reaches the size, so a truncated escape is refused.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!set.contains(c)) return false;
  }
  return true;
}

const CharSet& userInfoChars() {
  // User info may hold ':' between user and password; a reg-name may not, since there it would
  // start a port.
  static const CharSet set = CharSet::unreserved().with(kSubDelims).with(":");
  return set;
}
const CharSet& regNameChars() {
  static const CharSet set = CharSet::unreserved().with(kSubDelims);
  return set;
}
const CharSet& pathChars() {
  static const CharSet set = CharSet::urlPathAllowed();
  return set;
}
const CharSet& queryChars() {
  static const CharSet set = CharSet::urlQueryAllowed();
  return set;
}

// The first character must be a letter, so "1ab" fails while "svn+ssh" passes.
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// The inside of "[...]": an IPv6 address (hex, ":", and a trailing dotted IPv4) or
// an IPvFuture form "v<hex>.<chars>".
bool validIpLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    size_t dot = s.find('.');
    // The dot needs at least one hex digit before it (index 2 or later) and at least one character
    // after it, e.g. "v1.x".
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!isHexDigit(s[i])) return false;
    }
    static const CharSet rest = CharSet::unreserved().with(kSubDelims).with(":");
    return std::all_of(s.begin() + static_cast<long>(dot) + 1, s.end(),
                       [](char c) { return rest.contains(static_cast<unsigned char>(c)); });
  }
  // Any IPv6 form has a colon, so "1234" is refused here.
  if (s.find(':') == std::string_view::npos) return false;
  int groups = 0;
  bool doubleColon = false;
  size_t i = 0;
  // A leading "::" is taken whole; a single leading ':' can never start a valid address.
  if (s.substr(0, 2) == "::") {
    doubleColon = true;
    i = 2;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (group.find('.') != std::string_view::npos) {
      // A trailing IPv4 part counts as two groups.
      if (end != std::string_view::npos) return false;
      int parts = 0;
      size_t p = 0;
      while (p <= group.size()) {
        size_t d = group.find('.', p);
        std::string_view part = group.substr(p, d == std::string_view::npos ? std::string_view::npos : d - p);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (d == std::string_view::npos) break;
        p = d + 1;
      }
      if (parts != 4) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), isHexDigit)) {
      return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    // "::" stands for one or more zero groups and may appear once; "1::2::3" is refused on the
    // second.
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (doubleColon) return false;
      doubleColon = true;
      i = end + 2;
      // A trailing "::" ends the address, as in "1::", which counts one group.
      if (i == s.size()) break;
    } else {
      // A single trailing colon, as in "1:2:", is refused.
      if (end + 1 == s.size()) return false;
      i = end + 1;
    }
  }
  return doubleColon ? groups <= 7 : groups == 8;
}

bool validHost(std::string_view host) {
  // A host with a colon is taken as an IP literal given without its brackets; anything else must
  // be reg-name characters or escapes.
  if (host.find(':') != std::string_view::npos) return validIpLiteral(host);
  return allIn(host, regNameChars());
}

std::string hostForText(const std::string& host) {
  // Hosts are stored without brackets; they are put back when the host holds a colon.
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string in(input);
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      // Leading "../" and "./" of a relative input are dropped, so nothing can climb above the
      // start.
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Dropping only "/." of "/./" leaves a leading slash for the next step.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last segment of the output with its slash. For "/a/b/../c" the output is "/a/b"
      // when "/../c" is met; it becomes "/a", then "/a/c".
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Moves the first segment, with its leading slash if any, to the output.
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace

// --- CharSet -------------------------------------------------------------------

CharSet CharSet::of(std::string_view chars) { return CharSet().with(chars); }

// Returns a copy with one bit set per character: code c lives in word c / 64, bit c % 64, so 'A'
// (65) is word 1, bit 1. Bytes of 128 and above are ignored, so non-ASCII never belongs to a set.
CharSet CharSet::with(std::string_view chars) const {
  CharSet out = *this;
  for (char ch : chars) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 128) out.bits_[c / 64] |= (uint64_t{1} << (c % 64));
  }
  return out;
}

// Same layout as with, clearing bits instead.
CharSet CharSet::without(std::string_view chars) const {
  CharSet out = *this;
  for (char ch : chars) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 128) out.bits_[c / 64] &= ~(uint64_t{1} << (c % 64));
  }
  return out;
}

CharSet CharSet::unreserved() {
  static const CharSet set = CharSet::of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  return set;
}
CharSet CharSet::urlQueryAllowed() { return unreserved().with("!$&'()*+,;=:@/?"); }
CharSet CharSet::urlFragmentAllowed() { return unreserved().with("!$&'()*+,;=:@/?"); }
CharSet CharSet::urlPathAllowed() { return unreserved().with("!$&'()*+,;=:@/"); }
CharSet CharSet::urlHostAllowed() { return unreserved().with("!$&'()*+,;=:[]"); }
CharSet CharSet::urlUserAllowed() { return unreserved().with("!$&'()*+,;="); }
CharSet CharSet::urlPasswordAllowed() { return unreserved().with("!$&'()*+,;="); }
// Escapes the characters that separate query items ('&', '=', '+', '?') inside one name or value,
// so each keeps its own text.
CharSet CharSet::queryValueAllowed() { return urlQueryAllowed().without("&=+#?"); }
CharSet CharSet::legacyUrlAllowed() {
  return CharSet::of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789").with("-_.!~*'();/?:@&=+$,#");
}

// --- Escaping --------------------------------------------------------------------

std::string percentEncode(std::string_view text, const CharSet& allowed) {
  // Each byte outside allowed becomes '%' and two hex digits: a space becomes "%20", and the two
  // UTF-8 bytes of "é" become "%C3%A9".
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (allowed.contains(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reverse choice: only the listed characters are escaped; everything else, non-ASCII included,
// passes through.
std::string percentEncodeOnly(std::string_view text, std::string_view chars) {
  CharSet escaped = CharSet::of(chars);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (escaped.contains(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns nullopt for a truncated or non-hex escape and for bytes that are not valid UTF-8, e.g.
// "%FF" alone. Callers in this file then fall back to the raw text.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  if (!hv::isValidUtf8(out)) return std::nullopt;
  return out;
}

// --- Url -----------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view text) {
  // Only characters that may stand somewhere in a URL.
  static const CharSet anyUrlChar = CharSet::unreserved().with(kSubDelims).with(":/?#[]@%");
  // The first pass refuses any byte outside every component's set (non-ASCII included) and any
  // malformed escape, so later checks only narrow characters per component.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!anyUrlChar.contains(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return std::nullopt;
    }
  }

  Url url;
  std::string_view rest = text;

  // Split at the first '#'; a second '#' stays in the fragment and fails, since queryChars lacks
  // it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!allIn(fragment, queryChars())) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  // Split at the first '?' left of the fragment; later '?' belong to the query.
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (!allIn(query, queryChars())) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  // A colon counts as ending a scheme only before any '/': "foo:bar" has scheme "foo", while
  // "a/b:c" is a path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    // A colon in the first segment of a relative reference is not allowed either.
    if (!validScheme(scheme)) return std::nullopt;
    url.scheme_ = std::string(scheme);
    rest = rest.substr(colon + 1);
  }

  // The authority runs from "//" to the next '/'; the query and fragment were already cut off, so
  // they cannot end up in it.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // The path keeps its leading slash.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // Splits at the first '@'; a second '@' then fails the reg-name check on the host.
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      if (!allIn(userInfo, userInfoChars())) return std::nullopt;
      url.userInfo_ = std::string(userInfo);
      authority = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // host_ is stored without brackets, e.g. "[::1]" gives "::1".
      host = authority.substr(1, close - 1);
      if (!validIpLiteral(host)) return std::nullopt;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        // After ']' only ":port" may follow.
        if (after[0] != ':') return std::nullopt;
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      // A second colon ends up in portText and fails the digit check.
      size_t portColon = authority.find(':');
      host = authority.substr(0, portColon);
      if (!allIn(host, regNameChars())) return std::nullopt;
      if (portColon != std::string_view::npos) {
        hasPort = true;
        portText = authority.substr(portColon + 1);
      }
    }
    if (hasPort) {
      // "host:" is remembered so rebuild writes the bare colon back.
      if (portText.empty()) {
        url.emptyPort_ = true;
      } else {
        // At most five digits keep from_chars within int; "65536" passes here and fails the range
        // check below.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit)) {
          return std::nullopt;
        }
        int port = 0;
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (port > 65535) return std::nullopt;
        url.port_ = port;
      }
    }
    url.host_ = std::string(host);
  }

  if (!allIn(rest, pathChars())) return std::nullopt;
  url.path_ = std::string(rest);
  // text_ is the input exactly as given, not a rebuilt form.
  url.text_ = std::string(text);
  return url;
}

Url Url::fileUrl(std::string_view absolutePath) {
  std::string path(absolutePath);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  Url url;
  url.scheme_ = "file";
  url.host_ = "";
  url.path_ = percentEncode(path, CharSet::urlPathAllowed());
  url.rebuild();
  return url;
}

// Joins the stored, still-encoded parts; a present host_, even an empty one, writes "//". A port
// wins over emptyPort_.
void Url::rebuild() {
  std::string out;
  if (scheme_) out += *scheme_ + ":";
  if (host_) {
    out += "//";
    if (userInfo_) out += *userInfo_ + "@";
    out += hostForText(*host_);
    if (port_) {
      out += ":" + std::to_string(*port_);
    } else if (emptyPort_) {
      out += ":";
    }
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  text_ = std::move(out);
}

std::string Url::schemeLower() const { return scheme_ ? lowered(*scheme_) : std::string(); }

std::optional<std::string> Url::user() const {
  if (!userInfo_) return std::nullopt;
  std::string_view raw = *userInfo_;
  // The user is the part before the first colon, decoded; if decoding fails the escaped text is
  // returned as is.
  raw = raw.substr(0, raw.find(':'));
  auto decoded = percentDecode(raw);
  return decoded ? *decoded : std::string(raw);
}

std::optional<std::string> Url::password() const {
  if (!userInfo_) return std::nullopt;
  size_t colon = userInfo_->find(':');
  // No colon means no password; "u:@" gives an empty one.
  if (colon == std::string::npos) return std::nullopt;
  std::string_view raw = std::string_view(*userInfo_).substr(colon + 1);
  auto decoded = percentDecode(raw);
  return decoded ? *decoded : std::string(raw);
}

std::string Url::path() const {
  auto decoded = percentDecode(path_);
  return decoded ? *decoded : path_;
}

// Splits on '&' and skips empty pieces, so "a=1&&b" gives two items. The name ends at the first
// '=', so "a=b=c" has value "b=c"; "a" has no value, while "a=" has an empty one.
std::vector<QueryItem> Url::queryItems() const {
  std::vector<QueryItem> items;
  if (!query_) return items;
  std::string_view q = *query_;
  size_t start = 0;
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    std::string_view piece = q.substr(start, end - start);
    if (!piece.empty()) {
      QueryItem item;
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      auto decodedName = percentDecode(name);
      item.name = decodedName ? *decodedName : std::string(name);
      if (eq != std::string_view::npos) {
        std::string_view value = piece.substr(eq + 1);
        auto decodedValue = percentDecode(value);
        item.value = decodedValue ? *decodedValue : std::string(value);
      }
      items.push_back(std::move(item));
    }
    start = end + 1;
  }
  return items;
}

std::optional<std::string> Url::queryValue(std::string_view name) const {
  for (const auto& item : queryItems()) {
    // The first item with this name wins; a name without '=' yields an empty string, and an absent
    // name yields nullopt. The query is split again on each call.
    if (item.name == name) return item.value.value_or(std::string());
  }
  return std::nullopt;
}

std::string Url::lastPathComponent() const {
  std::string p = path();
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Url::pathExtension() const {
  std::string last = lastPathComponent();
  size_t dot = last.rfind('.');
  // "x.tar.gz" gives "gz"; a leading dot, as in ".profile", or no dot gives "".
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

std::optional<Url> Url::hostOnly() const {
  if (!scheme_ || !host_ || host_->empty()) return std::nullopt;
  Url url;
  url.scheme_ = scheme_;
  url.host_ = host_;
  url.port_ = port_;
  url.rebuild();
  return url;
}

std::optional<Url> Url::withQuery(std::optional<std::string_view> rawQuery) const {
  Url url = *this;
  if (rawQuery) {
    // The query must already be percent-encoded: it is checked, not encoded. Nullopt removes the
    // '?' entirely, while an empty string keeps a bare '?'.
    if (!allIn(*rawQuery, queryChars()) || rawQuery->find('#') != std::string_view::npos) {
      return std::nullopt;
    }
    url.query_ = std::string(*rawQuery);
  } else {
    url.query_.reset();
  }
  url.rebuild();
  return url;
}

std::optional<Url> Url::appendingQuery(std::string_view rawQuery) const {
  if (!query_) return withQuery(rawQuery);
  std::string joined = *query_;
  // A '&' goes between the two only when both are non-empty: "a=1" plus "b=2" gives "a=1&b=2".
  if (!joined.empty() && !rawQuery.empty()) joined += '&';
  joined += rawQuery;
  return withQuery(std::string_view(joined));
}

std::optional<Url> Url::withHost(std::string_view host) const {
  if (!validHost(host)) return std::nullopt;
  Url url = *this;
  url.host_ = std::string(host);
  // With an authority, a relative path such as "x" would be written as "//hostx", so it is
  // refused.
  if (!url.path_.empty() && url.path_[0] != '/') return std::nullopt;
  url.rebuild();
  return url;
}

std::optional<Url> Url::withScheme(std::string_view scheme) const {
  if (!validScheme(scheme)) return std::nullopt;
  Url url = *this;
  url.scheme_ = std::string(scheme);
  url.rebuild();
  return url;
}

Url Url::withoutFragment() const {
  Url url = *this;
  url.fragment_.reset();
  url.rebuild();
  return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  auto ref = Url::parse(reference);
  if (!ref) return std::nullopt;
  Url target;
  // A reference with its own scheme is taken whole, with its dot segments removed.
  if (ref->scheme_) {
    target = *ref;
    target.path_ = removeDotSegments(ref->path_);
  } else {
    // A reference with an authority keeps only the base scheme, which is set below.
    if (ref->host_) {
      target = *ref;
      target.path_ = removeDotSegments(ref->path_);
    } else {
      target.userInfo_ = userInfo_;
      target.host_ = host_;
      target.port_ = port_;
      target.emptyPort_ = emptyPort_;
      // An empty reference path keeps the base path, and the base query unless the reference has
      // one.
      if (ref->path_.empty()) {
        target.path_ = path_;
        target.query_ = ref->query_ ? ref->query_ : query_;
      } else {
        if (ref->path_[0] == '/') {
          target.path_ = removeDotSegments(ref->path_);
        } else {
          std::string merged;
          // A base with an authority but no path merges as "/" plus the reference path.
          if (host_ && path_.empty()) {
            merged = "/" + ref->path_;
          } else {
            // Otherwise the reference replaces the base's last segment: base "/a/b/c" with
            // "d/../e" merges to "/a/b/d/../e" and resolves to "/a/b/e".
            size_t slash = path_.rfind('/');
            merged = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + ref->path_;
          }
          target.path_ = removeDotSegments(merged);
        }
        target.query_ = ref->query_;
      }
    }
    target.scheme_ = scheme_;
  }
  // The fragment always comes from the reference, even when it has none.
  target.fragment_ = ref->fragment_;
  target.rebuild();
  // Re-parsing validates the result and stores its text.
  return Url::parse(target.text_);
}

// --- UrlComponents ------------------------------------------------------------------

UrlComponents::UrlComponents(const Url& url) {
  scheme = url.scheme();
  user = url.user();
  password = url.password();
  host = url.host();
  if (host) {
    // The host is decoded when possible and otherwise kept as given; the query stays encoded, in
    // percentEncodedQuery.
    auto decoded = percentDecode(*host);
    if (decoded) host = *decoded;
  }
  port = url.port();
  path = url.path();
  if (url.query()) percentEncodedQuery = *url.query();
  if (url.fragment()) {
    auto decoded = percentDecode(*url.fragment());
    fragment = decoded ? *decoded : *url.fragment();
  }
}

std::optional<Url> UrlComponents::url() const {
  std::string out;
  if (scheme) {
    if (!validScheme(*scheme)) return std::nullopt;
    out += *scheme + ":";
  }
  // Any of host, user, password or port means an authority and a "//".
  bool hasAuthority = host || user || password || port;
  if (hasAuthority) {
    out += "//";
    if (user || password) {
      // A password without a user gives an empty user, as in ":pw@".
      out += percentEncode(user.value_or(""), CharSet::urlUserAllowed());
      if (password) out += ":" + percentEncode(*password, CharSet::urlPasswordAllowed());
      out += "@";
    }
    std::string h = host.value_or("");
    // A host with a colon must be a valid IPv6 literal as is and is wrapped in brackets; other
    // hosts are escaped to reg-name characters.
    if (h.find(':') != std::string::npos) {
      if (!validIpLiteral(h)) return std::nullopt;
      out += "[" + h + "]";
    } else {
      out += percentEncode(h, regNameChars());
    }
    if (port) {
      if (*port < 0 || *port > 65535) return std::nullopt;
      out += ":" + std::to_string(*port);
    }
    // With an authority the path must be empty or start with '/'.
    if (!path.empty() && path[0] != '/') return std::nullopt;
  } else if (path.rfind("//", 0) == 0) {
    // Without an authority a path starting "//" would read as one when parsed.
    return std::nullopt;
  }
  std::string encodedPath = percentEncode(path, CharSet::urlPathAllowed());
  if (!scheme && !hasAuthority) {
    // A colon in the first segment would read as a scheme.
    size_t firstSlash = encodedPath.find('/');
    std::string first = encodedPath.substr(0, firstSlash);
    std::string restPath = firstSlash == std::string::npos ? std::string() : encodedPath.substr(firstSlash);
    std::string fixed;
    // Only the first segment is changed: "a:b/c:d" becomes "a%3Ab/c:d".
    for (char c : first) fixed += c == ':' ? std::string("%3A") : std::string(1, c);
    encodedPath = fixed + restPath;
  }
  out += encodedPath;
  // queryItems, when set, takes precedence over percentEncodedQuery; each name and value is
  // escaped alone, so a value "x&y" becomes "x%26y".
  if (queryItems) {
    out += "?";
    bool firstItem = true;
    for (const auto& item : *queryItems) {
      if (!firstItem) out += "&";
      firstItem = false;
      out += percentEncode(item.name, CharSet::queryValueAllowed());
      if (item.value) out += "=" + percentEncode(*item.value, CharSet::queryValueAllowed());
    }
  } else if (percentEncodedQuery) {
    out += "?" + *percentEncodedQuery;
  }
  if (fragment) out += "#" + percentEncode(*fragment, CharSet::urlFragmentAllowed());
  // Parsing the joined text is the final check; any part that fails makes the result nullopt.
  return Url::parse(out);
}

std::string UrlComponents::string() const {
  auto u = url();
  // An empty string stands for components that do not form a valid URL.
  return u ? u->absoluteString() : std::string();
}

}  // namespace hv
