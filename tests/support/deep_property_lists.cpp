/*
 * Builds binary and XML property lists byte by byte, for tests that feed readers very long or very
 * deep structures. binaryPropertyList lays out the header, the objects made by a caller's
 * function, the offset table and the trailer; the other binary builders produce objects for it.
 */
#include "support/deep_property_lists.h"

#include <vector>

namespace hvtest {

namespace {

// Writes the low `bytes` bytes of value, most significant first: value 0x0102 with bytes 4 gives
// 00 00 01 02.
void appendBigEndian(hv::Data& out, uint64_t value, int bytes) {
  for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

}  // namespace

hv::Data binaryPropertyList(uint32_t count, const std::function<hv::Data(uint32_t)>& make) {
  hv::Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < count; ++i) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    const hv::Data object = make(i);
    out.insert(out.end(), object.begin(), object.end());
  }
  // The offset table starts right after the last object; this position becomes the trailer's last
  // field.
  const uint64_t table = out.size();
  for (uint32_t offset : offsets) appendBigEndian(out, offset, 4);
  // The trailer: six zero bytes, the two sizes, then the object count, root index and table offset
  // as 8-byte numbers, 32 bytes in all.
  out.insert(out.end(), 6, 0);
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  appendBigEndian(out, count, 8);
  appendBigEndian(out, 0, 8);  // the root
  appendBigEndian(out, table, 8);
  return out;
}

hv::Data binaryReferences(uint8_t marker, std::initializer_list<uint32_t> refs) {
  hv::Data object{marker};
  for (uint32_t ref : refs) appendBigEndian(object, ref, 4);
  return object;
}

hv::Data longBinaryArray(uint32_t elements) {
  return binaryPropertyList(2, [&](uint32_t i) {
    // Object 1 is the single 0x09 byte that every element of the array refers to.
    if (i == 1) return hv::Data{0x09};
    hv::Data array{0xaf, 0x12};  // an array whose count follows as a 4-byte integer
    appendBigEndian(array, elements, 4);
    for (uint32_t e = 0; e < elements; ++e) appendBigEndian(array, 1, 4);
    return array;
  });
}

hv::Data nestedBinaryArrays(uint32_t levels) {
  // Object i is a one-element array naming object i+1 and the last is an empty array: levels 3
  // gives 0 to 1 to 2 (empty).
  return binaryPropertyList(
      levels, [&](uint32_t i) { return i + 1 < levels ? binaryReferences(0xa1, {i + 1}) : hv::Data{0xa0}; });
}

std::string nestedXmlPropertyList(size_t levels, std::string_view open, std::string_view close) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  xml.reserve(xml.size() + levels * (open.size() + close.size()) + 16);
  for (size_t i = 0; i < levels; ++i) xml += open;
  for (size_t i = 0; i < levels; ++i) xml += close;
  return xml + "\n</plist>\n";
}

}  // namespace hvtest
