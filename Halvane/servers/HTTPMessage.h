// One HTTP/1.x request or response: the start line, the head fields (looked up
// without regard to case), the body, a parser for received request heads and the
// serialised form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/value.h"

inline constexpr const char* HTTPVersion1_0 = "HTTP/1.0";
inline constexpr const char* HTTPVersion1_1 = "HTTP/1.1";

class HTTPMessage {
 public:
  using HeaderFields = std::vector<std::pair<std::string, std::string>>;

  // An empty request, filled by appendData() (used for parsing).
  static HTTPMessage initEmptyRequest();
  // The same, made where it is shared (one per request of a connection).
  static std::shared_ptr<HTTPMessage> newEmptyRequest();
  // Makes this message an empty request again, as newEmptyRequest() makes one, keeping the
  // room its fields took: a kept-alive connection reads each request into the same one.
  void clearForNextRequest();
  static HTTPMessage initRequestWithMethod(std::string method, std::string url, std::string version);
  // A nullopt description gives the standard reason phrase of the code.
  static HTTPMessage initResponseWithStatusCode(int code, std::optional<std::string> description, std::string version);

  // Appends received bytes. False when they cannot belong to a valid request head
  // (or the head grows beyond its bound); the message is then unusable.
  bool appendData(std::string_view bytes);
  bool appendData(const hv::Data& bytes) {
    return appendData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  bool isHeaderComplete() const { return headerComplete_; }

  bool isRequest() const { return isRequest_; }
  std::optional<std::string> version() const;
  std::optional<std::string> method() const;
  // The request target as it was received, or nullopt before the request line.
  std::optional<std::string> url() const;
  // The same three without copies: empty where those answer nullopt.
  std::string_view versionView() const { return haveStartLine_ ? std::string_view(version_) : std::string_view(); }
  std::string_view methodView() const { return haveStartLine_ && isRequest_ ? method_ : std::string_view(); }
  std::string_view urlView() const { return haveStartLine_ && isRequest_ ? url_ : std::string_view(); }
  int statusCode() const { return statusCode_; }
  const HeaderFields& allHeaderFields() const { return headers_; }

  std::optional<std::string> headerField(std::string_view name) const;
  // The same without a copy: null when absent; valid until the message changes.
  const std::string* headerFieldValue(std::string_view name) const;
  // Replaces an earlier value of the same field (names compared without case).
  void setHeaderField(std::string name, std::string value);

  // Start line, one "Name: value" line per field, blank line, body; with room reserved for
  // `roomAfter` more bytes, so that a body appended by the caller costs no second copy.
  hv::Data messageData(size_t roomAfter = 0) const;
  std::string headString() const;

  const hv::Data& body() const { return body_; }
  void setBody(hv::Data body) { body_ = std::move(body); }

  // The standard reason phrase of a status code ("" for unknown codes).
  static const char* reasonPhrase(int code);

  // Bounds of a parsed head; beyond them appendData() answers false.
  static constexpr size_t kMaxHeadBytes = 1 << 20;

 private:
  HTTPMessage() = default;
  bool processLine(std::string_view line);
  template <class Out>
  void appendHead(Out& out, size_t roomAfter) const;
  HeaderFields::iterator findField(std::string_view name);
  HeaderFields::const_iterator findField(std::string_view name) const;

  bool isRequest_ = true;
  bool failed_ = false;
  bool headerComplete_ = false;
  bool haveStartLine_ = false;
  std::string method_, url_, version_;
  int statusCode_ = 0;
  std::string statusDescription_;
  HeaderFields headers_;
  hv::Data body_;
  std::string pending_;  // bytes of an unfinished head line
  size_t headBytes_ = 0;
};
