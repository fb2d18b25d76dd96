/*
 * Formats and parses dates with letter patterns: a pattern is split into tokens of repeated
 * letters and literal text, and each letter run stands for one field. Formatting breaks seconds
 * since 1970 into calendar fields, in UTC or the local zone (cached per thread), and writes each
 * token in turn. Parsing walks the same tokens over the text with a Reader cursor, collects and
 * range-checks fields, then converts back to seconds. The conversion uses an offset read from the
 * text, the local zone through mktime, or UTC. DatePattern tokenizes once for repeated formatting.
 */
#include "hv/date_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "hv/clock.h"

namespace hv {
namespace {

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Beyond this many seconds from 1970 the microsecond count would not fit 64 bits.
constexpr double kMaxSeconds = 9.0e12;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Division rounding toward negative infinity, e.g. floorDiv(-1, 86400) is -1 rather than 0, so
// times before 1970 land in the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day ends the year. For 1970-01-01: y becomes 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Inverse of daysFromCivil. For z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp
  // 10, giving day 1, month 1, year 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Calendar fields of one instant in one zone; the defaults describe 1970-01-01 00:00 UTC, a
// Thursday.
struct Fields {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int micros = 0;
  int weekday = 4;  // 0 = Sunday
  int dayOfYear = 1;
  long offset = 0;  // seconds east of UTC
  std::string zoneName = "GMT";
};

Fields breakDown(double seconds, TimeZone zone) {
  // Non-finite input formats as 1970, and larger magnitudes are clamped so llround stays within 64
  // bits.
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  const int64_t totalMicros = std::llround(seconds * 1e6);
  // Whole seconds are floored, so micros is always 0..999999; e.g. -0.5 s gives whole -1 and
  // micros 500000.
  int64_t whole = floorDiv(totalMicros, 1000000);
  Fields f;
  f.micros = static_cast<int>(totalMicros - whole * 1000000);

  if (zone == TimeZone::Local) {
    // The zone of a second is asked once per thread while $TZ stays the same: log lines
    // come many to a second, and the system's look-up takes a process-wide lock.
    struct LocalZone {
      int64_t second = INT64_MIN;
      std::string tz;
      long offset = 0;
      std::string name = "GMT";
    };
    thread_local LocalZone cached;
    const char* tz = std::getenv("TZ");
    // An unset TZ is keyed by a fixed marker text, so switching between unset and set also
    // refreshes the cache.
    const std::string_view tzText = tz ? std::string_view(tz) : std::string_view("\x01unset");
    if (cached.second != whole || cached.tz != tzText) {
      std::time_t t = static_cast<std::time_t>(whole);
      std::tm tm{};
      // Reset first, so a failed localtime_r yields offset 0 and GMT instead of the previous
      // second's zone.
      cached.offset = 0;
      cached.name = "GMT";
      if (::localtime_r(&t, &tm)) {
        cached.offset = tm.tm_gmtoff;
        if (tm.tm_zone) cached.name = tm.tm_zone;
      }
      cached.second = whole;
      cached.tz = tzText;
    }
    f.offset = cached.offset;
    f.zoneName = cached.name;
  }
  // Shifts to local wall seconds before splitting into days, e.g. whole 0 with offset 3600 gives
  // day 0 at 01:00.
  const int64_t local = whole + f.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(secOfDay / 3600);
  f.minute = static_cast<int>(secOfDay / 60 % 60);
  f.second = static_cast<int>(secOfDay % 60);
  // A floored (days + 4) mod 7, since day 0 was a Thursday: day -1 gives 3 (Wednesday) and day 3
  // gives 0 (Sunday).
  f.weekday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);
  // 1-based day of the year: days since January 1 of the same year, plus one.
  f.dayOfYear = static_cast<int>(days - daysFromCivil(f.year, 1, 1) + 1);
  return f;
}

// The pattern split into runs of one letter and literal texts.
struct Token {
  char letter = 0;  // 0 for a literal
  int count = 0;
  std::string literal;
};

// Runs of one letter become a single token with their count, e.g. "yyyy-MM" gives y×4, literal
// "-", M×2; quoted text and non-letters merge into the neighbouring literal.
std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  auto addLiteral = [&](std::string_view text) {
    if (!tokens.empty() && tokens.back().letter == 0)
      tokens.back().literal += text;
    else
      tokens.push_back(Token{0, 0, std::string(text)});
  };
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '\'') {
      // Two quotes outside quoted text stand for one literal quote.
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        addLiteral("'");
        i += 2;
        continue;
      }
      // Quoted text up to the closing quote; '' inside is one quote.
      std::string text;
      ++i;
      // An unclosed quote takes the rest of the pattern as literal text.
      while (i < pattern.size()) {
        if (pattern[i] == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += pattern[i++];
      }
      addLiteral(text);
    } else if (isLetter(c)) {
      size_t j = i;
      while (j < pattern.size() && pattern[j] == c) ++j;
      tokens.push_back(Token{c, static_cast<int>(j - i), {}});
      i = j;
    } else {
      addLiteral(std::string_view(&pattern[i], 1));
      ++i;
    }
  }
  return tokens;
}

// Zero-pads after the sign, e.g. padded(-5, 3) gives "-005"; longer numbers are never cut.
std::string padded(int64_t value, int width) {
  if (value < 0) return "-" + padded(-value, width);
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Writes a seconds-east offset as sign, hours and minutes. For example, -19800 gives "-0530" or
// "-05:30", and with minutesOptional a whole-hour offset gives just "+02".
std::string offsetText(long offset, bool colon, bool minutesOptional = false) {
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  int hours = static_cast<int>(a / 3600), minutes = static_cast<int>(a / 60 % 60);
  if (minutesOptional && minutes == 0) return fmt::format("{}{:02}", sign, hours);
  return colon ? fmt::format("{}{:02}:{:02}", sign, hours, minutes) : fmt::format("{}{:02}{:02}", sign, hours, minutes);
}

void formatField(std::string& out, const Token& t, const Fields& f) {
  const int n = t.count;
  switch (t.letter) {
    case 'y':
    // Two letters give the last two digits, e.g. 2024 gives "24" and -1 gives "99"; other counts
    // pad the full year to the letter count.
    case 'u': out += n == 2 ? padded(((f.year % 100) + 100) % 100, 2) : padded(f.year, n); break;
    case 'M':
    case 'L':
      // One or two letters give the number, three the short name, four the full name, five or more
      // the initial.
      if (n <= 2)
        out += padded(f.month, n);
      else if (n == 3)
        out += std::string_view(kMonthNames[f.month - 1], 3);
      else if (n == 4)
        out += kMonthNames[f.month - 1];
      else
        out += kMonthNames[f.month - 1][0];
      break;
    case 'd': out += padded(f.day, n); break;
    case 'D': out += padded(f.dayOfYear, n); break;
    case 'H': out += padded(f.hour, n); break;
    // k shows hours 1..24 with midnight as 24, h shows 1..12 with 12 for noon and midnight, and K
    // shows 0..11.
    case 'k': out += padded(f.hour == 0 ? 24 : f.hour, n); break;
    case 'h': out += padded(f.hour % 12 == 0 ? 12 : f.hour % 12, n); break;
    case 'K': out += padded(f.hour % 12, n); break;
    case 'm': out += padded(f.minute, n); break;
    case 's': out += padded(f.second, n); break;
    case 'S': {
      // Fractional digits come from six microsecond digits: fewer letters truncate (SSS of 123456
      // µs gives "123"), and more letters pad with zeros.
      std::string digits = padded(f.micros, 6);
      if (n <= 6)
        out += digits.substr(0, n);
      else
        out += digits + std::string(n - 6, '0');
      break;
    }
    case 'a': out += f.hour < 12 ? "AM" : "PM"; break;
    case 'E':
    case 'c':
    case 'e':
      // For c and e, one or two letters give the weekday number 1..7 counting from Sunday.
      // Otherwise up to three letters give the short name, four the full name, five the initial,
      // and six or more two letters.
      if ((t.letter != 'E' && n <= 2))
        out += std::to_string(f.weekday + 1);
      else if (n <= 3)
        out += std::string_view(kDayNames[f.weekday], 3);
      else if (n == 4)
        out += kDayNames[f.weekday];
      else if (n == 5)
        out += kDayNames[f.weekday][0];
      else
        out += std::string_view(kDayNames[f.weekday], 2);
      break;
    case 'Z':
      // One to three letters give "+hhmm", four give "GMT" or "GMT+hh:mm", and five or more give
      // "Z" for UTC, otherwise "+hh:mm".
      if (n <= 3)
        out += offsetText(f.offset, false);
      else if (n == 4)
        out += f.offset == 0 ? "GMT" : "GMT" + offsetText(f.offset, true);
      else
        out += f.offset == 0 ? "Z" : offsetText(f.offset, true);
      break;
    case 'X':
    case 'x':
      // X writes "Z" for UTC. Otherwise one letter gives +hh (plus mm when not whole hours), two
      // letters give +hhmm, and three or more give +hh:mm.
      if (t.letter == 'X' && f.offset == 0)
        out += "Z";
      else if (n == 1)
        out += offsetText(f.offset, false, true);
      else
        out += offsetText(f.offset, n >= 3);
      break;
    case 'z': out += f.zoneName; break;
    default: out.append(static_cast<size_t>(n), t.letter); break;  // not a field we know
  }
}

// ---- Parsing ----

class Reader {
 public:
  // literal, literalNoCase, number and name consume nothing when they fail.
  explicit Reader(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  bool literal(std::string_view s) {
    // substr stops at the end of the text, so a short remainder simply compares unequal.
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  bool literalNoCase(std::string_view s) {
    // Checked first, so the loop never reads past the end.
    if (text_.size() - pos_ < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (lower(text_[pos_ + i]) != lower(s[i])) return false;
    pos_ += s.size();
    return true;
  }

  // 1..maxDigits digits; the digit count is returned in `digits`.
  std::optional<int64_t> number(int maxDigits, int* digits = nullptr) {
    int64_t value = 0;
    int count = 0;
    while (count < maxDigits && isDigit(peek())) {
      value = value * 10 + (text_[pos_++] - '0');
      ++count;
    }
    if (digits) *digits = count;
    if (count == 0) return std::nullopt;
    return value;
  }

  // One of the names (full names first, then their first three letters); the index.
  std::optional<int> name(const char* const* names, int count) {
    // Full names are tried before abbreviations, so "March" is not read as "Mar" with "ch" left
    // over.
    for (int i = 0; i < count; ++i)
      if (literalNoCase(names[i])) return i;
    for (int i = 0; i < count; ++i)
      if (literalNoCase(std::string_view(names[i], 3))) return i;
    return std::nullopt;
  }

  // "Z", "GMT"/"UTC"/"UT" with an optional offset, or an offset: +HH, +HHMM, +HH:MM.
  std::optional<long> zoneOffset() {
    // For example, "GMT+5" gives 18000, "+0530" gives 19800, and "-05:30" gives -19800.
    if (literal("Z")) return 0;
    // "UTC" is tried before "UT", so its "C" is not left unread.
    bool named = literalNoCase("GMT") || literalNoCase("UTC") || literalNoCase("UT");
    char sign = peek();
    if (sign != '+' && sign != '-') {
      if (named) return 0;
      return std::nullopt;
    }
    ++pos_;
    int digits = 0;
    auto first = number(named ? 2 : 4, &digits);
    if (!first) return std::nullopt;
    long hours = 0, minutes = 0;
    // Three or four digits are hhmm, e.g. 530 is 5:30; one or two digits are hours, optionally
    // followed by :mm.
    if (digits >= 3) {
      hours = static_cast<long>(*first / 100);
      minutes = static_cast<long>(*first % 100);
    } else {
      hours = static_cast<long>(*first);
      if (literal(":")) {
        auto m = number(2);
        if (!m) return std::nullopt;
        minutes = static_cast<long>(*m);
      } else if (!named && isDigit(peek())) {
        return std::nullopt;
      }
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    long offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Fields read as digits; M and L count only with one or two letters, since longer runs are month
// names.
bool isNumericToken(const Token& t) {
  switch (t.letter) {
    case 'y':
    case 'u':
    case 'd':
    case 'D':
    case 'H':
    case 'k':
    case 'h':
    case 'K':
    case 'm':
    case 's':
    case 'S': return true;
    case 'M':
    case 'L': return t.count <= 2;
    default: return false;
  }
}

// Breaks the time down once and reuses the fields for every token.
std::string formatTokens(const std::vector<Token>& tokens, double secondsSince1970, TimeZone zone) {
  const Fields f = breakDown(secondsSince1970, zone);
  std::string out;
  out.reserve(32);
  for (const Token& t : tokens) {
    if (t.letter == 0)
      out += t.literal;
    else
      formatField(out, t, f);
  }
  return out;
}

}  // namespace

struct DatePattern::Tokens {
  std::vector<Token> list;
};

// Splits the pattern once, so format() does not re-tokenize on each call.
DatePattern::DatePattern(std::string_view pattern) : tokens_(std::make_shared<Tokens>(Tokens{tokenize(pattern)})) {}

std::string DatePattern::format(double secondsSince1970, TimeZone zone) const {
  return formatTokens(tokens_->list, secondsSince1970, zone);
}

std::string formatDate(std::string_view pattern, double secondsSince1970, TimeZone zone) {
  return formatTokens(tokenize(pattern), secondsSince1970, zone);
}

std::string formatDate(std::string_view pattern, Date date, TimeZone zone) {
  return formatDate(pattern, date.secondsSince1970, zone);
}

// Fields absent from the pattern keep the 1970-01-01 00:00:00 defaults, and the whole text must be
// consumed.
std::optional<Date> parseDate(std::string_view pattern, std::string_view text, TimeZone zone) {
  const std::vector<Token> tokens = tokenize(pattern);
  Reader r(text);
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  double fraction = 0;
  std::optional<int> hour12;  // from h or K
  std::optional<bool> pm;
  std::optional<long> offset;

  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.letter == 0) {
      if (!r.literal(t.literal)) return std::nullopt;
      continue;
    }
    // A numeric field directly followed by another takes exactly its width.
    const bool abutting = i + 1 < tokens.size() && isNumericToken(tokens[i + 1]);
    // Without a numeric field right after, a run reads up to 9 digits (18 for S), so "d" still
    // reads "31" and "S" reads any fraction length.
    const int width = abutting ? t.count : (t.letter == 'S' ? 18 : 9);
    int digits = 0;
    std::optional<int64_t> n;
    if (isNumericToken(t)) {
      n = r.number(width, &digits);
      if (!n || (abutting && digits != t.count)) return std::nullopt;
    }
    switch (t.letter) {
      case 'y':
      case 'u':
        year = *n;
        // With yy, only exactly two digits pivot: "68" becomes 2068 and "69" becomes 1969, while
        // "2024" stays 2024.
        if (t.count == 2 && digits == 2) year += year < 69 ? 2000 : 1900;
        break;
      case 'M':
      case 'L':
        if (t.count <= 2) {
          if (*n < 1 || *n > 12) return std::nullopt;
          month = static_cast<int>(*n);
        } else {
          auto index = r.name(kMonthNames, 12);
          if (!index) return std::nullopt;
          month = *index + 1;
        }
        break;
      case 'd':
        if (*n < 1 || *n > 31) return std::nullopt;
        day = static_cast<int>(*n);
        break;
      case 'D': break;  // day of year: read and ignored
      case 'H':
        if (*n > 23) return std::nullopt;
        hour = static_cast<int>(*n);
        break;
      case 'k':
        if (*n < 1 || *n > 24) return std::nullopt;
        // 24 maps to hour 0.
        hour = static_cast<int>(*n % 24);
        break;
      case 'h':
        if (*n < 1 || *n > 12) return std::nullopt;
        // 12 maps to 0, so adding 12 for PM yields 12 for 12 PM and 0 for 12 AM.
        hour12 = static_cast<int>(*n % 12);
        break;
      case 'K':
        if (*n > 11) return std::nullopt;
        hour12 = static_cast<int>(*n);
        break;
      case 'm':
        if (*n > 59) return std::nullopt;
        minute = static_cast<int>(*n);
        break;
      case 's':
        if (*n > 59) return std::nullopt;
        second = static_cast<int>(*n);
        break;
      // Scaled by the digits actually read, e.g. "5" gives 0.5 and "050" gives 0.05.
      case 'S': fraction = static_cast<double>(*n) / std::pow(10.0, digits); break;
      case 'a':
        if (r.literalNoCase("AM"))
          pm = false;
        else if (r.literalNoCase("PM"))
          pm = true;
        else
          return std::nullopt;
        break;
      case 'E':
      case 'c':
      case 'e':
        // Only checks that a day name is present; it is not compared with the date.
        if (!r.name(kDayNames, 7)) return std::nullopt;
        break;
      case 'Z':
      case 'X':
      case 'x':
      case 'z': {
        // Every zone letter, including z, accepts the same offset forms, so a zone abbreviation
        // other than GMT, UTC or UT fails.
        auto o = r.zoneOffset();
        if (!o) return std::nullopt;
        offset = *o;
        break;
      }
      default:
        // A letter we do not read stands for itself.
        if (!r.literal(std::string(static_cast<size_t>(t.count), t.letter))) return std::nullopt;
        break;
    }
  }
  if (!r.atEnd()) return std::nullopt;
  // An h or K hour overrides H and gets 12 added only with PM. With H, PM adds 12 only below 12,
  // so 3 PM gives 15 and 15 PM stays 15.
  if (hour12)
    hour = *hour12 + (pm.value_or(false) ? 12 : 0);
  else if (pm && *pm && hour < 12)
    hour += 12;
  // Rejects dates such as February 30, and February 29 outside leap years.
  if (day > daysInMonth(year, month)) return std::nullopt;

  double seconds;
  // With no offset in the text and a local zone, mktime resolves the wall time; tm_isdst -1 lets
  // it decide whether daylight time applies.
  if (!offset && zone == TimeZone::Local) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    seconds = static_cast<double>(std::mktime(&tm));
  } else {
    const int64_t days = daysFromCivil(year, month, day);
    // Otherwise plain UTC arithmetic minus the parsed offset, e.g. 1970-01-01 01:00 +0100 gives 0;
    // an offset in the text wins over the zone argument.
    seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset.value_or(0));
  }
  return Date{seconds + fraction};
}

Date nowDate() { return Date{Clock::shared().now()}; }

}  // namespace hv
