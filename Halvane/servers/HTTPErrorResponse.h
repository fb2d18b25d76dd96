// A bare status answer without body.
#pragma once

#include "servers/HTTPResponse.h"

// It has no body and is done from the start, so only its status reaches the reply.
class HTTPErrorResponse : public HTTPResponse {
 public:
  // Keeps the code as given; status() narrows it to int only when asked.
  explicit HTTPErrorResponse(int64_t code) : status_(code) {}

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  hv::Data readDataOfLength(uint64_t) override { return {}; }
  bool isDone() override { return true; }
  std::optional<int> status() override { return static_cast<int>(status_); }

 private:
  int64_t status_;
};
