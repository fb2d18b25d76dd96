// Helpers shared by the zip writer and the unzip routine.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "hv/utf8.h"

namespace ssz::detail {

// Threads worth starting beside the caller's for deflating or inflating entries: the cores
// this process may run on (not all the machine has) less the caller's, 1 to 4.
inline unsigned helperThreadCount() {
  cpu_set_t allowed;
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)))
                             : std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 4u);
}

inline bool isValidUTF8(std::string_view s) { return hv::isValidUtf8(s); }

inline bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// MS-DOS date and time (local time) of a moment; 0 before 1980, which the format cannot
// hold (the library reads an entry without a date as a moment in 1979).
inline uint32_t msdosDate(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 207) return 0;
  return static_cast<uint32_t>(tm.tm_year - 80) << 25 | static_cast<uint32_t>(tm.tm_mon + 1) << 21 |
         static_cast<uint32_t>(tm.tm_mday) << 16 | static_cast<uint32_t>(tm.tm_hour) << 11 |
         static_cast<uint32_t>(tm.tm_min) << 5 | static_cast<uint32_t>(tm.tm_sec / 2);
}

}  // namespace ssz::detail
