#include "browser/HVNameSet.h"

#include <functional>

namespace {

uint32_t hashOf(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

}  // namespace

std::string_view HVNameSet::nameAt(uint32_t index) const {
  const uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

void HVNameSet::reserve(size_t count) {
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void HVNameSet::rehash(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  for (const Slot& slot : old)
    if (slot.name) slots_[find(nameAt(slot.name - 1), slot.hash)] = slot;
}

// The slot holding `name`, or the empty one where it would go.
size_t HVNameSet::find(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.name || (slot.hash == hash && nameAt(slot.name - 1) == name)) return i;
  }
}

void HVNameSet::insert(std::string_view name) {
  if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1 > 8 ? 2 * (size_ + 1) : 8);
  const uint32_t hash = hashOf(name);
  Slot& slot = slots_[find(name, hash)];
  if (slot.name) return;
  text_.append(name);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  slot = {hash, static_cast<uint32_t>(ends_.size())};
  ++size_;
}

bool HVNameSet::contains(std::string_view name) const {
  if (size_ == 0) return false;
  return slots_[find(name, hashOf(name))].name != 0;
}
