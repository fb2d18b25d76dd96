#include "hv/strings.h"

#include <gtest/gtest.h>

#include "hv/files.h"
#include "hv/log_format.h"

namespace {

TEST(StringsTest, LastPathComponentIgnoresTrailingSlashesEverywhere) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/a/b/c.txt", "c.txt"}, {"a/b/", "b"}, {"a/b//", "b"}, {"name", "name"}, {"/", "/"}, {"//", "/"}, {"", ""},
      {"/top", "top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::lastPathComponent(c.path), c.name) << c.path;
    EXPECT_EQ(hv::files::nameOf(c.path), c.name) << c.path;
  }
}

TEST(StringsTest, NameWithoutExtension) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/Applications/Halvane.app", "Halvane"},
               {"/x/HVWatcher", "HVWatcher"},
               {"a.log.zip", "a.log"},
               {"/x/.hidden", ".hidden"},
               {"/x/Halvane.app/", "Halvane"}};
  for (const auto& c : cases) EXPECT_EQ(hv::lastPathComponentWithoutExtension(c.path), c.name) << c.path;
}

TEST(StringsTest, CaseAndTrimmingAreASCII) {
  EXPECT_EQ(hv::lowered("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_TRUE(hv::equalsIgnoringCase("Upgrade", "uPGRADE"));
  EXPECT_FALSE(hv::equalsIgnoringCase("Upgrade", "Upgrades"));
  EXPECT_EQ(hv::trimmed(" \t value \r\n"), "value");
  EXPECT_EQ(hv::trimmed(" \t\n"), "");
  EXPECT_EQ(hv::trimmed("\tkeep\n", " \t"), "keep\n");
}

TEST(StringsTest, ReplacingOccurrencesDoesNotRescanReplacements) {
  EXPECT_EQ(hv::replacingOccurrences("%p and %p", "%p", "%p%p"), "%p%p and %p%p");
  EXPECT_EQ(hv::replacingOccurrences("aaa", "aa", "b"), "ba");
  EXPECT_EQ(hv::replacingOccurrences("abc", "", "x"), "abc");
  EXPECT_EQ(hv::replacingOccurrences("", "a", "x"), "");
}

}  // namespace

TEST(StringsTest, LogLinesEscapeLineBreaksAndControlBytesAndStayBounded) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text, 100% safe", "plain text, 100% safe"},
      {"a\r\nb\0c\x1b[2J"s, "a\\r\\nb\\0c\\x1b[2J"},
      {"line\xe2\x80\xa8sep\xc2\x85next", "line\\u2028sep\\u0085next"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},  // other characters stay
  };
  for (const auto& c : cases) EXPECT_EQ(hv::escapedForLogLine(c.in), c.out);

  // Cut within the limit, never inside a character, and unchanged by a second pass.
  std::string long_;
  for (int i = 0; i < 100; ++i) long_ += "\xc3\xa9";
  const std::string cut = hv::escapedForLogLine(long_, 100);
  EXPECT_LE(cut.size(), 100u);
  EXPECT_EQ(cut.substr(0, 4), "\xc3\xa9\xc3\xa9");
  EXPECT_NE(cut.find("[cut, 200 bytes in all]"), std::string::npos);
  EXPECT_EQ(cut.find("\xc3 ["), std::string::npos);
  EXPECT_EQ(hv::escapedForLogLine(cut, 100), cut);
}

TEST(StringsTest, ALogMessageIsFormattedOnlyAsFarAsALineHolds) {
  const std::string huge(1u << 20, 'v');
  const hv::BoundedLogMessage message = hv::formatForLogLine("value: {}", huge);
  EXPECT_EQ(message.text.size(), hv::kMaxLogMessageBytes);
  EXPECT_EQ(message.fullSize, huge.size() + 7);
  const hv::BoundedLogMessage small = hv::formatForLogLine("value: {}", 42);
  EXPECT_EQ(small.text, "value: 42");
  EXPECT_EQ(small.fullSize, 9u);

  // The start of a longer message: cut, never inside a character, its note the whole size.
  const struct {
    std::string in;
    size_t fullSize;
    std::string out;
  } cases[] = {
      {"ab", 10, "ab [cut, 10 bytes in all]"},      {"ab\xe2\x80", 10, "ab [cut, 10 bytes in all]"},
      {"ab\xc3", 10, "ab [cut, 10 bytes in all]"},  {"ab\xc3\xa9", 10, "ab\xc3\xa9 [cut, 10 bytes in all]"},
      {"ab\n", 10, "ab\\n [cut, 10 bytes in all]"}, {"ab", 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::escapedForLogLine(c.in, 100, c.fullSize), c.out) << c.in;
}
