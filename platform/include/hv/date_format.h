// One small formatter for the Unicode date patterns used across the system,
// in the fixed en_US_POSIX style (English month and day names, AM/PM).
//
// Fields: y yy yyyy (year; yy = last two digits), M MM MMM MMMM MMMMM (month),
// d dd (day), D (day of year), H HH (0-23), k (1-24), h hh (1-12), K (0-11),
// m mm, s ss, S... (fraction of a second, truncated to as many digits),
// a (AM/PM), E EE EEE (Mon), EEEE (Monday), EEEEE (M),
// Z ZZ ZZZ (+0100), ZZZZ (GMT+01:00, GMT at zero), ZZZZZ (+01:00, Z at zero),
// X XX XXX (as ISO 8601: +01 / +0100 / +01:00, Z at zero).
// Text in single quotes is literal, '' is one quote; other non-letters are literal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hv/value.h"

namespace hv {

enum class TimeZone {
  UTC,
  Local,  // the process's time zone ($TZ or the system's)
};

std::string formatDate(std::string_view pattern, Date date, TimeZone zone = TimeZone::Local);

// A pattern read once, for callers that format many dates with it (log lines).
class DatePattern {
 public:
  explicit DatePattern(std::string_view pattern);
  std::string format(double secondsSince1970, TimeZone zone = TimeZone::Local) const;

 private:
  struct Tokens;
  std::shared_ptr<const Tokens> tokens_;
};

std::string formatDate(std::string_view pattern, double secondsSince1970, TimeZone zone = TimeZone::Local);

// Reads a date written in the pattern. The whole text must match; numeric fields,
// month names, AM/PM, day names (skipped) and zone offsets are read. A zone in the
// text wins over `zone`. Fields not in the pattern default to 1970-01-01 00:00:00.
// Out-of-range fields (month 13, February 30, hour 25) give nullopt.
std::optional<Date> parseDate(std::string_view pattern, std::string_view text, TimeZone zone = TimeZone::Local);

// The current time from the process-wide clock (hv::Clock::shared()).
Date nowDate();

}  // namespace hv
