// The modifier flag word's bits as key events carry them, written out here rather than taken
// from the code under test, so that a wrong constant there shows.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCapsLock = 0x10000, kShift = 0x20000, kControl = 0x40000, kOption = 0x80000,
                          kCommand = 0x100000, kFunction = 0x800000;
