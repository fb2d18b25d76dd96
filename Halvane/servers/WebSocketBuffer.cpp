#include "servers/WebSocketBuffer.h"

void PSWebSocketBuffer::appendBytes(const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  data_.insert(data_.end(), bytes, bytes + length);
}

void PSWebSocketBuffer::compact() {
  if (offset_ <= 0) return;
  const uint64_t offset = static_cast<uint64_t>(offset_);
  if (offset > compactionLength_ && offset > (data_.size() >> 1)) {
    // Shifting in place keeps the capacity, so a steady stream reuses the same storage.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, data_.size())));
    offset_ = 0;
  }
}

void PSWebSocketBuffer::reset() {
  offset_ = 0;
  data_.clear();
}
