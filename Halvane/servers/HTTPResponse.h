// What a connection's response hook returns: the connection asks it for its length,
// status and extra head fields, then pulls the body from it in pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "hv/value.h"
#include "servers/HTTPMessage.h"

class HTTPResponse : public std::enable_shared_from_this<HTTPResponse> {
 public:
  virtual ~HTTPResponse() = default;

  virtual uint64_t contentLength() = 0;
  virtual uint64_t offset() = 0;
  virtual void setOffset(uint64_t offset) = 0;
  // Up to `length` bytes; empty when nothing is ready yet (an asynchronous response
  // then calls responseHasAvailableData on its connection).
  virtual hv::Data readDataOfLength(uint64_t length) = 0;
  // True once the last byte has been handed out.
  virtual bool isDone() = 0;

  // Optional behaviour; the defaults are what a response without it gets.
  // Sent with chunked transfer coding (contentLength is then not used).
  virtual bool isChunked() { return false; }
  // True holds the head back until the response calls responseHasAvailableData.
  virtual bool delayResponseHeaders() { return false; }
  // The status; nullopt means 200.
  virtual std::optional<int> status() { return std::nullopt; }
  // Extra head fields.
  virtual HTTPMessage::HeaderFields httpHeaders() { return {}; }
  // The connection is gone: stop calling it.
  virtual void connectionDidClose() {}
  virtual bool isAsynchronous() { return false; }
};
