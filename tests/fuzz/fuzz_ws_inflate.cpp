// The permessage-deflate inflater on arbitrary compressed input (split into messages at
// 0xFF 0x00 pairs), with an output bound; and a deflate round trip of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "servers/WebSocketDeflater.h"
#include "servers/WebSocketInflater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 1 << 20;
  PSWebSocketInflater inflater(-15);
  inflater.setMaxOutputLength(kLimit);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool boundary = i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0x00);
    if (!boundary) continue;
    hv::Data out;
    if (!inflater.begin(&out)) std::abort();
    bool ok = true;
    // Fed in two pieces, as two chunks of a frame would be.
    const size_t length = i - start;
    const size_t half = length / 2;
    if (half > 0) ok = static_cast<bool>(inflater.appendBytes(data + start, half));
    if (ok && length - half > 0) ok = static_cast<bool>(inflater.appendBytes(data + start + half, length - half));
    if (ok) ok = static_cast<bool>(inflater.end());
    if (out.size() > kLimit) std::abort();
    if (!ok) inflater.reset();  // a failed message ends the connection; start clean
    start = i + 2;
    ++i;
  }

  // Whatever the bytes, deflating and inflating them gives them back, twice in a row
  // (the second time through the kept context).
  if (size > 0) {
    PSWebSocketDeflater deflater(-15, 8);
    PSWebSocketInflater reader(-15);
    for (int round = 0; round < 2; ++round) {
      hv::Data compressed;
      if (!deflater.begin(&compressed) || !deflater.appendBytes(data, size) || !deflater.end()) std::abort();
      hv::Data plain;
      if (!reader.begin(&plain)) std::abort();
      if (!compressed.empty() && !reader.appendBytes(compressed.data(), compressed.size())) std::abort();
      if (!reader.end()) std::abort();
      if (plain != hv::Data(data, data + size)) std::abort();
    }
  }
  return 0;
}
