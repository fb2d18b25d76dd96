// A growable byte queue with a read offset: input and output of the WebSocket
// connections. Consumers read from bytes() and advance the offset by what they used.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hv/value.h"

class PSWebSocketBuffer {
 public:
  PSWebSocketBuffer() = default;

  bool hasBytesAvailable() const { return data_.size() > static_cast<size_t>(offset_); }
  size_t bytesAvailable() const {
    return offset_ >= 0 && static_cast<size_t>(offset_) < data_.size() ? data_.size() - static_cast<size_t>(offset_)
                                                                       : 0;
  }

  void appendData(const hv::Data& data) { appendBytes(data.data(), data.size()); }
  void appendBytes(const uint8_t* bytes, size_t length);

  // The first unread byte.
  const uint8_t* bytes() const { return data_.data() + offset_; }
  uint8_t* mutableBytes() { return data_.data() + offset_; }
  // A copy of everything held, the bytes before the offset included.
  hv::Data data() const { return data_; }

  int64_t offset() const { return offset_; }
  void setOffset(int64_t offset) { offset_ = offset; }
  uint64_t compactionLength() const { return compactionLength_; }
  void setCompactionLength(uint64_t length) { compactionLength_ = length; }

  // Drops the consumed bytes once they are both many and most of the buffer, so that a
  // buffer drained in small steps is not copied on every step.
  void compact();
  // Empties the buffer.
  void reset();

  // Bytes held, consumed ones included (tests, bounds).
  size_t length() const { return data_.size(); }

 private:
  hv::Data data_;
  int64_t offset_ = 0;
  uint64_t compactionLength_ = 4096;
};
