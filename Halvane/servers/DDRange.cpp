/*
 * Free functions on DDRange and wrappers around the strtol family. Intersection and union work
 * from each range's exclusive end, and ranges that neither overlap nor touch intersect to the
 * empty range {0, 0}. All four parsers share one template: it copies the view to get a terminated
 * string, then judges the result by the end pointer and errno.
 */
#include "servers/DDRange.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

DDRange DDIntersectionRange(const DDRange& a, const DDRange& b) {
  // Touching ranges pass these tests: {0,5} and {5,3} give the empty range {5, 0}, not {0, 0}.
  if (DDMaxRange(a) < b.location) return DDMakeRange(0, 0);
  if (DDMaxRange(b) < a.location) return DDMakeRange(0, 0);
  uint64_t start = a.location > b.location ? a.location : b.location;
  // Example: {2,6} and {4,10} give start 4 and end min(8,14)=8, so the result is {4, 4}.
  uint64_t end = DDMaxRange(a) < DDMaxRange(b) ? DDMaxRange(a) : DDMaxRange(b);
  return DDMakeRange(start, end - start);
}

DDRange DDUnionRange(const DDRange& a, const DDRange& b) {
  // The union also spans any gap between the ranges: {0,2} and {10,2} give {0, 12}.
  uint64_t start = a.location < b.location ? a.location : b.location;
  uint64_t end = DDMaxRange(a) > DDMaxRange(b) ? DDMaxRange(a) : DDMaxRange(b);
  return DDMakeRange(start, end - start);
}

int ddrangeCompare(const DDRange& a, const DDRange& b) {
  if (a.location < b.location) return -1;
  if (a.location > b.location) return 1;
  if (a.length < b.length) return -1;
  if (a.length > b.length) return 1;
  return 0;
}

// Pointer form of ddrangeCompare for sort callbacks; neither pointer may be null.
int DDRangeCompare(const DDRange* a, const DDRange* b) { return ddrangeCompare(*a, *b); }

std::string DDStringFromRange(const DDRange& r) { return fmt::format("{{{}, {}}}", r.location, r.length); }

DDRange DDRangeFromString(std::string_view text) {
  // '+' counts as part of a number, so "+12" reads as 12; '-' does not, so "{-5, 3}" reads as {5,
  // 3}.
  auto inRun = [](char c) { return c == '+' || (c >= '0' && c <= '9'); };
  uint64_t values[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    while (i < text.size() && !inRun(text[i])) ++i;
    // With fewer than two runs, the missing values stay 0: "{7}" gives {7, 0}.
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && inRun(text[i])) ++i;
    // The parse result is ignored, so a run that does not parse leaves its value at 0; a run like
    // "1+2" parses as 1.
    DDNumber::parseStringIntoUInt64(text.substr(start, i - start), &values[k]);
  }
  return DDMakeRange(values[0], values[1]);
}

namespace DDNumber {

namespace {
template <typename T, typename Conv>
bool parse(std::optional<std::string_view> str, T* out, Conv conv) {
  if (!str) {
    if (out) *out = 0;
    return false;
  }
  std::string s(*str);  // NUL-terminated copy for the C conversion
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  auto value = conv(begin, &end, 10);
  // On failure *out is left unchanged, unlike the missing-string case. For example, "12abc" yields
  // 12 and succeeds, while "abc" fails.
  if (end == begin || errno == ERANGE) return false;
  if (out) *out = static_cast<T>(value);
  return true;
}
}  // namespace

bool parseStringIntoSInt64(std::optional<std::string_view> str, int64_t* out) {
  return parse(str, out, [](const char* b, char** e, int base) { return std::strtoll(b, e, base); });
}
bool parseStringIntoUInt64(std::optional<std::string_view> str, uint64_t* out) {
  return parse(str, out, [](const char* b, char** e, int base) { return std::strtoull(b, e, base); });
}
bool parseStringIntoNSInteger(std::optional<std::string_view> str, long* out) {
  return parse(str, out, [](const char* b, char** e, int base) { return std::strtol(b, e, base); });
}
bool parseStringIntoNSUInteger(std::optional<std::string_view> str, unsigned long* out) {
  return parse(str, out, [](const char* b, char** e, int base) { return std::strtoul(b, e, base); });
}

}  // namespace DDNumber
