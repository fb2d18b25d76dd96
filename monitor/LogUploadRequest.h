// The log upload request: the signed query and the multipart body the log endpoint takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hv/http_client.h"
#include "hv/value.h"

namespace LogUploadRequest {

inline constexpr const char* kBoundary = "--------------------------099812821530457474327670";
inline constexpr double kTimeout = 5;

// The session identity of the uploads, as the identity file gives it.
struct Identity {
  std::string programId;
  std::string environment;
  std::string institutionId;
  std::string candidateId;
  std::string halvaneType;
};

// 100-nanosecond ticks since 0001-01-01 for a time in seconds since 1970.
int64_t secondsSinceReboot(double secondsSince1970);
// 40 lower-case hexadecimal digits of the SHA-1 of the text's UTF-8 bytes.
std::string sha1(const std::string& text);

// ts, environment, program-id, halvane-type, institution-id, candidate-id, in this order.
std::vector<std::pair<std::string, std::string>> queryItems(const Identity& identity, int64_t ts);
// The items as name=value joined by "&", values as they are.
std::string queryText(const std::vector<std::pair<std::string, std::string>>& items);
// The signing text's encoding: ! * ' ( ) ; : @ & = + $ , / ? % # [ ] and the double quote,
// and every byte outside ASCII, as %XX; everything else unchanged.
std::string encodeForSigning(const std::string& text);
// `sc`: sha1 of the encoded query text followed by the salt.
std::string signature(const std::vector<std::pair<std::string, std::string>>& items, const std::string& salt);
// endPointURL "?" the items and "sc"; each value is percent-encoded where it would change
// the query's structure (letters, digits and hyphens stay as they are). nullopt when the
// result does not parse as a URL.
std::optional<std::string> requestUrl(const std::string& endPointURL, const Identity& identity, int64_t ts,
                                      const std::string& salt);
// The multipart body: the archive's part (left out when `archive` is empty) and the closing line.
hv::Data body(const std::string& fileName, const std::optional<hv::Data>& archive);
// The POST with its headers.
hv::HttpRequest request(const std::string& url, hv::Data body);

}  // namespace LogUploadRequest
