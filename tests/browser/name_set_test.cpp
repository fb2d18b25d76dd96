// The URL filter's name sets: every name added is found, through the table's growth and with
// names repeated; no other text is, its prefixes and the empty text included.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "browser/HVNameSet.h"

namespace {

TEST(NameSet, FindsExactlyTheNamesAdded) {
  HVNameSet set;
  EXPECT_FALSE(set.contains("") || set.contains("a.org"));
  std::set<std::string> added;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "host" + std::to_string(i % 2000) + ".example.org";
    set.insert(name);
    added.insert(name);
    if (i % 500 == 0) {
      for (const std::string& n : added) ASSERT_TRUE(set.contains(n)) << n;
    }
  }
  set.insert("");
  for (const std::string& n : added) EXPECT_TRUE(set.contains(n)) << n;
  EXPECT_TRUE(set.contains(""));
  for (const char* other : {"host2000.example.org", "host1.example.or", "ost1.example.org", "HOST1.example.org"})
    EXPECT_FALSE(set.contains(other)) << other;
}

}  // namespace
