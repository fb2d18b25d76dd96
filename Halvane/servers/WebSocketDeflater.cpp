/*
 * Compresses messages for permessage-deflate through a zlib raw deflate stream that is built on
 * the first begin() after construction or reset(). appendBytes feeds a message through deflate
 * with a sync flush into the caller's buffer, and end() trims the flush marker, so begin,
 * appendBytes and end run once per message. reset() frees the stream, and the next message starts
 * with an empty dictionary.
 */
#include "servers/WebSocketDeflater.h"

#include <zlib.h>

#include <stdexcept>

#include "servers/WebSocketError.h"

struct PSWebSocketDeflater::Stream {
  z_stream z{};
};

PSWebSocketDeflater::PSWebSocketDeflater(long windowBits, unsigned long memoryLevel)
    : windowBits_(windowBits), memoryLevel_(memoryLevel), stream_(std::make_unique<Stream>()) {
  // Negative window bits ask zlib for raw deflate, with no zlib header or checksum.
  if (windowBits < -15 || windowBits > -1) throw std::invalid_argument("windowBits must be between -15 and -1");
  if (memoryLevel < 1 || memoryLevel > 9) throw std::invalid_argument("memory level must be between 1 and 9");
}

PSWebSocketDeflater::~PSWebSocketDeflater() { reset(); }

bool PSWebSocketDeflater::supportsWindowBits(long windowBits) {
  z_stream z{};
  // Probes by building and then freeing a throwaway stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, static_cast<int>(windowBits), 8, Z_FIXED) != Z_OK)
    return false;
  deflateEnd(&z);
  return true;
}

hv::Status PSWebSocketDeflater::ensureReady() {
  if (ready_) return {};
  // Does nothing while ready; a zeroed stream is initialized only after construction or reset().
  stream_->z = z_stream{};
  if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, static_cast<int>(windowBits_),
                   static_cast<int>(memoryLevel_), Z_FIXED) != Z_OK)
    return psWebSocketError(PSWebSocketStatusCodeProtocolError, "Failed to initialize deflate stream");
  ready_ = true;
  return {};
}

hv::Status PSWebSocketDeflater::begin(hv::Data* buffer) {
  if (!buffer) throw std::invalid_argument("Invalid parameter not satisfying: buffer");
  if (auto status = ensureReady(); !status) return status;
  buffer_ = buffer;
  return {};
}

hv::Status PSWebSocketDeflater::appendBytes(const uint8_t* bytes, size_t length) {
  if (length == 0) throw std::invalid_argument("Invalid parameter not satisfying: length");
  // Refuses to run before begin() has set a buffer.
  if (!ready_ || !buffer_)
    return psWebSocketError(PSWebSocketStatusCodeProtocolError, "Failed to initialize deflate stream");
  z_stream& z = stream_->z;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(length);
  for (;;) {
    z.next_out = chunkBuffer_.data();
    z.avail_out = static_cast<uInt>(chunkBuffer_.size());
    // Z_SYNC_FLUSH takes all the input and ends byte-aligned. Output goes out in 16 KiB chunks
    // until one is not filled: 40000 output bytes come as 16384, 16384 and 7232.
    deflate(&z, Z_SYNC_FLUSH);
    const size_t produced = chunkBuffer_.size() - z.avail_out;
    if (produced > 0) buffer_->insert(buffer_->end(), chunkBuffer_.data(), chunkBuffer_.data() + produced);
    if (produced == 0 || z.avail_out > 0) break;
  }
  return {};
}

hv::Status PSWebSocketDeflater::end() {
  if (buffer_) {
    // E.g. 12 bytes become 8; four or fewer bytes become empty.
    if (buffer_->size() >= 5)
      buffer_->resize(buffer_->size() - 4);
    else
      buffer_->clear();
  }
  return {};
}

void PSWebSocketDeflater::reset() {
  if (!ready_) return;
  // Clearing buffer_ makes appendBytes fail until the next begin().
  buffer_ = nullptr;
  deflateEnd(&stream_->z);
  stream_->z = z_stream{};
  chunkBuffer_.fill(0);
  ready_ = false;
}
