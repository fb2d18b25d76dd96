// Multipart bodies fed in pieces of varying size, with a boundary from the input:
// the parser must neither crash nor keep more than a bounded amount pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "servers/MultipartFormDataParser.h"

namespace {
// Adds up the size of everything the parser hands out, so every piece is read, including each
// header field's name, value and params.
struct Sink : MultipartFormDataParserDelegate {
  size_t bytes = 0;
  void processPreambleData(const hv::Data& d) override { bytes += d.size(); }
  void processStartOfPartWithHeader(const MultipartMessageHeader& h) override {
    for (const auto& [name, field] : h.fields()) bytes += name.size() + field.value().size() + field.params().size();
  }
  void processContent(const hv::Data& d, const MultipartMessageHeader&) override { bytes += d.size(); }
  void processEpilogueData(const hv::Data& d) override { bytes += d.size(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sets the boundary length from 1 to 40; for example, 45 gives 1 + 45 % 40 = 6.
  // The second byte is the seed, the next bytes are the boundary, and the rest is the body.
  size_t boundaryLength = 1 + data[0] % 40;
  uint8_t seed = data[1];
  if (size < 2 + boundaryLength) return 0;
  std::string boundary(reinterpret_cast<const char*>(data + 2), boundaryLength);
  const uint8_t* body = data + 2 + boundaryLength;
  size_t bodySize = size - 2 - boundaryLength;

  auto sink = std::make_shared<Sink>();
  // The seed's low bit picks 4 or 5 as the parser's second argument.
  MultipartFormDataParser parser(boundary, (seed & 1) ? 4 : 5);
  parser.setDelegate(sink);
  size_t offset = 0;
  uint32_t state = seed | 1u;
  while (offset < bodySize) {
    // This linear congruential step makes each piece 1 to 97 bytes long, cut to what is left of
    // the body. The state starts odd, so the same input always splits the same way.
    state = state * 1103515245u + 12345u;
    size_t piece = 1 + (state >> 16) % 97;
    if (piece > bodySize - offset) piece = bodySize - offset;
    // Feeding stops at the first appendData that returns false.
    if (!parser.appendData(hv::Data(body + offset, body + offset + piece))) break;
    offset += piece;
  }
  // The whole body also goes through both static decoders.
  MultipartFormDataParser::decodedDataFromQuotedPrintableData(hv::Data(body, body + bodySize));
  MultipartFormDataParser::decodedDataFromData(hv::Data(body, body + bodySize), 4);
  return 0;
}
