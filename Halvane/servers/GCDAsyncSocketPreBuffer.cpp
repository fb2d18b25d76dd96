/*
 * A growable byte buffer with a read pointer and a write pointer: callers reserve room with
 * ensureCapacityForWrite, fill the span from getWriteBuffer and report it with didWrite, then
 * consume from getReadBuffer and report it with didRead, which rewinds both pointers once every
 * byte is taken.
 */
#include "servers/GCDAsyncSocketPreBuffer.h"

#include <cstdlib>
#include <new>

GCDAsyncSocketPreBuffer::GCDAsyncSocketPreBuffer(size_t capacity) : preBufferSize_(capacity) {
  // Asks for at least one byte, so a zero capacity still yields a real block instead of a possibly
  // null malloc(0).
  preBuffer_ = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
  if (!preBuffer_) throw std::bad_alloc();
  readPointer_ = writePointer_ = preBuffer_;
}

GCDAsyncSocketPreBuffer::~GCDAsyncSocketPreBuffer() { std::free(preBuffer_); }

void GCDAsyncSocketPreBuffer::ensureCapacityForWrite(size_t numBytes) {
  size_t space = availableSpace();
  if (numBytes <= space) return;
  size_t additional = numBytes - space;
  // Grows by just the shortfall: needing 6 bytes with 2 free adds 4.
  size_t newSize = preBufferSize_ + additional;
  // Kept as offsets because realloc may move the block, leaving the old pointers dangling.
  size_t readOffset = static_cast<size_t>(readPointer_ - preBuffer_);
  size_t writeOffset = static_cast<size_t>(writePointer_ - preBuffer_);
  auto* grown = static_cast<uint8_t*>(std::realloc(preBuffer_, newSize));
  if (!grown) throw std::bad_alloc();
  preBuffer_ = grown;
  preBufferSize_ = newSize;
  readPointer_ = preBuffer_ + readOffset;
  writePointer_ = preBuffer_ + writeOffset;
}

void GCDAsyncSocketPreBuffer::getReadBuffer(uint8_t** bufferPtr, size_t* availableBytesPtr) {
  if (bufferPtr) *bufferPtr = readPointer_;
  if (availableBytesPtr) *availableBytesPtr = availableBytes();
}

void GCDAsyncSocketPreBuffer::getWriteBuffer(uint8_t** bufferPtr, size_t* availableSpacePtr) {
  if (bufferPtr) *bufferPtr = writePointer_;
  if (availableSpacePtr) *availableSpacePtr = availableSpace();
}

void GCDAsyncSocketPreBuffer::didRead(size_t bytesRead) {
  readPointer_ += bytesRead;
  // Rewinding once all bytes are consumed lets later writes reuse the start instead of growing.
  if (readPointer_ == writePointer_) reset();
}

void GCDAsyncSocketPreBuffer::didWrite(size_t bytesWritten) { writePointer_ += bytesWritten; }

void GCDAsyncSocketPreBuffer::reset() { readPointer_ = writePointer_ = preBuffer_; }
