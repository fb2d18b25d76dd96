/*
 * Checks formatDate and parseDate with date patterns in UTC, in fixed local zones set through TZ,
 * and with the time taken from the shared clock. ScopedTZ swaps the TZ variable for a scope and
 * calls tzset on entry and exit, so the C library sees each change. Each table row pairs a pattern
 * and an instant with the expected text. The parse tests round-trip formatted text, read zones
 * from the text, and refuse fields out of range.
 */
#include "hv/date_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "hv/clock.h"

namespace hv {
namespace {

// 2024-03-05 07:08:09 UTC, a Tuesday.
constexpr double kMorning = 1709622489;
// 2024-07-01 12:00:00 UTC, in summer time where there is one.
constexpr double kSummer = 1719835200;

// Runs a test with a fixed local zone; POSIX rules need no zone database.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // previous_ stays empty when TZ was unset, so the destructor unsets it again rather than
    // setting it to an empty value.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

struct FormatCase {
  const char* pattern;
  double when;
  const char* expected;
};

TEST(DateFormatTest, PatternsInUtc) {
  // The fraction rows show that 0.999 prints as 999, so fractions are cut, not rounded. At
  // 1709596800, which is midnight, h gives 12, k counts 1 to 24, and K counts 0 to 11. D is the
  // day of the year, so March 5 in 2024 gives 31 + 29 + 5 = 65. Negative times count backwards, so
  // -1.5 is 23:59:58.500 on the last day of 1969.
  const FormatCase table[] = {
      {"yyyy-M-d H:mm:ss", kMorning, "2024-3-5 7:08:09"},
      {"yyyy-MM-dd''HH:mm:ss", kMorning, "2024-03-05'07:08:09"},
      {"yyyy/MM/dd HH:mm:ss:SSS", kMorning + 0.123, "2024/03/05 07:08:09:123"},
      {"yyyy-MM-dd'T'HH:mm:ss.SSSZ", kMorning + 0.5, "2024-03-05T07:08:09.500+0000"},
      {"yyyy-MM-dd HH:mm:ss.SSS", kMorning + 0.999, "2024-03-05 07:08:09.999"},  // truncated, not rounded
      {"EEE, dd MMM y HH:mm:ss 'GMT'", kMorning, "Tue, 05 Mar 2024 07:08:09 GMT"},
      {"EEEE, MMMM d, yy", kMorning, "Tuesday, March 5, 24"},
      {"MMM dd", kMorning, "Mar 05"},
      {"hh:mm a", kMorning, "07:08 AM"},
      {"h:mm a", kMorning + 12 * 3600, "7:08 PM"},
      {"h a", 1709596800, "12 AM"},  // midnight
      {"k K", 1709596800, "24 0"},
      {"ZZZZZ|ZZZZ|Z|XXX", kMorning, "Z|GMT|+0000|Z"},
      {"S SS SSSSSS SSSSSSS", kMorning + 0.123456, "1 12 123456 1234560"},
      {"'it''s' 'quoted: yyyy' D", kMorning, "it's quoted: yyyy 65"},
      {"dd-MM-yyyy", -1.5, "31-12-1969"},
      {"HH:mm:ss.SSS", -1.5, "23:59:58.500"},
      {"yyyy-MM-dd", -2208988800.0, "1900-01-01"},
      {"yyyy-MM-dd", 7258118400.0, "2200-01-01"},
      {"yyyy-MM-dd", 1709164800, "2024-02-29"},
  };
  for (const auto& row : table)
    EXPECT_EQ(formatDate(row.pattern, row.when, TimeZone::UTC), row.expected) << row.pattern;
  EXPECT_EQ(formatDate("yyyy", Date{kMorning}, TimeZone::UTC), "2024");
}

TEST(DateFormatTest, PatternsInAFixedLocalZone) {
  {
    // Before the second Sunday of March this rule is on standard time, five hours behind UTC. So
    // 07:08 UTC reads 02:08, and midnight UTC is 19:00 on the Monday before. In July it is four
    // hours behind, so 12:00 UTC reads 08:00.
    ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
    const FormatCase table[] = {
        {"yyyy-MM-dd''HH:mm:ss", kMorning, "2024-03-05'02:08:09"},
        {"Z|ZZZZ|ZZZZZ|X", kMorning, "-0500|GMT-05:00|-05:00|-05"},
        {"yyyy-MM-dd HH:mm ZZZZZ z", kSummer, "2024-07-01 08:00 -04:00 EDT"},
        {"EEE HH", 1709596800, "Mon 19"},  // the day before, locally
    };
    for (const auto& row : table) EXPECT_EQ(formatDate(row.pattern, row.when), row.expected) << row.pattern;
    // An explicit UTC ignores the local zone.
    EXPECT_EQ(formatDate("HH", kMorning, TimeZone::UTC), "07");
  }
  {
    ScopedTZ tz("IST-5:30");
    // Half-hour offsets work too: 07:08 plus 5:30 gives 12:38.
    EXPECT_EQ(formatDate("HH:mm ZZZZZ xx", kMorning, TimeZone::Local), "12:38 +05:30 +0530");
  }
}

TEST(DateFormatTest, ParseRoundTripsAndZones) {
  const char* patterns[] = {"yyyy-M-d H:mm:ss",        "yyyy-MM-dd''HH:mm:ss",
                            "yyyy/MM/dd HH:mm:ss:SSS", "EEE, dd MMM y HH:mm:ss 'GMT'",
                            "yyyyMMddHHmmss",          "dd MMMM yyyy hh:mm:ss a"};
  for (const char* pattern : patterns) {
    // Twelve hours past the morning makes the 12-hour pattern print PM, so parsing must read the a
    // field and add twelve hours back.
    const double when = kMorning + 12 * 3600;
    auto back = parseDate(pattern, formatDate(pattern, when, TimeZone::UTC), TimeZone::UTC);
    ASSERT_TRUE(back) << pattern;
    EXPECT_NEAR(back->secondsSince1970, when, 1e-6) << pattern;
  }
  EXPECT_EQ(parseDate("yyyy/MM/dd HH:mm:ss:SSS", "2024/03/05 07:08:09:250", TimeZone::UTC), Date{kMorning + 0.25});
  // A zone in the text wins over the one asked for.
  EXPECT_EQ(parseDate("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "2024-03-05T09:08:09+02:00", TimeZone::Local), Date{kMorning});
  EXPECT_EQ(parseDate("yyyy-MM-dd'T'HH:mm:ssZ", "2024-03-05T02:08:09-0500", TimeZone::UTC), Date{kMorning});
  EXPECT_EQ(parseDate("yyyy-MM-dd'T'HH:mm:ssX", "2024-03-05T07:08:09Z", TimeZone::Local), Date{kMorning});
  // Fields the pattern lacks are taken from 1970-01-01 at midnight, so 00:01 is 60 seconds.
  EXPECT_EQ(parseDate("HH:mm", "00:01", TimeZone::UTC), Date{60});  // missing fields from 1970-01-01
  // The two-digit year 24 is read as 2024.
  EXPECT_EQ(parseDate("yy-MM-dd", "24-03-05", TimeZone::UTC), Date{1709596800});

  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  // Without a zone argument the local zone applies. EST turns 02:08 back into 07:08 UTC, and EDT
  // turns 08:00 into 12:00 UTC.
  EXPECT_EQ(parseDate("yyyy-MM-dd HH:mm:ss", "2024-03-05 02:08:09"), Date{kMorning});
  EXPECT_EQ(parseDate("yyyy-MM-dd HH:mm:ss", "2024-07-01 08:00:00"), Date{kSummer});
}

TEST(DateFormatTest, ParseRefusesWhatDoesNotFit) {
  // Each text fails one check: the month, the day for its month or year, the hour or minute range,
  // trailing or wrong characters, too few digits, unknown names, an hour over 12 with a, or a
  // 25-hour offset.
  const std::pair<const char*, const char*> table[] = {
      {"yyyy-MM-dd", "2024-13-01"},
      {"yyyy-MM-dd", "2024-02-30"},
      {"yyyy-MM-dd", "2023-02-29"},
      {"yyyy-MM-dd", "2024-00-10"},
      {"HH:mm", "24:00"},
      {"HH:mm", "12:60"},
      {"HH:mm", "12:30 "},
      {"HH:mm", "12-30"},
      {"HH:mm", ""},
      {"yyyy-MM-dd", "abcd-ef-gh"},
      {"yyyyMMdd", "202403"},
      {"MMM d", "Foo 5"},
      {"hh a", "13 PM"},
      {"yyyy-MM-dd'T'HH:mm:ssZ", "2024-03-05T07:08:09+2500"},
      {"EEE", "Xyz"},
  };
  for (const auto& [pattern, text] : table) EXPECT_EQ(parseDate(pattern, text, TimeZone::UTC), std::nullopt) << text;
  // February 29 is valid in the leap year 2024.
  EXPECT_TRUE(parseDate("yyyy-MM-dd", "2024-02-29", TimeZone::UTC));
}

TEST(DateFormatTest, NowComesFromTheSharedClock) {
  // nowDate reads the shared clock, so a virtual clock pins it at kMorning.
  ScopedClock clock(std::make_shared<VirtualClock>(kMorning));
  EXPECT_EQ(nowDate(), Date{kMorning});
  EXPECT_EQ(formatDate("yyyy-M-d H:mm:ss", nowDate(), TimeZone::UTC), "2024-3-5 7:08:09");
}

}  // namespace
}  // namespace hv
