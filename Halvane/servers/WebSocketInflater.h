// Decompresses the messages of one permessage-deflate peer over a raw inflate stream.
// The stream keeps its window across messages (the peer may refer back into it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hv/error.h"
#include "hv/value.h"

class PSWebSocketInflater {
 public:
  explicit PSWebSocketInflater(long windowBits);
  ~PSWebSocketInflater();
  PSWebSocketInflater(const PSWebSocketInflater&) = delete;
  PSWebSocketInflater& operator=(const PSWebSocketInflater&) = delete;

  // Starts output into `buffer` (kept until the next begin or reset).
  hv::Status begin(hv::Data* buffer);
  hv::Status appendBytes(const uint8_t* bytes, size_t length);
  // The same, making at most `maxOutput` bytes of output: `consumed` tells how much of the
  // input was taken; the caller offers the rest again.
  hv::Status appendBytes(const uint8_t* bytes, size_t length, size_t maxOutput, size_t* consumed);
  // Feeds the 00 00 FF FF tail that the peer left out.
  hv::Status end();
  void reset();

  bool isReady() const { return ready_; }
  long windowBits() const { return windowBits_; }

  // Output beyond this many bytes in the target is refused with 1009 (0: no limit), so a
  // small compressed message cannot expand without bound.
  void setMaxOutputLength(size_t length) { maxOutputLength_ = length; }

 private:
  hv::Status ensureReady();

  long windowBits_;
  std::array<uint8_t, 16384> chunkBuffer_{};
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool ready_ = false;
  hv::Data* buffer_ = nullptr;
  size_t maxOutputLength_ = 0;
  bool skipping_ = false;  // the stream ended inside this message: the rest is ignored
};
