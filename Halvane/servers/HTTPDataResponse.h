// A response whose whole body is in memory.
#pragma once

#include "servers/HTTPResponse.h"

class HTTPDataResponse : public HTTPResponse {
 public:
  // No data gives an empty body.
  explicit HTTPDataResponse(std::optional<hv::Data> data);

  uint64_t contentLength() override { return data_.size(); }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override { offset_ = offset; }
  hv::Data readDataOfLength(uint64_t length) override;
  bool isDone() override { return offset_ >= data_.size(); }

 private:
  uint64_t offset_ = 0;
  hv::Data data_;
};
