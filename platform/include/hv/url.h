// URLs: parsing into components, building from components, percent-encoding.
//
// Parsing follows RFC 3986 strictly, like the desktop's URL class: a text with
// characters that may not stand in a URL (space, control characters, non-ASCII,
// `<>"{}|\^``), a bad percent escape, a bad port or a malformed authority does
// not parse. Relative references ("a/b?c", "//host/x", "#frag") parse too; they
// have no scheme. Outside text that may hold such characters is percent-encoded
// first (percentEncode) or passed through UrlComponents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// A set of ASCII characters left unescaped by percentEncode. Bytes >= 0x80 are
// never in a set.
class CharSet {
 public:
  constexpr CharSet() = default;
  static CharSet of(std::string_view chars);
  // Letters, digits and "-._~".
  static CharSet unreserved();
  // The standard component sets (all include the unreserved characters):
  static CharSet urlQueryAllowed();     // + "!$&'()*+,;=:@/?"
  static CharSet urlFragmentAllowed();  // + "!$&'()*+,;=:@/?"
  static CharSet urlPathAllowed();      // + "!$&'()*+,;=:@/"
  static CharSet urlHostAllowed();      // + "!$&'()*+,;=:[]"
  static CharSet urlUserAllowed();      // + "!$&'()*+,;="
  static CharSet urlPasswordAllowed();  // + "!$&'()*+,;="
  // A query name or value that must not change the query's structure:
  // urlQueryAllowed without "&", "=", "+", "#" and "?".
  static CharSet queryValueAllowed();
  // The legacy "escape what is not legal in a URL" set: letters, digits and
  // "-_.!~*'();/?:@&=+$,#". "%", space, quotes, "<>[]{}|\^`" are escaped.
  static CharSet legacyUrlAllowed();

  CharSet with(std::string_view chars) const;
  CharSet without(std::string_view chars) const;
  bool contains(unsigned char c) const { return c < 128 && ((bits_[c / 64] >> (c % 64)) & 1u); }

 private:
  std::array<uint64_t, 2> bits_{};
};

// Escapes every UTF-8 byte not in `allowed` as "%XX" (upper-case hex).
std::string percentEncode(std::string_view text, const CharSet& allowed);
// Escapes exactly the characters listed in `chars` (ASCII), leaving all others.
std::string percentEncodeOnly(std::string_view text, std::string_view chars);
// Replaces "%XX" escapes. nullopt when an escape is malformed or the result is
// not valid UTF-8 ("+" is left as it is).
std::optional<std::string> percentDecode(std::string_view text);

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // nullopt for "name" without "="
  bool operator==(const QueryItem&) const = default;
};

class Url {
 public:
  // nullopt when the text is not a URL (see above). Never throws.
  static std::optional<Url> parse(std::string_view text);
  // "file://" URL for an absolute path (the path is percent-encoded).
  static Url fileUrl(std::string_view absolutePath);

  // The text as given, or as rebuilt after a change.
  const std::string& absoluteString() const { return text_; }

  // Components as written (raw), nullopt when the URL has none.
  const std::optional<std::string>& scheme() const { return scheme_; }
  // Lower-cased scheme, "" when none.
  std::string schemeLower() const;
  // Percent-decoded user and password.
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  // The host as written, without the brackets of an IPv6 literal; "" for "file:///x".
  const std::optional<std::string>& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // Percent-decoded path ("" when empty; a trailing "/" is kept). When decoding
  // fails the raw path is answered.
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  // The raw query after "?" (nullopt without "?"), and its decoded items.
  const std::optional<std::string>& query() const { return query_; }
  std::vector<QueryItem> queryItems() const;
  // The first item's decoded value with that exact name.
  std::optional<std::string> queryValue(std::string_view name) const;
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool hasAuthority() const { return host_.has_value(); }
  bool isFileUrl() const { return schemeLower() == "file"; }
  // The last decoded path segment ("" for "/" or an empty path) and its extension.
  std::string lastPathComponent() const;
  std::string pathExtension() const;

  // "scheme://host[:port]" (user information, path, query and fragment dropped);
  // nullopt without a scheme or host.
  std::optional<Url> hostOnly() const;
  // This URL with its query replaced ("?" + rawQuery) or removed (nullopt).
  // nullopt when rawQuery holds characters that may not stand in a query.
  std::optional<Url> withQuery(std::optional<std::string_view> rawQuery) const;
  // Appends a raw query text after "?", or after "&" when a query is present.
  std::optional<Url> appendingQuery(std::string_view rawQuery) const;
  // This URL with another host (nullopt when the host is not valid).
  std::optional<Url> withHost(std::string_view host) const;
  std::optional<Url> withScheme(std::string_view scheme) const;
  Url withoutFragment() const;
  // Resolves a reference against this URL (RFC 3986, section 5).
  std::optional<Url> resolve(std::string_view reference) const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  friend class UrlComponents;
  void rebuild();

  std::string text_;
  std::optional<std::string> scheme_;
  std::optional<std::string> userInfo_;  // raw "user[:password]"
  std::optional<std::string> host_;      // raw, brackets removed for IPv6
  std::optional<int> port_;
  bool emptyPort_ = false;  // "host:" with no digits
  std::string path_;        // raw
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Builds a URL from decoded components, escaping each with its own set
// (query names and values with queryValueAllowed, so "&", "=", "+" and "#" in a
// value cannot change the query).
class UrlComponents {
 public:
  UrlComponents() = default;
  // The decoded components of an existing URL.
  explicit UrlComponents(const Url& url);

  std::optional<std::string> scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;  // decoded
  std::optional<std::vector<QueryItem>> queryItems;
  // A raw, already encoded query; used when queryItems is not set.
  std::optional<std::string> percentEncodedQuery;
  std::optional<std::string> fragment;  // decoded

  // nullopt when the pieces do not make a URL (a scheme with invalid characters,
  // a port outside 0-65535, a path without "/" after a host, ...).
  std::optional<Url> url() const;
  // The text of url(), "" when it does not make one.
  std::string string() const;
};

}  // namespace hv
