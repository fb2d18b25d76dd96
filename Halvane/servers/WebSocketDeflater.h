// Compresses one message at a time for permessage-deflate over a raw deflate stream.
// The stream, and so its dictionary, carries over from message to message until reset().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hv/error.h"
#include "hv/value.h"

class PSWebSocketDeflater {
 public:
  // windowBits -15..-1 (negative: raw deflate), memoryLevel 1..9; else std::invalid_argument.
  PSWebSocketDeflater(long windowBits, unsigned long memoryLevel);
  ~PSWebSocketDeflater();
  PSWebSocketDeflater(const PSWebSocketDeflater&) = delete;
  PSWebSocketDeflater& operator=(const PSWebSocketDeflater&) = delete;

  // Starts a message whose compressed bytes go to `buffer` (kept until end or reset).
  hv::Status begin(hv::Data* buffer);
  hv::Status appendBytes(const uint8_t* bytes, size_t length);
  // Drops the 00 00 FF FF tail that the flush leaves.
  hv::Status end();
  void reset();

  bool isReady() const { return ready_; }
  // Whether zlib can make a raw deflate stream with this window (it cannot for 8 bits).
  static bool supportsWindowBits(long windowBits);

 private:
  hv::Status ensureReady();

  long windowBits_;
  unsigned long memoryLevel_;
  std::array<uint8_t, 16384> chunkBuffer_{};
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool ready_ = false;
  hv::Data* buffer_ = nullptr;
};
