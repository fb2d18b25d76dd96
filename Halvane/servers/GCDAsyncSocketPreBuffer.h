// The read-ahead store of the asynchronous socket: bytes read from the descriptor
// that no read has taken yet. Unread bytes lie between the read and the write
// position; when they meet, both go back to the start, so bytes are never moved.
#pragma once

#include <cstddef>
#include <cstdint>

class GCDAsyncSocketPreBuffer {
 public:
  explicit GCDAsyncSocketPreBuffer(size_t capacity);
  ~GCDAsyncSocketPreBuffer();
  GCDAsyncSocketPreBuffer(const GCDAsyncSocketPreBuffer&) = delete;
  GCDAsyncSocketPreBuffer& operator=(const GCDAsyncSocketPreBuffer&) = delete;

  // Grows the allocation by the shortfall when `numBytes` exceed the free room.
  void ensureCapacityForWrite(size_t numBytes);

  size_t availableBytes() const { return static_cast<size_t>(writePointer_ - readPointer_); }
  uint8_t* readBuffer() { return readPointer_; }
  void getReadBuffer(uint8_t** bufferPtr, size_t* availableBytesPtr);

  size_t availableSpace() const { return preBufferSize_ - static_cast<size_t>(writePointer_ - preBuffer_); }
  uint8_t* writeBuffer() { return writePointer_; }
  void getWriteBuffer(uint8_t** bufferPtr, size_t* availableSpacePtr);

  void didRead(size_t bytesRead);
  void didWrite(size_t bytesWritten);
  void reset();

  size_t capacity() const { return preBufferSize_; }

 private:
  uint8_t* preBuffer_;
  size_t preBufferSize_;
  uint8_t* readPointer_;
  uint8_t* writePointer_;
};
