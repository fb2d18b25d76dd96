/*
 * Tests nb's string helpers. These cover blank detection over ASCII and Unicode whitespace, XML
 * and URL escaping, counting a Unicode character in UTF-8 text, and SHA-1 and SHA-256 hex digests
 * of strings and files. The same expected digests of "abc" are checked for a string and for a file
 * holding those three bytes, so both paths must agree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/NBStringExtensions.h"
#include "support/temp_home.h"

namespace {

TEST(NBStringExtensions, EmptyStringTests) {
  // Each pair gives a text and whether it counts as blank; a byte sequence that is not UTF-8 still
  // counts as not blank.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", true},  // no-break space, line separator, ideographic space
      {" x ", false},
      {"\xC3\xA9", false},
      {"\xFF", false},  // not UTF-8, but not blank either
  };
  for (const auto& [text, empty] : cases) {
    EXPECT_EQ(nb::isEmptyString(text), empty) << text;
    EXPECT_EQ(nb::isNotEmptyString(std::string(text)), !empty) << text;
  }
  // A null pointer counts as empty, and an absent optional is never "not empty".
  EXPECT_TRUE(nb::isEmptyString(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(nb::isNotEmptyString(std::optional<std::string>()));
  EXPECT_TRUE(nb::isNotEmptyString(std::optional<std::string>("a")));
}

TEST(NBStringExtensions, Escaping) {
  EXPECT_EQ(nb::stringByEscapingXMLEntities("a<b>&\"c'd\""), "a&lt;b&gt;&amp;&quot;c&apos;d&quot;");
  EXPECT_EQ(nb::stringByEscapingXMLEntities("plain"), "plain");

  // Characters that may stand in a URL, such as ':', '/', '?', '&', '[', ']' and '#', pass
  // through; here only the spaces are escaped.
  EXPECT_EQ(nb::stringByAddingPercentEscapes("http://h:8080/p?q=a b&r=[1]#frag"), "http://h:8080/p?q=a%20b&r=[1]#frag");
  // A literal '%' becomes %25, so it cannot be read as the start of an escape.
  EXPECT_EQ(nb::stringByAddingPercentEscapes("100% \"x\" <y> {z}|\\^`"),
            "100%25%20%22x%22%20%3Cy%3E%20%7Bz%7D%7C%5C%5E%60");
  // Non-ASCII text is escaped byte by byte from its UTF-8 form, and the newline gives %0A.
  EXPECT_EQ(nb::stringByAddingPercentEscapes("caf\xC3\xA9\n"), "caf%C3%A9%0A");
}

TEST(NBStringExtensions, CountsCharacters) {
  EXPECT_EQ(nb::numberOfOccurrencesOfCharacter("a/b/c/", U'/'), 3u);
  // Counting goes by code point, not by byte: the two-byte character appears twice in this
  // five-byte text.
  EXPECT_EQ(nb::numberOfOccurrencesOfCharacter("\xC3\xA9t\xC3\xA9", U'\u00E9'), 2u);
  EXPECT_EQ(nb::numberOfOccurrencesOfCharacter("", U'a'), 0u);
}

TEST(NBStringExtensions, Digests) {
  EXPECT_EQ(nb::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(nb::sha256WithoutSalt("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The salt goes first, directly followed by the text.
  EXPECT_EQ(nb::sha256("c", "ab"), nb::sha256WithoutSalt("abc"));
  EXPECT_NE(nb::sha256("ab", "c"), nb::sha256WithoutSalt("abc"));
}

TEST(NBStringExtensions, FileDigests) {
  hvtest::TempDir dir;
  const std::string file = (dir / "f.txt").string();
  const std::string empty = (dir / "empty").string();
  std::ofstream(file) << "abc";
  std::ofstream(empty).flush();
  EXPECT_EQ(nb::fileSha1(file), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(nb::fileSha256(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(nb::fileSha1(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(nb::fileSha256(empty), "");
  // Missing or unreadable: no digest at all rather than the digest of nothing.
  EXPECT_EQ(nb::fileSha1((dir / "missing").string()), "");
  EXPECT_EQ(nb::fileSha256((dir / "missing").string()), "");
  // A directory path gives an empty result as well.
  EXPECT_EQ(nb::fileSha1(dir.path().string()), "");
}

}  // namespace
