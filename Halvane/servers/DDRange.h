// An unsigned byte range, the decimal parsers that range requests use, and the
// range helpers (intersection, union, order, text forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DDRange {
  uint64_t location = 0;
  uint64_t length = 0;
  bool operator==(const DDRange&) const = default;
};

inline DDRange DDMakeRange(uint64_t location, uint64_t length) { return DDRange{location, length}; }
// The end of a range (exclusive).
inline uint64_t DDMaxRange(const DDRange& r) { return r.location + r.length; }

DDRange DDIntersectionRange(const DDRange& a, const DDRange& b);
DDRange DDUnionRange(const DDRange& a, const DDRange& b);
// -1, 0 or 1: by location, then by length.
int DDRangeCompare(const DDRange* a, const DDRange* b);
// "{location, length}".
std::string DDStringFromRange(const DDRange& r);
// The first two runs of "+0123456789" in the text are the location and the length.
DDRange DDRangeFromString(std::string_view text);

// The comparison used to sort boxed ranges.
int ddrangeCompare(const DDRange& a, const DDRange& b);

// Decimal conversions as the C library does them (leading white space and one sign
// allowed, stop at the first non-digit). A missing string stores 0 and fails; no digit
// or an overflow fails.
namespace DDNumber {
bool parseStringIntoSInt64(std::optional<std::string_view> str, int64_t* out);
bool parseStringIntoUInt64(std::optional<std::string_view> str, uint64_t* out);
bool parseStringIntoNSInteger(std::optional<std::string_view> str, long* out);
bool parseStringIntoNSUInteger(std::optional<std::string_view> str, unsigned long* out);
}  // namespace DDNumber
