// The "Authorization" head field of a request, parsed for HTTP Basic and Digest
// access authentication. The check itself, the 401 challenges and the registry of
// recently issued nonces belong to HTTPConnection (isAuthenticated and friends).
#pragma once

#include <optional>
#include <string>

#include "servers/HTTPMessage.h"

class HTTPAuthenticationRequest {
 public:
  explicit HTTPAuthenticationRequest(const HTTPMessage& request);

  bool isBasic() const { return isBasic_; }
  bool isDigest() const { return isDigest_; }
  const std::optional<std::string>& base64Credentials() const { return base64Credentials_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::optional<std::string>& nonce() const { return nonce_; }
  const std::optional<std::string>& uri() const { return uri_; }
  const std::optional<std::string>& qop() const { return qop_; }
  const std::optional<std::string>& nc() const { return nc_; }
  const std::optional<std::string>& cnonce() const { return cnonce_; }
  const std::optional<std::string>& response() const { return response_; }

  // One parameter of the header: `name="value"`, or `name=value` up to the next comma.
  static std::optional<std::string> quotedSubHeaderFieldValue(const std::string& param, const std::string& header);
  static std::optional<std::string> nonquotedSubHeaderFieldValue(const std::string& param, const std::string& header);

 private:
  bool isBasic_ = false;
  bool isDigest_ = false;
  std::optional<std::string> base64Credentials_;
  std::optional<std::string> username_, realm_, nonce_, uri_, qop_, nc_, cnonce_, response_;
};
