// A mutable dictionary that enumerates its keys in insertion order; used wherever
// the order of entries matters (signed request parameters, page payloads).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hv/value.h"

class OrderedDictionary {
 public:
  using Entry = hv::Dictionary::Entry;

  OrderedDictionary() = default;
  explicit OrderedDictionary(size_t capacity) { (void)capacity; }
  OrderedDictionary(std::initializer_list<Entry> entries) : dictionary_(entries) {}
  explicit OrderedDictionary(hv::Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

  // A plain dictionary with the same entries.
  hv::Dictionary copy() const { return dictionary_; }

  // A new key goes to the end of the order; an existing key keeps its place.
  void setObject(hv::Value value, std::string key) { dictionary_.set(std::move(key), std::move(value)); }
  void removeObjectForKey(std::string_view key) { dictionary_.remove(key); }
  size_t count() const { return dictionary_.size(); }
  // Null when absent.
  const hv::Value& objectForKey(std::string_view key) const { return dictionary_.get(key); }
  bool containsKey(std::string_view key) const { return dictionary_.contains(key); }

  std::vector<std::string> keyEnumerator() const { return dictionary_.keys(); }
  std::vector<std::string> reverseKeyEnumerator() const;

  // Removes the key when present, then puts it at `index` of the order as it stands
  // after that removal. Throws std::out_of_range, changing nothing, for an index past
  // the end.
  void insertObject(hv::Value value, std::string key, size_t index);
  // Throws std::out_of_range for an index past the end.
  const std::string& keyAtIndex(size_t index) const;

  // "{\n", one "    key = value;\n" line per entry in order, then "}\n"; every line
  // indented by four more spaces per level. A nested dictionary is described the same
  // way at the same level. The locale is not used.
  std::string descriptionWithLocale(std::string_view locale, size_t level) const;
  std::string description() const { return descriptionWithLocale({}, 0); }

  // Iteration in order.
  const Entry* begin() const { return dictionary_.begin(); }
  const Entry* end() const { return dictionary_.end(); }

  const hv::Dictionary& dictionary() const { return dictionary_; }
  hv::Value toValue() const { return hv::Value(dictionary_); }

  bool operator==(const OrderedDictionary& other) const { return dictionary_ == other.dictionary_; }

 private:
  hv::Dictionary dictionary_;
};
