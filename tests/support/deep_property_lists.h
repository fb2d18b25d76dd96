// Property lists nested far deeper than any reader should follow, as damaged or hostile
// files hold them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hv/value.h"

namespace hvtest {

// A binary list of `count` objects, object i being `make(i)`, object 0 the root (references
// and offsets of 4 bytes).
hv::Data binaryPropertyList(uint32_t count, const std::function<hv::Data(uint32_t)>& make);
// An object of `marker` (an array's or a dictionary's) naming `refs`.
hv::Data binaryReferences(uint8_t marker, std::initializer_list<uint32_t> refs);
// One array of `elements` references to the one `true` (written out as bytes: the library's
// own writer grows an array a step at a time).
hv::Data longBinaryArray(uint32_t elements);
// One-element arrays `levels` deep, the innermost empty (100,000 levels: 900,036 bytes).
hv::Data nestedBinaryArrays(uint32_t levels);
// `open` `levels` times, then `close` as often, inside a plist element.
std::string nestedXmlPropertyList(size_t levels, std::string_view open = "<array>",
                                  std::string_view close = "</array>");

}  // namespace hvtest
