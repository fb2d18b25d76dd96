#include "hv/strings.h"

#include <gtest/gtest.h>

#include "hv/files.h"

namespace {

TEST(StringsTest, LastPathComponentIgnoresTrailingSlashesEverywhere) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/a/b/c.txt", "c.txt"}, {"a/b/", "b"}, {"a/b//", "b"}, {"name", "name"},
      {"/", "/"},              {"//", "/"},   {"", ""},       {"/top", "top"},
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
  } cases[] = {{"/Applications/Halvane.app", "Halvane"}, {"/x/HVWatcher", "HVWatcher"}, {"a.log.zip", "a.log"},
               {"/x/.hidden", ".hidden"},                {"/x/Halvane.app/", "Halvane"}};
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

}  // namespace
