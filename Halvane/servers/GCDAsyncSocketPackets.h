// The requests queued on an asynchronous socket: reads (whatever is available, an
// exact length, or up to a terminator), writes, and the TLS marker that stands in
// both queues.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"
#include "servers/GCDAsyncSocketPreBuffer.h"

class GCDAsyncReadPacket {
 public:
  // With a caller buffer the bytes go after `startOffset` in it; without one the
  // packet makes its own, `readLength` zero bytes long. `term` (none: null) is copied.
  GCDAsyncReadPacket(std::shared_ptr<hv::Data> buffer, uint64_t startOffset, uint64_t maxLength, double timeout,
                     uint64_t readLength, const hv::Data* term, long tag,
                     std::optional<double> deadline = std::nullopt);

  void ensureCapacityForAdditionalDataOfLength(uint64_t bytesToRead);
  uint64_t optimalReadLengthWithDefault(uint64_t defaultValue, bool* shouldPreBufferPtr);
  uint64_t readLengthForNonTermWithHint(uint64_t bytesAvailable);
  uint64_t readLengthForTermWithHint(uint64_t bytesAvailable, bool* shouldPreBufferPtr);
  uint64_t readLengthForTermWithPreBuffer(GCDAsyncSocketPreBuffer& preBuffer, bool* foundPtr);
  int64_t searchForTermAfterPreBuffering(int64_t numBytes);

  GCDAsyncReadPacket(const GCDAsyncReadPacket&) = delete;  // `buffer` may point into it
  GCDAsyncReadPacket& operator=(const GCDAsyncReadPacket&) = delete;

  // Where the next bytes of this read go.
  uint8_t* writePosition() { return buffer->data() + startOffset + bytesDone; }

  // The caller's buffer, or the packet's own: one allocation less for a read of each line.
  hv::Data* buffer;
  std::shared_ptr<hv::Data> callerBuffer;
  hv::Data ownBuffer;
  uint64_t startOffset;
  uint64_t bytesDone = 0;
  uint64_t maxLength;
  double timeout;
  uint64_t readLength;
  // Kept as text: a terminator is a few bytes and then needs no allocation of its own.
  std::optional<std::string> term;
  bool bufferOwner;
  uint64_t originalBufferLength;
  long tag;
  std::optional<double> deadline;  // monotonic; the time-out is cut to it where the read starts
};

class GCDAsyncWritePacket {
 public:
  GCDAsyncWritePacket(hv::Data data, double timeout, long tag, std::optional<double> deadline = std::nullopt)
      : buffer(std::move(data)), tag(tag), timeout(timeout), deadline(deadline) {}
  hv::Data buffer;
  uint64_t bytesDone = 0;
  long tag;
  double timeout;
  std::optional<double> deadline;  // monotonic; the time-out is cut to it where the write starts
};

class GCDAsyncSpecialPacket {
 public:
  explicit GCDAsyncSpecialPacket(hv::Dictionary settings) : tlsSettings(std::move(settings)) {}
  hv::Dictionary tlsSettings;
};
