/*
 * Tests reading and writing property lists through hv::Value, in XML and binary form. Each test
 * builds a Value or raw bytes, converts with toXMLPropertyList or toBinaryPropertyList, and reads
 * back with Value::fromPropertyList, which returns a Result whose error carries a domain, code and
 * description. The tests check that round trips keep values and key order, and that malformed,
 * truncated, deeply nested or exploding inputs are refused with code 3840 instead of crashing. Raw
 * binary shapes come from the hvtest helpers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "hv/value.h"
#include "support/deep_property_lists.h"

namespace hv {
namespace {

Value richValue(bool fractionalDates = true) {
  // 0.25 is exact in binary floating point, so the shifted dates compare equal after a binary
  // round trip; with false every date is a whole second, as XML needs.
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
  // rfind with start position 0 only matches at the front, so this checks that the text begins
  // with the XML declaration.
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  auto fromXml = Value::fromPropertyList(xml);
  ASSERT_TRUE(fromXml.ok()) << fromXml.error().description;
  EXPECT_EQ(*fromXml, richValue(false));
  // Writing fractional dates to XML loses the fraction: "date" is 1709622489.25 in the original
  // and comes back as 1709622489.
  EXPECT_EQ((*Value::fromPropertyList(original.toXMLPropertyList()))["date"], Value(Date{1709622489}));

  const Data bin = original.toBinaryPropertyList();
  ASSERT_GE(bin.size(), 8u);
  // The first eight bytes must be the binary magic before the rest is parsed.
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 8), "bplist00");
  auto fromBin = Value::fromPropertyList(bin);
  ASSERT_TRUE(fromBin.ok()) << fromBin.error().description;
  EXPECT_EQ(*fromBin, original);
  // Key order survives too.
  EXPECT_EQ(fromBin->asDictionary()->keys(), original.asDictionary()->keys());
  // "nested" was built with "b" before "a", so reading must keep insertion order rather than sort.
  EXPECT_EQ((*fromBin)["nested"].asDictionary()->keys(), (std::vector<std::string>{"b", "a"}));
}

TEST(PropertyListTest, TopLevelScalarsAndNullsLeftOut) {
  // Empty Data is included so an empty top-level value also round-trips.
  for (const Value& v : {Value(5), Value("s"), Value(Date{12}), Value(Data{})}) {
    EXPECT_EQ(*Value::fromPropertyList(v.toBinaryPropertyList()), v);
    EXPECT_EQ(*Value::fromPropertyList(v.toXMLPropertyList()), v);
  }
  // Null values are dropped from dictionaries and arrays alike, so Array{Value(), 2} reads back as
  // Array{2}.
  const Value withNulls = Dictionary{{"keep", 1}, {"gone", Value()}, {"list", Array{Value(), 2}}};
  const Value expected = Dictionary{{"keep", 1}, {"list", Array{2}}};
  EXPECT_EQ(*Value::fromPropertyList(withNulls.toBinaryPropertyList()), expected);
}

TEST(PropertyListTest, InvalidUtf8IsReplacedSoTheListReadsBack) {
  // The literal is split so that each hex escape ends: "a\xffb" would read b as a further hex
  // digit.
  const Value bad = Dictionary{{"k\xac",
                                "a\xff"
                                "b\xc3"}};
  // Each invalid byte, including the lone trailing lead byte \xc3, becomes the three-byte UTF-8
  // encoding of the replacement character.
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
  // The base64 text decodes with its padding to exactly four bytes.
  EXPECT_EQ((*v)["data"], Value(Data{0, 1, 2, 0xff}));
  EXPECT_EQ((*v)["yes"], Value(true));
  EXPECT_EQ((*v)["text"], Value("a & b"));
}

TEST(PropertyListTest, MalformedInputIsAnError) {
  // Empty text, a bare binary magic, magic followed by junk, a NUL character reference in a key,
  // an unclosed dictionary, mismatched tags, an unknown element and all-zero bytes.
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
      // Whatever the format or failure, the error carries the same domain and code.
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
  // Steps of 7 keep the number of parses small; every prefix stops before the closing plist tag.
  for (size_t n = 0; n < closing; n += 7) {
    auto v = Value::fromPropertyList(std::string_view(xml).substr(0, n));
    EXPECT_FALSE(v.ok()) << "XML prefix of " << n << " bytes read as a property list";
  }
  // Random damage: any answer is fine as long as nothing crashes or leaks.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    Data damaged = bin;
    // Positions start at 8 so the magic stays intact and the damage reaches the parser behind it.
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
  // The offset table position 17 is right after the 8 magic bytes and the 9 bytes of objects, so
  // the offsets 8, 11 and 15 point at the dictionary, string and integer.
  bin.insert(bin.end(), trailer.begin(), trailer.end());
  auto v = Value::fromPropertyList(bin);
  ASSERT_TRUE(v.ok());
  // The key is cut at its zero byte, so "a\0b" reads as "a".
  EXPECT_EQ(*v, Value(Dictionary{{"a", 1}}));
}

// ASSERT_FALSE leaves only this helper, so the calling test goes on with its next case.
void expectRefused(const Result<Value>& read, std::string_view why) {
  ASSERT_FALSE(read.ok()) << why;
  EXPECT_EQ(read.error().code, 3840);
  EXPECT_NE(read.error().description.find(why), std::string::npos) << read.error().description;
}

// libplist builds, copies and frees its trees by recursion: these shapes are refused before
// it sees them (they overflowed the stack or ran out of memory).
TEST(PropertyListTest, DeepOrExplodingShapesAreRefusedBeforeTheyAreRead) {
  const Data deepBinary = hvtest::nestedBinaryArrays(100000);
  // The size pins the helper's output, so a change in how it builds the nesting is noticed.
  EXPECT_EQ(deepBinary.size(), 900036u);
  expectRefused(Value::fromPropertyList(deepBinary), "nested more than 512 levels");
  const std::string deepXml = hvtest::nestedXmlPropertyList(200000, "<array>", "</array>");
  expectRefused(Value::fromPropertyList(deepXml), "nested more than 512 levels");
  expectRefused(Value::fromPropertyList(hvtest::nestedXmlPropertyList(100000, "<dict><key>k</key>", "</dict>")),
                "nested more than 512 levels");
  // Never closed: libplist builds the tree before it finds the end missing.
  expectRefused(Value::fromPropertyList(deepXml.substr(0, deepXml.size() / 2)), "nested more than 512 levels");
  // Arrays and dictionaries naming the next level twice: libplist copies an object for every
  // reference, 2^40 of them.
  const uint32_t levels = 40;
  expectRefused(Value::fromPropertyList(hvtest::binaryPropertyList(
                    levels,
                    [&](uint32_t i) {
                      // The lambda gives the bytes of object i: each level but the last names
                      // level i+1 twice, so 40 levels stand for 2^40 copies, far over the
                      // 1048576-object limit.
                      return i + 1 < levels ? hvtest::binaryReferences(0xa2, {i + 1, i + 1}) : Data{0x09};
                    })),
                "more than 1048576 objects");
  expectRefused(
      Value::fromPropertyList(hvtest::binaryPropertyList(
          levels + 2,
          [&](uint32_t i) {
            // Objects 40 and 41 are the one-character strings 'a' and 'b'; every dictionary level
            // uses them as its two keys for the same next level.
            if (i >= levels) return Data{0x51, static_cast<uint8_t>('a' + i - levels)};
            return i + 1 < levels ? hvtest::binaryReferences(0xd2, {levels, levels + 1, i + 1, i + 1}) : Data{0x09};
          })),
      "more than 1048576 objects");
  // Markup that hides nothing from libplist hides nothing from the count either.
  for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
           {"<array a=\"/>\">", "</array>"},
           {"<!-- <dict> --><array><?pi <dict> ?>", "</array>"},
           {"<array><string><![CDATA[</array>]]></string>", "</array>"},
           {"<array ><!---->", "</array >"},
       }) {
    // The trace names which markup variant failed.
    SCOPED_TRACE(open);
    // 600 levels is past the 512 bound whatever markup surrounds each level.
    expectRefused(Value::fromPropertyList(hvtest::nestedXmlPropertyList(600, open, close)),
                  "nested more than 512 levels");
  }
}

// The library finds an array's i-th element by walking from its start: a long array read by
// index took hours, a denial of service from a small hostile file.
TEST(PropertyListTest, ALongArrayIsReadInOnePass) {
  // The check is that this finishes at all; a read that walks from the start for each index would
  // not.
  auto read = Value::fromPropertyList(hvtest::longBinaryArray(300000));
  ASSERT_TRUE(read.ok()) << read.error().description;
  EXPECT_EQ(*read, Value(Array(300000, Value(true))));
}

TEST(PropertyListTest, NestingUpToTheBoundStillReads) {
  Value inner = Array{};
  // The empty array plus 512 wrappers gives 513 levels, the deepest accepted; 514 fails below.
  for (int i = 0; i < 512; ++i) inner = Array{inner};
  for (const Data& bytes : {hvtest::nestedBinaryArrays(513), inner.toBinaryPropertyList()})
    EXPECT_EQ(*Value::fromPropertyList(bytes), inner);
  EXPECT_EQ(*Value::fromPropertyList(hvtest::nestedXmlPropertyList(513, "<array>", "</array>")), inner);
  EXPECT_EQ(*Value::fromPropertyList(inner.toXMLPropertyList()), inner);
  EXPECT_FALSE(Value::fromPropertyList(hvtest::nestedBinaryArrays(514)).ok());
  EXPECT_FALSE(Value::fromPropertyList(hvtest::nestedXmlPropertyList(514, "<array>", "</array>")).ok());
  // Comments, character data, instructions and a document type with its own declarations
  // around and inside the nesting are read as before.
  const std::string marked = R"(<?xml version="1.0"?>
<!DOCTYPE plist [ <!ENTITY x "<array>"> ]>
<plist version="1.0"><!-- <array> --><array><?pi "?>" <array>?><string><![CDATA[<array>]]></string>
<array a=">"><true/></array></array></plist>)";
  // The entity is declared but never used, and the only "<array>" text that becomes data is the
  // CDATA string.
  EXPECT_EQ(*Value::fromPropertyList(marked), Value(Array{"<array>", Array{true}}));
}

}  // namespace
}  // namespace hv
