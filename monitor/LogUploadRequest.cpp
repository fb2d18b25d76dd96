/*
 * Builds a signed log-upload request. queryItems lists a timestamp and the identity fields.
 * signature hashes their joined, specially escaped text with a salt, and requestUrl appends that
 * hash as sc before percent-encoding each value into the URL. body wraps an optional zip archive
 * as one multipart part, closed by the kBoundary terminator, and request posts it with fixed
 * headers and no redirects. No state is shared between calls.
 */
#include "LogUploadRequest.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "hv/crypto.h"
#include "hv/url.h"

namespace LogUploadRequest {

// Shifts Unix seconds by a fixed offset and counts in steps of 10^-7 s, so 0 gives
// 621355968000000000. Fractions of a second survive until the truncation to int64_t.
int64_t secondsSinceReboot(double secondsSince1970) {
  return static_cast<int64_t>((secondsSince1970 + 62135596800.0) * 10000000.0);
}

std::string sha1(const std::string& text) { return hv::crypto::toHex(hv::crypto::sha1(std::string_view(text))); }

std::vector<std::pair<std::string, std::string>> queryItems(const Identity& identity, int64_t ts) {
  return {{"ts", std::to_string(ts)},
          {"environment", identity.environment},
          {"program-id", identity.programId},
          {"halvane-type", identity.halvaneType},
          {"institution-id", identity.institutionId},
          {"candidate-id", identity.candidateId}};
}

std::string queryText(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string text;
  for (const auto& [name, value] : items) text += (text.empty() ? "" : "&") + name + "=" + value;
  return text;
}

std::string encodeForSigning(const std::string& text) {
  static constexpr const char* kEncoded = "!*'();:@&=+$,/?%#[]\"";
  std::string out;
  for (unsigned char c : text) {
    // Bytes of 0x80 or above and each listed character become %XX in upper-case hex, separators
    // included, so "ts=5&a" becomes "ts%3D5%26a".
    if (c >= 0x80 || std::strchr(kEncoded, c) != nullptr)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string signature(const std::vector<std::pair<std::string, std::string>>& items, const std::string& salt) {
  // The salt is appended after escaping, so it is hashed as it is; the hex SHA-1 becomes the sc
  // item.
  return sha1(encodeForSigning(queryText(items)) + salt);
}

std::optional<std::string> requestUrl(const std::string& endPointURL, const Identity& identity, int64_t ts,
                                      const std::string& salt) {
  std::vector<std::pair<std::string, std::string>> items = queryItems(identity, ts);
  // The signature covers only the items before sc and uses encodeForSigning's escaping, while the
  // URL below escapes each value with percentEncode instead.
  items.emplace_back("sc", signature(items, salt));
  std::string query;
  for (const auto& [name, value] : items)
    query += (query.empty() ? "" : "&") + name + "=" + hv::percentEncode(value, hv::CharSet::queryValueAllowed());
  std::string url = endPointURL + "?" + query;
  // A URL that hv::Url::parse rejects yields nullopt.
  if (!hv::Url::parse(url)) return std::nullopt;
  return url;
}

namespace {

// A file name cannot end its quoted header field or the header line early.
std::string quotedFileName(const std::string& fileName) {
  std::string out;
  for (char c : fileName) {
    if (c == '"')
      out += "%22";
    else if (c != '\r' && c != '\n')
      out += c;
  }
  return out;
}

}  // namespace

hv::Data body(const std::string& fileName, const std::optional<hv::Data>& archive) {
  std::string head;
  // Without an archive the body is only the closing boundary line; with one, the part head, the
  // raw bytes and a CRLF come first.
  if (archive) {
    head = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"zipFile\"; filename=\"{}\"\r\n"
        "Content-Type: application/x-zip-compressed\r\n\r\n",
        kBoundary, quotedFileName(fileName));
  }
  hv::Data out(head.begin(), head.end());
  if (archive) {
    out.insert(out.end(), archive->begin(), archive->end());
    out.push_back('\r');
    out.push_back('\n');
  }
  const std::string tail = fmt::format("--{}--\r\n", kBoundary);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

hv::HttpRequest request(const std::string& url, hv::Data body) {
  hv::HttpRequest request =
      hv::HttpRequest::post(url, std::move(body), std::string("multipart/form-data; boundary=") + kBoundary, kTimeout);
  request.headers.set("Connection", "keep-alive");
  request.headers.set("Accept-Encoding", "gzip, deflate, br");
  request.headers.set("Accept", "*/*");
  request.headers.set("User-Agent", "MacOSXDHV");
  request.followRedirects = false;
  return request;
}

}  // namespace LogUploadRequest
