/*
 * Tests DDNumber's parsing of text into 64-bit integers and the DDRange helpers: intersection,
 * union, ordering, and conversion to and from text.
 */
#include "servers/DDRange.h"

#include <gtest/gtest.h>

// Leading digits are parsed ("123abc" gives 123), and leading spaces and a '+' are allowed. Text
// without digits, empty text and a missing string fail. 18446744073709551615 is the largest value
// accepted; one more fails.
TEST(DDNumberTest, ParsesLikeTheCLibrary) {
  struct Case {
    std::optional<std::string_view> text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"123abc", true, 123},
      {"  42", true, 42},
      {"+7", true, 7},
      {"abc", false, 0},
      {"", false, 0},
      {std::nullopt, false, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    // Set to 99 so a successful parse that stored nothing would fail the value check.
    uint64_t v = 99;
    EXPECT_EQ(DDNumber::parseStringIntoUInt64(c.text, &v), c.ok) << (c.text ? *c.text : "(nil)");
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  uint64_t v = 5;
  DDNumber::parseStringIntoUInt64(std::nullopt, &v);
  // Even though a missing string fails, the value is still written, as 0.
  EXPECT_EQ(v, 0u);  // a missing string stores 0
  int64_t s = 0;
  EXPECT_TRUE(DDNumber::parseStringIntoSInt64("-12", &s));
  EXPECT_EQ(s, -12);
  // This is one past INT64_MAX, so it is refused.
  EXPECT_FALSE(DDNumber::parseStringIntoSInt64("9223372036854775808", &s));
}

TEST(DDRangeTest, IntersectionUnionOrderAndText) {
  // {0,5} covers 0 to 4, so it only touches {5,5}: the length is 0. {0,6} reaches 5, giving {5,1}.
  // The union of {0,2} and {5,5} runs from 0 to 10.
  EXPECT_EQ(DDIntersectionRange({0, 5}, {5, 5}).length, 0u);
  EXPECT_EQ(DDIntersectionRange({0, 6}, {5, 5}), DDMakeRange(5, 1));
  EXPECT_EQ(DDIntersectionRange({0, 2}, {5, 5}), DDMakeRange(0, 0));
  EXPECT_EQ(DDUnionRange({0, 2}, {5, 5}), DDMakeRange(0, 10));
  // Ranges are ordered by location first, then by length.
  EXPECT_EQ(ddrangeCompare({5, 1}, {5, 3}), -1);
  EXPECT_EQ(ddrangeCompare({6, 1}, {5, 3}), 1);
  EXPECT_EQ(ddrangeCompare({5, 3}, {5, 3}), 0);
  EXPECT_EQ(DDStringFromRange({3, 9}), "{3, 9}");
  EXPECT_EQ(DDRangeFromString("{3, 9}"), DDMakeRange(3, 9));
  // Text without the brace form still gives location 12, with length 0.
  EXPECT_EQ(DDRangeFromString("loc=12"), DDMakeRange(12, 0));
}
