// A 302 answer pointing elsewhere, without body.
#pragma once

#include <string>

#include "servers/HTTPResponse.h"

// A fixed response without body: it reports length 0 and is done at once, so the connection sends
// only a head with status 302 and a Location field.
class HTTPRedirectResponse : public HTTPResponse {
 public:
  explicit HTTPRedirectResponse(std::string path) : redirectPath_(std::move(path)) {}

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  hv::Data readDataOfLength(uint64_t) override { return {}; }
  bool isDone() override { return true; }
  std::optional<int> status() override { return 302; }
  HTTPMessage::HeaderFields httpHeaders() override { return {{"Location", redirectPath_}}; }

 private:
  std::string redirectPath_;
};
