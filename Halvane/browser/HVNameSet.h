// A set of names for exact lookups, made for long lists that are built once and read often:
// the names sit back to back in one text, and one open-addressing table of their hashes
// points into it. Adding a name touches one slot of the table instead of allocating a node
// and a copy of the name, so building stays proportional to the list as it outgrows the
// cache, and a lookup of a missing name reads one slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class HVNameSet {
 public:
  // Room for `count` names without growing the table.
  void reserve(size_t count);
  void insert(std::string_view name);
  bool contains(std::string_view name) const;
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t name = 0;  // 1 + the name's index, 0 for an empty slot
  };
  std::string_view nameAt(uint32_t index) const;
  void rehash(size_t slots);
  size_t find(std::string_view name, uint32_t hash) const;

  std::string text_;            // the names back to back
  std::vector<uint32_t> ends_;  // where each name ends in text_
  std::vector<Slot> slots_;     // a power of two, at most half full
  size_t size_ = 0;
};
