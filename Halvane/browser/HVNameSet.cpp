#include "browser/HVNameSet.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>

namespace {

uint32_t hashOf(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

}  // namespace

std::string_view HVNameSet::nameAt(uint32_t index) const {
  const uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

void HVNameSet::add(std::string_view name) {
  text_.append(name);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  pending_.push_back(hashOf(name));
}

// Room for `count` names in a table at most half full.
void HVNameSet::reserve(size_t count) {
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  if (slots <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  // The names are distinct: each goes to the first free slot from its own.
  for (const Slot& slot : old)
    if (slot.name) slots_[find(slot.hash, [](uint32_t) { return false; })] = slot;
}

// The slot holding the name of this hash for which isName(index) holds, or the empty one
// where it would go. Names are compared only where the whole hash is the same.
template <typename IsName>
size_t HVNameSet::find(uint32_t hash, const IsName& isName) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.name || (slot.hash == hash && isName(slot.name - 1))) return i;
  }
}

void HVNameSet::compile() {
  if (pending_.empty()) return;
  reserve(size_ + pending_.size());
  for (const Slot& entry : inSlotOrder()) {
    // Its own name is read only for a slot of the same hash: reading it for every name
    // would be a read at random again.
    Slot& slot = slots_[find(entry.hash, [&](uint32_t index) { return nameAt(index) == nameAt(entry.name - 1); })];
    if (!slot.name) {
      slot = entry;
      ++size_;
    }
  }
  pending_ = {};
}

// The pending names as slots-to-be, in the order of the table's groups of 256 slots (2 KiB;
// at most 4,096 groups, so that the writes of this sort and those into the table stay in
// the cache): a stable counting sort by the top bits of each one's home slot.
std::vector<HVNameSet::Slot> HVNameSet::inSlotOrder() const {
  const size_t mask = slots_.size() - 1;
  const int slotBits = std::countr_zero(slots_.size());
  const int shift = slotBits - std::clamp(slotBits - 8, 0, 12);
  const auto groupOf = [&](uint32_t hash) { return (hash & mask) >> shift; };
  std::vector<uint32_t> starts((slots_.size() >> shift) + 1);
  for (uint32_t hash : pending_) ++starts[groupOf(hash) + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<Slot> ordered(pending_.size());
  const auto firstIndex = static_cast<uint32_t>(ends_.size() - pending_.size());
  for (uint32_t i = 0; i < pending_.size(); ++i)
    ordered[starts[groupOf(pending_[i])]++] = {pending_[i], firstIndex + i + 1};
  return ordered;
}

bool HVNameSet::contains(std::string_view name) const {
  if (size_ == 0) return false;
  const uint32_t hash = hashOf(name);
  return slots_[find(hash, [&](uint32_t index) { return nameAt(index) == name; })].name != 0;
}
