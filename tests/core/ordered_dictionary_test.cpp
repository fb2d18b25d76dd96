/*
 * Tests OrderedDictionary, a key-value map that keeps its keys in insertion order. setObject takes
 * the value first and the key second. Setting an existing key replaces its value in place, while
 * removing a key and setting it again moves it to the end. insertObject places an entry at an
 * index, and description, copy and toValue export the entries.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/OrderedDictionary.h"

namespace {

using Keys = std::vector<std::string>;

TEST(OrderedDictionaryTest, SettingAgainKeepsThePlaceRemovingThenSettingMovesToTheEnd) {
  OrderedDictionary d;
  d.setObject("first", "b");
  d.setObject("x", "a");
  d.setObject("second", "b");
  // "b" was set twice but keeps its first place, and the count is 2.
  EXPECT_EQ(d.keyEnumerator(), (Keys{"b", "a"}));
  EXPECT_EQ(d.objectForKey("b"), hv::Value("second"));
  EXPECT_EQ(d.count(), 2u);

  d.setObject(1, "c");
  d.removeObjectForKey("b");
  // Removing a key that is absent changes nothing.
  d.removeObjectForKey("never there");
  d.setObject(2, "b");
  EXPECT_EQ(d.keyEnumerator(), (Keys{"a", "c", "b"}));
  EXPECT_EQ(d.reverseKeyEnumerator(), (Keys{"b", "c", "a"}));
  EXPECT_TRUE(d.objectForKey("gone").isNull());

  Keys iterated;
  for (const auto& [key, value] : d) iterated.push_back(key);
  EXPECT_EQ(iterated, d.keyEnumerator());
}

TEST(OrderedDictionaryTest, InsertAtIndex) {
  OrderedDictionary d{{"a", 1}, {"b", 2}, {"c", 3}};
  // An existing key is taken out first and then inserted at the index, with its new value.
  d.insertObject(30, "c", 0);  // an existing key moves to the front
  EXPECT_EQ(d.keyEnumerator(), (Keys{"c", "a", "b"}));
  EXPECT_EQ(d.objectForKey("c"), hv::Value(30));
  d.insertObject(4, "d", 1);
  EXPECT_EQ(d.keyEnumerator(), (Keys{"c", "d", "a", "b"}));
  // Removing "a" from [c, d, a, b] leaves [c, d, b], whose index 3 is the end.
  d.insertObject(5, "a", 3);  // index counted after the key's removal: the end
  EXPECT_EQ(d.keyEnumerator(), (Keys{"c", "d", "b", "a"}));
  EXPECT_EQ(d.keyAtIndex(1), "d");

  // A bad index changes nothing: the entry is not lost.
  EXPECT_THROW(d.insertObject(9, "a", 4), std::out_of_range);
  EXPECT_EQ(d.keyEnumerator(), (Keys{"c", "d", "b", "a"}));
  EXPECT_EQ(d.objectForKey("a"), hv::Value(5));
  EXPECT_THROW((void)d.keyAtIndex(4), std::out_of_range);
}

TEST(OrderedDictionaryTest, DescriptionWithIndentAndNesting) {
  OrderedDictionary d;
  d.setObject("text", "z");
  d.setObject(7, "a");
  d.setObject(hv::Dictionary{{"k", 1.5}}, "nested");
  // Indent level 1 puts four spaces before the braces and eight before each entry; entries follow
  // insertion order, not key order.
  EXPECT_EQ(d.descriptionWithLocale("en_US", 1),
            "    {\n"
            "        z = text;\n"
            "        a = 7;\n"
            "        nested =     {\n"
            "        k = 1.5;\n"
            "    }\n"
            ";\n"
            "    }\n");
  EXPECT_EQ(OrderedDictionary().description(), "{\n}\n");
}

TEST(OrderedDictionaryTest, CopyHasTheSameEntries) {
  OrderedDictionary d{{"y", 1}, {"x", 2}};
  // The copy is a separate hv::Dictionary, so the "w" set afterwards is absent from it.
  hv::Dictionary copy = d.copy();
  d.setObject(3, "w");
  EXPECT_EQ(copy, (hv::Dictionary{{"x", 2}, {"y", 1}}));
  EXPECT_EQ(d.toValue()["w"], hv::Value(3));
}

}  // namespace
