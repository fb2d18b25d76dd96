/*
 * Tests how hv::Value reads and writes JSON: fromJSON returns a Result whose error has a code,
 * toJSON writes compact text or indented text when passed true, and toStrictJSON refuses values
 * JSON cannot represent. The cases fix key order and duplicate keys, integer versus real numbers,
 * the number range, malformed and deeply nested input, and round trips.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "hv/value.h"

namespace hv {
namespace {

TEST(JsonTest, ReadsTypesAndKeepsKeyOrder) {
  auto v = Value::fromJSON(R"({"z": 1, "a": -2, "real": 1.5, "whole": 2.0, "exp": 1e2, "t": true,
      "n": null, "s": "caf\u00e9 \ud83d\ude00", "list": [1, "x", {}], "z": 3})");
  ASSERT_TRUE(v.ok()) << v.error().description;
  // The keys keep the order in which they appear in the text, and the repeated "z" is listed only
  // once.
  EXPECT_EQ(v->asDictionary()->keys(),
            (std::vector<std::string>{"z", "a", "real", "whole", "exp", "t", "n", "s", "list"}));
  EXPECT_EQ((*v)["z"], Value(3));  // a repeated key: the last value, first place
  EXPECT_EQ((*v)["a"], Value(-2));
  EXPECT_EQ((*v)["real"], Value(1.5));
  EXPECT_EQ((*v)["whole"], Value(2.0));  // a fraction part makes a real
  EXPECT_EQ((*v)["exp"], Value(100.0));
  EXPECT_EQ((*v)["t"], Value(true));
  EXPECT_TRUE((*v)["n"].isNull());
  EXPECT_TRUE(v->asDictionary()->contains("n"));
  // Escaped UTF-16 code units, including a surrogate pair, must come out as UTF-8 bytes.
  EXPECT_EQ((*v)["s"], Value("café \xF0\x9F\x98\x80"));
  EXPECT_EQ((*v)["list"], Value(Array{1, "x", Dictionary{}}));
}

TEST(JsonTest, LargeNumbers) {
  // Values inside int64 stay integers, a larger unsigned one is clamped to the maximum, and
  // anything beyond that becomes a double rounded to about 17 significant digits.
  const std::vector<std::pair<std::string, Value>> table = {
      {"9223372036854775807", Value(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"18446744073709551615", Value(std::numeric_limits<int64_t>::max())},  // clamped, not negative
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
  };
  for (const auto& [text, expected] : table) EXPECT_EQ(*Value::fromJSON(text), expected) << text;
}

TEST(JsonTest, MalformedInputIsAnError) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "{",
      "[1,]",
      R"({"a":})",
      "tru",
      "1 2",
      R"("abc)",
      "{'a':1}",
      "[1]x",
      "NaN",
      "\"\xff\xfe\"",
      R"({"a" 1})",
      R"(["\u12"])",
      "01",
      "-",
      std::string("[1]\0", 4),
  };
  for (const auto& text : cases) {
    auto v = Value::fromJSON(text);
    EXPECT_FALSE(v.ok()) << "accepted: " << text;
    if (!v.ok()) {
      // Every rejection carries the same error code.
      EXPECT_EQ(v.error().code, 3840);
    }
  }
}

TEST(JsonTest, DeepNestingIsRefusedNotACrash) {
  // With 100000 brackets, nested or closed, input is refused, while 100 levels parse, so the depth
  // limit lies between the two.
  EXPECT_FALSE(Value::fromJSON(std::string(100000, '[')).ok());
  EXPECT_FALSE(Value::fromJSON(std::string(100000, '[') + std::string(100000, ']')).ok());
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Value::fromJSON(fine).ok());
}

TEST(JsonTest, WritesDataDatesAndOrder) {
  const Value v = Dictionary{{"b", 1},
                             {"a", 2.0},
                             {"data", Data{'h', 'i', 0xff}},
                             {"date", Date{1709622489}},
                             {"ms", Date{1709622489.25}},
                             {"none", Value()},
                             {"list", Array{true, "q\"\n"}}};
  // Data is written as base64, dates as UTC timestamps with milliseconds only when the time has a
  // fraction, 2.0 keeps its ".0", a null keeps its place, and the quote and newline are escaped.
  EXPECT_EQ(v.toJSON(), R"({"b":1,"a":2.0,"data":"aGn/","date":"2024-03-05T07:08:09Z","ms":"2024-03-05T07:08:09.250Z",)"
                        R"("none":null,"list":[true,"q\"\n"]})");
  // With true the output uses newlines and two-space indents.
  EXPECT_EQ(Value(Array{1}).toJSON(true), "[\n  1\n]");
}

TEST(JsonTest, RoundTripAndInvalidUtf8OnOutput) {
  const Value v = Dictionary{{"k", Array{1, -2.5, "x", Dictionary{{"n", Value()}}}}, {"e", ""}};
  EXPECT_EQ(*Value::fromJSON(v.toJSON()), v);
  EXPECT_EQ(*Value::fromJSON(v.toJSON(true)), v);
  // Bad UTF-8 in a string is replaced, not thrown about.
  auto out = Value(std::string("a\xff"
                               "b"))
                 .toJSON();
  EXPECT_TRUE(Value::fromJSON(out).ok()) << out;
}

}  // namespace
}  // namespace hv

TEST(JsonTest, StrictWritingRefusesWhatJSONCannotCarry) {
  using hv::Value;
  const Value good(hv::Dictionary{{"a", 1}, {"b", hv::Array{Value(2.5), Value("x")}}});
  // A value JSON can carry gives the same text from toStrictJSON as from toJSON.
  ASSERT_TRUE(good.toStrictJSON().ok());
  EXPECT_EQ(*good.toStrictJSON(), good.toJSON());
  // NaN, infinity and invalid UTF-8 are refused by the strict writer, while toJSON still writes
  // them out, as the failure message shows.
  for (const Value& bad : {Value(hv::Dictionary{{"n", std::numeric_limits<double>::quiet_NaN()}}),
                           Value(hv::Array{Value(std::numeric_limits<double>::infinity())}),
                           Value(hv::Dictionary{{"s", std::string("\xff\xfe")}})})
    EXPECT_FALSE(bad.toStrictJSON().ok()) << bad.toJSON();
}
