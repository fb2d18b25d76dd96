// "Range" header values against a content length: whatever is accepted must be sorted,
// non-empty, non-overlapping ranges that lie inside the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "servers/DDRange.h"
#include "servers/HTTPConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t contentLength = 0;
  std::memcpy(&contentLength, data, 8);
  if (data[0] & 1) contentLength %= 100000;  // small lengths half of the time
  std::string header(reinterpret_cast<const char*>(data + 8), size - 8);

  auto ranges = HTTPConnection::parseRangeHeaderValue(header, contentLength);
  if (ranges) {
    if (ranges->empty()) std::abort();
    for (size_t i = 0; i < ranges->size(); ++i) {
      const DDRange& r = (*ranges)[i];
      if (r.length == 0 || r.location >= contentLength || r.length > contentLength - r.location) std::abort();
      if (i > 0) {
        const DDRange& p = (*ranges)[i - 1];
        if (ddrangeCompare(p, r) > 0 || DDMaxRange(p) > r.location) std::abort();
      }
    }
  }
  DDRange parsed = DDRangeFromString(header);
  DDStringFromRange(parsed);
  DDIntersectionRange(parsed, DDMakeRange(contentLength, contentLength / 2));
  return 0;
}
