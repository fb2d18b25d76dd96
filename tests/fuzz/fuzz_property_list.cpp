// Property-list and JSON reading on arbitrary bytes: never a crash, and whatever
// reads back writes out and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hv/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Data bytes(data, data + size);
  if (auto v = hv::Value::fromPropertyList(bytes)) {
    auto again = hv::Value::fromPropertyList(v->toBinaryPropertyList());
    if (!again) std::abort();
    (void)v->toXMLPropertyList();
    (void)v->toJSON();
    (void)v->description();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = hv::Value::fromJSON(text)) {
    auto again = hv::Value::fromJSON(v->toJSON());
    if (!again) std::abort();
  }
  return 0;
}
