/*
 * Unit tests for the value model: an ordered dictionary checked against a plain vector model under
 * random edits, type tags with strict equality, subscripts that build nested dictionaries, string
 * and number coercions driven by a row table, and the text description of each kind. Each test
 * builds its own values, so the tests share no state and can run in any order.
 */
#include "hv/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace hv {
namespace {

// Saturation bounds: integer coercions that overflow in either direction are expected to clamp to
// these rather than wrap.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Replacing a key keeps its first position, removing an absent key reports false, and insert moves
// an existing key instead of duplicating it, so b,a then a,c ends as c,a,z.
TEST(DictionaryTest, KeepsInsertionOrderAcrossReplaceRemoveAndInsert) {
  Dictionary d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("b", 3);  // replaced in place
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d.get("b"), Value(3));

  d.set("c", 4);
  EXPECT_TRUE(d.remove("b"));
  EXPECT_FALSE(d.remove("b"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "c"}));

  d.insert(0, "c", 5);   // an existing key moves
  d.insert(99, "z", 6);  // past the end appends
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"c", "a", "z"}));
  EXPECT_EQ(d.get("c"), Value(5));
  EXPECT_TRUE(d.get("missing").isNull());
  EXPECT_EQ(d.find("missing"), nullptr);
}

// The hash index only exists past a few entries: drive a dictionary through
// random operations across that size and compare with a plain list.
TEST(DictionaryTest, IndexAgreesWithOrderUnderRandomOperations) {
  // A fixed seed keeps the 3000 steps reproducible; with only 24 keys, sets, removes and inserts
  // keep hitting keys that already exist.
  std::mt19937 rng(7);
  Dictionary d;
  std::vector<std::pair<std::string, int>> model;
  auto modelFind = [&](const std::string& k) {
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].first == k) return static_cast<int>(i);
    return -1;
  };
  for (int step = 0; step < 3000; ++step) {
    std::string key = "k" + std::to_string(rng() % 24);
    // Ops 0 and 1 both set, so a set is twice as likely as a remove or an insert.
    int op = static_cast<int>(rng() % 4);
    int pos = modelFind(key);
    if (op <= 1) {
      d.set(key, step);
      if (pos >= 0)
        model[pos].second = step;
      else
        model.emplace_back(key, step);
    } else if (op == 2) {
      EXPECT_EQ(d.remove(key), pos >= 0);
      if (pos >= 0) model.erase(model.begin() + pos);
    } else {
      // The index may be as large as size+1, past the end. The model drops the old entry first and
      // then clamps to the smaller size: with 3 entries, the key at 0 and index 4, it erases down
      // to 2 entries and appends at 2, and the dictionary must match.
      size_t index = rng() % (model.size() + 2);
      d.insert(index, key, step);
      if (pos >= 0) model.erase(model.begin() + pos);
      index = std::min(index, model.size());
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(index), {key, step});
    }
    // After every step, both position order and hashed lookup must agree with the model for each
    // entry.
    ASSERT_EQ(d.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(d.at(i).first, model[i].first);
      const Value* v = d.find(model[i].first);
      ASSERT_NE(v, nullptr);
      ASSERT_EQ(*v, Value(model[i].second));
    }
  }
}

// A moved-from dictionary must copy, copy-assign and take new keys like a fresh one, while the
// moved-to one keeps the entries.
TEST(DictionaryTest, MovedFromDictionaryIsEmptyAndUsable) {
  Dictionary a{{"k", 1}};
  Dictionary b = std::move(a);
  Dictionary copy = a;  // NOLINT: using a moved-from object on purpose
  copy = a;
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(a.size(), 0u);
  a.set("again", 2);
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"again"}));
  EXPECT_EQ(b.get("k"), Value(1));
}

TEST(DictionaryTest, EqualityIgnoresOrderButNotValues) {
  Dictionary a{{"x", 1}, {"y", "two"}};
  Dictionary b{{"y", "two"}, {"x", 1}};
  EXPECT_EQ(a, b);
  // 1.0 is a double and never equals an int, so this replacement breaks equality even though the
  // number is the same.
  b.set("x", 1.0);
  EXPECT_FALSE(a == b);
}

TEST(ValueTest, TypesAndStrictEquality) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNull());
  EXPECT_TRUE(Value("s").isString());
  EXPECT_TRUE(Value(true).isBool());
  EXPECT_TRUE(Value(Data{1}).isData());
  // Equality compares type tags first: an int equals neither the same double nor a bool.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(1) == Value(true));
  EXPECT_EQ(Value(Array{1, "a", Dictionary{{"k", Array{}}}}), Value(Array{1, "a", Dictionary{{"k", Array{}}}}));
  // Unsigned inputs above the int64 range clamp to kMax instead of wrapping to a negative value.
  EXPECT_EQ(*Value(std::numeric_limits<unsigned long long>::max()).asInt(), kMax);
  EXPECT_EQ(*Value(9223372036854775807ULL).asInt(), kMax);
  EXPECT_EQ(*Value(-5L).asInt(), -5);
}

TEST(ValueTest, SubscriptsAndAssignmentFromInside) {
  Value v;
  v["outer"]["inner"] = 5;  // null turns into dictionaries
  EXPECT_EQ(v["outer"]["inner"], Value(5));
  const Value& c = v;
  // Const subscripts only read: a missing key or an out-of-range index yields null and creates
  // nothing.
  EXPECT_TRUE(c["nope"]["deeper"].isNull());
  EXPECT_TRUE(c[size_t{3}].isNull());

  Value s = "text";
  s["k"] = 1;  // a non-dictionary becomes one
  EXPECT_TRUE(s.isDictionary());

  // Assigning a part of a value to the value itself must not read freed memory.
  Value tree = Dictionary{{"a", Dictionary{{"b", Array{1, 2, 3}}}}};
  tree = tree["a"];
  EXPECT_EQ(tree["b"][size_t{2}], Value(3));
  // Moving out of a child of the same value is the harder case, because the source lives inside
  // the storage being replaced.
  tree = std::move(tree["b"]);
  EXPECT_EQ(tree.size(), 3u);
}

struct Coercion {
  Value value;
  int64_t asInt;
  bool asBool;
  double asDouble;
};

TEST(ValueTest, FoundationCoercions) {
  const double nan = std::nan("");
  // The rows expect integers to parse leading whitespace, a sign and digits and stop at the first
  // other character, so "+5e2x" gives 5 while the double reading honours the exponent and gives
  // 500. Bools are true when, after whitespace, an optional sign and leading zeros, the next
  // character is Y, y, T, t or a nonzero digit, so "+00yes" and "0y" are true but ".5", "-000" and
  // "+-1" are false.
  const std::vector<Coercion> table = {
      {Value("42"), 42, true, 42},
      {Value("  42abc"), 42, true, 42},
      {Value("\t-7"), -7, true, -7},
      {Value("+5e2x"), 5, true, 500},
      {Value("3.9"), 3, true, 3.9},
      {Value(".5"), 0, false, 0.5},
      {Value("0"), 0, false, 0},
      {Value("-000"), 0, false, 0},
      {Value("00012"), 12, true, 12},
      {Value("YES"), 0, true, 0},
      {Value("yes"), 0, true, 0},
      {Value("true"), 0, true, 0},
      {Value("+00yes"), 0, true, 0},
      {Value(" -0T"), 0, true, 0},
      {Value("0y"), 0, true, 0},
      {Value("+-1"), 0, false, 0},
      {Value("NO"), 0, false, 0},
      {Value("false"), 0, false, 0},
      {Value("abc"), 0, false, 0},
      {Value(""), 0, false, 0},
      {Value("1e"), 1, true, 1},
      {Value("0x1A"), 0, false, 0},
      {Value("9223372036854775807"), kMax, true, 9223372036854775807.0},
      {Value("-9223372036854775808"), kMin, true, -9223372036854775808.0},
      {Value("99999999999999999999"), kMax, true, 1e20},
      {Value("-99999999999999999999"), kMin, true, -1e20},
      {Value("1e999"), 1, true, std::numeric_limits<double>::infinity()},
      {Value(3.9), 3, true, 3.9},
      {Value(-3.9), -3, true, -3.9},
      {Value(1e30), kMax, true, 1e30},
      {Value(-1e30), kMin, true, -1e30},
      {Value(0.0), 0, false, 0},
      {Value(true), 1, true, 1},
      {Value(false), 0, false, 0},
      {Value(-2), -2, true, -2},
      {Value(), 0, false, 0},
      {Value(Data{1, 2}), 0, false, 0},
      {Value(Date{5}), 0, false, 0},
      {Value(Array{1}), 0, false, 0},
      {Value(Dictionary{{"a", 1}}), 0, false, 0},
  };
  for (const auto& row : table) {
    // Every row runs in one loop, so the trace labels a failure with the row's description.
    SCOPED_TRACE(row.value.description());
    EXPECT_EQ(row.value.intValue(), row.asInt);
    EXPECT_EQ(row.value.boolValue(), row.asBool);
    EXPECT_DOUBLE_EQ(row.value.doubleValue(), row.asDouble);
  }
  // NaN is expected to give integer 0; it stays out of the table because EXPECT_DOUBLE_EQ never
  // matches NaN.
  EXPECT_EQ(Value(nan).intValue(), 0);
}

TEST(ValueTest, Descriptions) {
  // Whole doubles drop the fraction (3.0 prints as 3) and bools print as 1 or 0. Inside arrays and
  // dictionaries only strings with spaces get quotes ("two words", "b c" against bare x and a),
  // and each dictionary entry ends with "; ".
  const std::vector<std::pair<Value, std::string>> table = {
      {Value("as is"), "as is"},
      {Value(-12), "-12"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(0.1), "0.1"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(), "<null>"},
      {Value(Date{0}), "1970-01-01 00:00:00 +0000"},
      {Value(Date{1709622489.75}), "2024-03-05 07:08:09 +0000"},
      {Value(Data{0x01, 0x02, 0xab}), "{length = 3, bytes = 0x0102ab}"},
      {Value(Array{1, "two words", "x"}), "(1, \"two words\", x)"},
      {Value(Dictionary{{"a", 1}, {"b c", Array{}}}), "{a = 1; \"b c\" = (); }"},
  };
  for (const auto& [value, text] : table) EXPECT_EQ(value.description(), text);

  // stringValue converts numbers, but gives nullopt for data and null instead of falling back to a
  // description.
  EXPECT_EQ(Value(7).stringValue(), "7");
  EXPECT_EQ(Value("s").stringValue(), "s");
  EXPECT_EQ(Value(Data{}).stringValue(), std::nullopt);
  EXPECT_EQ(Value().stringValue(), std::nullopt);
}

}  // namespace
}  // namespace hv
