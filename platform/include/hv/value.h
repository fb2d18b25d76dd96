// The one type for mixed data: settings, property lists, JSON and page arguments.
// Null, bool, 64-bit integer, double, UTF-8 string, bytes, date, array and an
// insertion-ordered dictionary, with the Foundation-style coercions in one place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/error.h"

namespace hv {

class Value;
using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;

// A point in time: seconds since 1970-01-01 00:00:00 UTC (fractions allowed).
struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date&) const = default;
};

// A dictionary that keeps its keys in insertion order. Setting an existing key
// replaces its value in place; removing a key keeps the order of the others.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary();
  Dictionary(std::initializer_list<Entry> entries);
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const;
  // nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value, or a shared null value when absent.
  const Value& get(std::string_view key) const;
  void set(std::string key, Value value);
  // Inserts a null value when absent.
  Value& operator[](std::string_view key);
  bool remove(std::string_view key);
  // Puts the key at a position of the order (removing it first when present);
  // an index past the end appends.
  void insert(size_t index, std::string key, Value value);
  void clear();

  // The keys in insertion order.
  std::vector<std::string> keys() const;
  // The entry at a position in insertion order (precondition: index < size()).
  const Entry& at(size_t index) const;

  // Iteration in insertion order.
  const Entry* begin() const;
  const Entry* end() const;

  bool operator==(const Dictionary& other) const;  // same entries, order ignored

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, Real, String, Data, Date, Array, Dictionary };

  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(unsigned i);
  Value(long i);
  Value(long long i);
  Value(unsigned long i);       // clamped to INT64_MAX
  Value(unsigned long long i);  // clamped to INT64_MAX
  Value(double d);
  Value(const char* s);  // nullptr gives null
  Value(std::string s);
  Value(std::string_view s);
  Value(hv::Data d);
  Value(hv::Date d);
  Value(hv::Array a);
  Value(hv::Dictionary d);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type() const;
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isBool() || isInt() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed access: nullptr when the value holds another type.
  const bool* asBool() const;
  const int64_t* asInt() const;
  const double* asReal() const;
  const std::string* asString() const;
  const hv::Data* asData() const;
  const hv::Date* asDate() const;
  const hv::Array* asArray() const;
  hv::Array* asArray();
  const hv::Dictionary* asDictionary() const;
  hv::Dictionary* asDictionary();

  // Foundation-style coercions (as NSNumber / NSString answer them):
  // intValue: numbers truncated toward zero; strings parsed like -[NSString intValue]
  //   (leading spaces, optional sign, digits; anything else stops; no digits gives 0);
  //   everything else 0.
  int64_t intValue() const;
  // boolValue: numbers non-zero; strings like -[NSString boolValue] (leading spaces,
  //   then "Y", "y", "T", "t" or a digit 1-9 after optional sign and zeros); else false.
  bool boolValue() const;
  // doubleValue: numbers as double; strings parsed like -[NSString doubleValue]; else 0.
  double doubleValue() const;
  // description: strings as they are, integers in decimal, reals in the shortest form
  //   that reads back ("1.5", "3"), bools "1"/"0", dates "yyyy-MM-dd HH:mm:ss +0000",
  //   data as "{length = N, bytes = 0x...}", null as "<null>", arrays and dictionaries
  //   in a compact property-list-like text.
  std::string description() const;
  // The string when the value is a string; the description of a number; nullopt else.
  std::optional<std::string> stringValue() const;

  // Dictionary access. On a non-dictionary, the const form answers null and the
  // mutable form turns the value into an empty dictionary first.
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);
  // Array access; null when out of range or not an array. (The non-const form
  // is the same read-only access; it keeps v[0] from also matching the key form.)
  const Value& operator[](size_t index) const;
  const Value& operator[](size_t index);
  size_t size() const;  // elements of an array or dictionary, else 0

  bool operator==(const Value& other) const;  // deep; Int 1 != Real 1.0 != Bool true

  // Property lists (libplist): XML or binary is detected when reading.
  static Result<Value> fromPropertyList(const hv::Data& bytes);
  static Result<Value> fromPropertyList(std::string_view text);
  std::string toXMLPropertyList() const;
  hv::Data toBinaryPropertyList() const;

  // JSON (nlohmann-json). Data becomes a Base64 string and a date an ISO-8601 text.
  static Result<Value> fromJSON(std::string_view text);
  std::string toJSON(bool pretty = false) const;
  // The same, refusing what JSON cannot carry faithfully (NaN or infinite numbers, text
  // that is not UTF-8) instead of replacing it.
  Result<std::string> toStrictJSON(bool pretty = false) const;

  static const Value& null();

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// Writes the description (for test output and logs of values).
std::ostream& operator<<(std::ostream& os, const Value& value);
std::ostream& operator<<(std::ostream& os, const Dictionary& dictionary);
std::ostream& operator<<(std::ostream& os, const Date& date);

}  // namespace hv
