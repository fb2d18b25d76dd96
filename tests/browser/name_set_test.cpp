// The URL filter's name sets: every name added is found, through the table's growth and with
// names repeated; no other text is, its prefixes and the empty text included.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "browser/HVNameSet.h"

namespace {

TEST(NameSet, FindsExactlyTheNamesAdded) {
  HVNameSet set;
  set.compile();
  EXPECT_FALSE(set.contains("") || set.contains("a.org"));
  std::set<std::string> added;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "host" + std::to_string(i % 2000) + ".example.org";
    set.add(name);
    added.insert(name);
    if (i % 500 == 0) {
      set.compile();
      for (const std::string& n : added) ASSERT_TRUE(set.contains(n)) << n;
    }
  }
  set.add("");
  set.compile();
  for (const std::string& n : added) EXPECT_TRUE(set.contains(n)) << n;
  EXPECT_TRUE(set.contains(""));
  for (const char* other : {"host2000.example.org", "host1.example.or", "ost1.example.org", "HOST1.example.org"})
    EXPECT_FALSE(set.contains(other)) << other;
}

// A long list is placed in the order of its slots, not as given: names repeated within it
// and after it, and the dozen or so pairs of different names that share their whole hash in a
// list this long, must come out the same as added one by one.
TEST(NameSet, LongListsPlacedInSlotOrderKeepEveryName) {
  std::vector<std::string> names;
  for (int i = 0; i < 300000; ++i) names.push_back("n" + std::to_string(int64_t{i} * 7919 % 200000) + ".org");
  HVNameSet set;
  for (const std::string& name : names) set.add(name);
  set.compile();
  // Again, with the first half repeated and new names mixed in, onto the full table.
  for (int i = 0; i < 150000; ++i) set.add(i % 3 ? names[i] : "m" + std::to_string(i) + ".org");
  set.compile();
  for (int i = 0; i < 200000; ++i) {
    const std::string name = "n" + std::to_string(i) + ".org";
    ASSERT_TRUE(set.contains(name)) << name;
    ASSERT_FALSE(set.contains(name + ".")) << name;
    ASSERT_FALSE(set.contains(name.substr(1))) << name;
    ASSERT_EQ(set.contains("m" + std::to_string(i) + ".org"), i < 150000 && i % 3 == 0) << i;
  }
}

}  // namespace
