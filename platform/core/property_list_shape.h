// What a property list's bytes must not hold before libplist reads them. libplist builds,
// frees and copies its trees by recursion, one call a level, and copies an object once for
// every reference to it: a deep list overflows the stack, and a binary list whose objects
// name each other twice over builds an exponential tree. Both are found here without
// building anything, by walking the bytes as libplist will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hv {

// Containers around the deepest object (the root is at depth 0).
inline constexpr size_t kMaxPropertyListDepth = 512;
// Objects libplist would make, a shared one once for every reference to it.
inline constexpr size_t kMaxPropertyListObjects = size_t{1} << 20;

// Why these binary-list bytes must not reach libplist, or nullopt. Bytes libplist refuses
// at once (a damaged trailer) are left for it to refuse.
std::optional<std::string> binaryPropertyListFault(const uint8_t* bytes, size_t size);

// The same for an XML list.
std::optional<std::string> xmlPropertyListFault(const char* text, size_t size);

}  // namespace hv
