/*
 * Implements the OrderedDictionary members that need more than one call: the reversed key list,
 * positioned insertion, indexed key lookup and the text description. Each one works on the wrapped
 * hv::Dictionary, which keeps the insertion order.
 */
#include "core/OrderedDictionary.h"

#include <fmt/format.h>

#include <stdexcept>

namespace {

// Strings go in unquoted; a nested dictionary is described again at the same level, not one
// deeper, so its braces share the parent's indent.
std::string describe(const hv::Dictionary& dictionary, size_t level) {
  const std::string indent(level * 4, ' ');
  std::string out = indent + "{\n";
  for (const auto& [key, value] : dictionary) {
    std::string text;
    if (const std::string* s = value.asString())
      text = *s;
    else if (const hv::Dictionary* d = value.asDictionary())
      text = describe(*d, level);
    else
      text = value.description();
    out += fmt::format("{}    {} = {};\n", indent, key, text);
  }
  return out + indent + "}\n";
}

}  // namespace

std::vector<std::string> OrderedDictionary::reverseKeyEnumerator() const {
  std::vector<std::string> keys = dictionary_.keys();
  return {keys.rbegin(), keys.rend()};
}

void OrderedDictionary::insertObject(hv::Value value, std::string key, size_t index) {
  // The bound is taken as if the key were already removed. With 3 entries and the key present the
  // limit is 2, so index 3 throws; with a new key index 3 is allowed and appends.
  const size_t countAfterRemoval = dictionary_.size() - (dictionary_.contains(key) ? 1 : 0);
  // Checked before anything moves, so a bad index loses no entry.
  if (index > countAfterRemoval)
    throw std::out_of_range(fmt::format("index {} beyond bounds [0 .. {}]", index, countAfterRemoval));
  dictionary_.insert(index, std::move(key), std::move(value));
}

const std::string& OrderedDictionary::keyAtIndex(size_t index) const {
  // On an empty dictionary every index throws.
  if (index >= dictionary_.size())
    throw std::out_of_range(fmt::format("index {} beyond bounds [0 .. {})", index, dictionary_.size()));
  return dictionary_.at(index).first;
}

std::string OrderedDictionary::descriptionWithLocale(std::string_view, size_t level) const {
  return describe(dictionary_, level);
}
