#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "hv/value.h"

namespace hv {
namespace {

Value richValue(bool fractionalDates = true) {
  const double fraction = fractionalDates ? 0.25 : 0;
  return Dictionary{
      {"zeta", "first key stays first"},
      {"int", 42},
      {"negative", -7},
      {"max", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"real", 0.1},
      {"wholeReal", 3.0},
      {"true", true},
      {"false", false},
      {"unicode", "Grüße, 日本 \xF0\x9F\x98\x80 <&> \"q\""},
      {"empty", ""},
      {"data", Data{0, 1, 2, 0xff, 0}},
      {"date", Date{1709622489 + fraction}},
      {"date1900", Date{-2208988800.0 - fraction}},
      {"date2200", Date{7258118400.0 + fraction}},
      {"array", Array{1, "two", Array{}, Dictionary{}}},
      {"nested", Dictionary{{"b", Dictionary{{"c", Array{Date{0}, 2.5}}}}, {"a", 1}}},
  };
}

TEST(PropertyListTest, RoundTripsInBothFormats) {
  const Value original = richValue();

  // XML dates carry whole seconds only.
  const std::string xml = richValue(false).toXMLPropertyList();
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  auto fromXml = Value::fromPropertyList(xml);
  ASSERT_TRUE(fromXml.ok()) << fromXml.error().description;
  EXPECT_EQ(*fromXml, richValue(false));
  EXPECT_EQ((*Value::fromPropertyList(original.toXMLPropertyList()))["date"], Value(Date{1709622489}));

  const Data bin = original.toBinaryPropertyList();
  ASSERT_GE(bin.size(), 8u);
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 8), "bplist00");
  auto fromBin = Value::fromPropertyList(bin);
  ASSERT_TRUE(fromBin.ok()) << fromBin.error().description;
  EXPECT_EQ(*fromBin, original);
  // Key order survives too.
  EXPECT_EQ(fromBin->asDictionary()->keys(), original.asDictionary()->keys());
  EXPECT_EQ((*fromBin)["nested"].asDictionary()->keys(), (std::vector<std::string>{"b", "a"}));
}

TEST(PropertyListTest, TopLevelScalarsAndNullsLeftOut) {
  for (const Value& v : {Value(5), Value("s"), Value(Date{12}), Value(Data{})}) {
    EXPECT_EQ(*Value::fromPropertyList(v.toBinaryPropertyList()), v);
    EXPECT_EQ(*Value::fromPropertyList(v.toXMLPropertyList()), v);
  }
  const Value withNulls = Dictionary{{"keep", 1}, {"gone", Value()}, {"list", Array{Value(), 2}}};
  const Value expected = Dictionary{{"keep", 1}, {"list", Array{2}}};
  EXPECT_EQ(*Value::fromPropertyList(withNulls.toBinaryPropertyList()), expected);
}

TEST(PropertyListTest, InvalidUtf8IsReplacedSoTheListReadsBack) {
  const Value bad = Dictionary{{"k\xac",
                                "a\xff"
                                "b\xc3"}};
  const Value expected = Dictionary{{"k\xEF\xBF\xBD",
                                     "a\xEF\xBF\xBD"
                                     "b\xEF\xBF\xBD"}};
  EXPECT_EQ(*Value::fromPropertyList(bad.toBinaryPropertyList()), expected);
  EXPECT_EQ(*Value::fromPropertyList(bad.toXMLPropertyList()), expected);
}

TEST(PropertyListTest, ReadsHandWrittenXml) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>huge</key><integer>18446744073709551615</integer>
  <key>minusOne</key><integer>-1</integer>
  <key>real</key><real>2.5</real>
  <key>date</key><date>2024-03-05T07:08:09Z</date>
  <key>data</key><data>AAEC/w==</data>
  <key>yes</key><true/>
  <key>text</key><string>a &amp; b</string>
</dict>
</plist>)";
  auto v = Value::fromPropertyList(xml);
  ASSERT_TRUE(v.ok()) << v.error().description;
  // A large unsigned value does not come back negative.
  EXPECT_EQ((*v)["huge"], Value(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ((*v)["minusOne"], Value(-1));
  EXPECT_EQ((*v)["real"], Value(2.5));
  EXPECT_EQ((*v)["date"], Value(Date{1709622489}));
  EXPECT_EQ((*v)["data"], Value(Data{0, 1, 2, 0xff}));
  EXPECT_EQ((*v)["yes"], Value(true));
  EXPECT_EQ((*v)["text"], Value("a & b"));
}

TEST(PropertyListTest, MalformedInputIsAnError) {
  const std::vector<std::string> cases = {
      "",
      "garbage",
      "bplist00",
      "bplist00\xff\xff\xff\xff",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a&#0;</key><true/></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1</integer>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</array></plist>",
      "<plist><foo/></plist>",
      std::string(64, '\0'),
  };
  for (const auto& text : cases) {
    auto v = Value::fromPropertyList(text);
    EXPECT_FALSE(v.ok()) << "accepted: " << text;
    if (!v.ok()) {
      EXPECT_EQ(v.error().domain, "NSCocoaErrorDomain");
      EXPECT_EQ(v.error().code, 3840);
    }
  }
}

TEST(PropertyListTest, TruncatedAndDamagedInputNeverCrashes) {
  const Data bin = richValue().toBinaryPropertyList();
  for (size_t n = 0; n < bin.size(); ++n) {
    auto v = Value::fromPropertyList(Data(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_FALSE(v.ok()) << "binary prefix of " << n << " bytes read as a property list";
  }
  const std::string xml = richValue().toXMLPropertyList();
  const size_t closing = xml.rfind("</plist>");
  for (size_t n = 0; n < closing; n += 7) {
    auto v = Value::fromPropertyList(std::string_view(xml).substr(0, n));
    EXPECT_FALSE(v.ok()) << "XML prefix of " << n << " bytes read as a property list";
  }
  // Random damage: any answer is fine as long as nothing crashes or leaks.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    Data damaged = bin;
    for (int k = 0; k < 3; ++k) damaged[8 + rng() % (damaged.size() - 8)] = static_cast<uint8_t>(rng());
    (void)Value::fromPropertyList(damaged);
  }
}

// libplist aborts when asked for a key with a zero byte inside; such a key is cut there.
TEST(PropertyListTest, KeyWithZeroByteDoesNotAbort) {
  const uint8_t header[] = {'b',  'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 1, 2,  // dict: key object 1, value object 2
                            0x53, 'a', 0,   'b',                                  // 3-character string "a\0b"
                            0x10, 1,                                              // integer 1
                            8,    11,  15};                                       // offset table
  Data bin(std::begin(header), std::end(header));
  Data trailer(32, 0);
  trailer[6] = 1;    // offset size
  trailer[7] = 1;    // reference size
  trailer[15] = 3;   // objects
  trailer[31] = 17;  // offset table position
  bin.insert(bin.end(), trailer.begin(), trailer.end());
  auto v = Value::fromPropertyList(bin);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, Value(Dictionary{{"a", 1}}));
}

TEST(PropertyListTest, DeepNestingIsRefused) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < 20000; ++i) xml += "<array>";
  for (int i = 0; i < 20000; ++i) xml += "</array>";
  xml += "</plist>";
  EXPECT_FALSE(Value::fromPropertyList(xml).ok());
}

}  // namespace
}  // namespace hv
