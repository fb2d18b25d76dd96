// A set of names for exact lookups, made for long lists that are built once and read often:
// the names sit back to back in one text, and one open-addressing table of their hashes
// points into it. A name takes one slot of the table instead of a node and a copy of the
// name, and a lookup of a missing name reads one slot.
//
// Names are added in one pass over a list (text and hash) and placed by compile() in the
// order of their slots: a table larger than the cache is then written front to back rather
// than at a random slot for each name, so building stays proportional to the list. A name
// added again keeps its copy in the text (taking it out would walk the table once more);
// one of the copies has a slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class HVNameSet {
 public:
  // Names added after a compile() are found only after the next one.
  void add(std::string_view name);
  void compile();
  bool contains(std::string_view name) const;
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t name = 0;  // 1 + the name's index, 0 for an empty slot
  };
  std::string_view nameAt(uint32_t index) const;
  void reserve(size_t count);
  template <typename IsName>
  size_t find(uint32_t hash, const IsName& isName) const;
  std::vector<Slot> inSlotOrder() const;

  std::string text_;               // the names back to back, as added
  std::vector<uint32_t> ends_;     // where each name ends in text_
  std::vector<uint32_t> pending_;  // the hashes of the names added since the last compile()
  std::vector<Slot> slots_;        // a power of two, at most half full
  size_t size_ = 0;
};
