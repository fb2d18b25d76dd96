#include "servers/WebSocketInflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "servers/WebSocketError.h"

struct PSWebSocketInflater::Stream {
  z_stream z{};
};

PSWebSocketInflater::PSWebSocketInflater(long windowBits)
    : windowBits_(windowBits), stream_(std::make_unique<Stream>()) {
  reset();
}

PSWebSocketInflater::~PSWebSocketInflater() { reset(); }

hv::Status PSWebSocketInflater::ensureReady() {
  if (ready_) return {};
  stream_->z = z_stream{};
  // The largest window decodes whatever window the peer was allowed.
  if (inflateInit2(&stream_->z, -15) != Z_OK)
    return psWebSocketError(PSWebSocketStatusCodeProtocolError, "Failed to initialize inflate stream");
  ready_ = true;
  return {};
}

hv::Status PSWebSocketInflater::begin(hv::Data* buffer) {
  if (!buffer) throw std::invalid_argument("Invalid parameter not satisfying: buffer");
  if (auto status = ensureReady(); !status) return status;
  buffer_ = buffer;
  skipping_ = false;
  return {};
}

hv::Status PSWebSocketInflater::appendBytes(const uint8_t* bytes, size_t length) {
  size_t consumed = 0;
  return appendBytes(bytes, length, std::numeric_limits<size_t>::max(), &consumed);
}

hv::Status PSWebSocketInflater::appendBytes(const uint8_t* bytes, size_t length, size_t maxOutput, size_t* consumed) {
  if (length == 0) throw std::invalid_argument("Invalid parameter not satisfying: length");
  *consumed = 0;
  if (!ready_ || !buffer_)
    return psWebSocketError(PSWebSocketStatusCodeProtocolError, "Failed to initialize inflate stream");
  if (skipping_) {
    *consumed = length;
    return {};
  }
  z_stream& z = stream_->z;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(length);
  size_t made = 0;
  for (;;) {
    // Once the output space runs out, inflate leaves the rest of the input (and at most one
    // match's worth of output) for the next call.
    const size_t room = std::min(chunkBuffer_.size(), maxOutput - made);
    if (room == 0) break;
    z.next_out = chunkBuffer_.data();
    z.avail_out = static_cast<uInt>(room);
    const int result = inflate(&z, Z_SYNC_FLUSH);
    if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR)
      return psWebSocketError(PSWebSocketStatusCodeProtocolError, "Failed to inflate bytes");
    const size_t produced = room - z.avail_out;
    if (produced > 0) {
      if (maxOutputLength_ > 0 && buffer_->size() + produced > maxOutputLength_)
        return psWebSocketError(PSWebSocketStatusCodeMessageTooBig);
      buffer_->insert(buffer_->end(), chunkBuffer_.data(), chunkBuffer_.data() + produced);
      made += produced;
    }
    if (result == Z_STREAM_END) {
      // A final block ends the deflate stream: what follows in this message (the tail) is
      // not deflate data, and the next message starts a fresh stream. Without the reset
      // every later message would arrive empty.
      inflateReset(&z);
      skipping_ = true;
      *consumed = length;
      return {};
    }
    if (produced == 0 || z.avail_out > 0) break;
  }
  *consumed = length - z.avail_in;
  return {};
}

hv::Status PSWebSocketInflater::end() {
  static const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
  return appendBytes(tail, sizeof tail);
}

void PSWebSocketInflater::reset() {
  skipping_ = false;
  if (!ready_) return;
  buffer_ = nullptr;
  inflateEnd(&stream_->z);
  stream_->z = z_stream{};
  chunkBuffer_.fill(0);
  ready_ = false;
}
