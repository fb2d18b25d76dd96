// A set of words matched against a text in one pass over it, however many words there
// are: whether a word starts the text, ends it, or occurs anywhere in it. The words sit in
// a trie (built from the reversed words for the end of a text); for "anywhere" the trie
// gets failure links (Aho-Corasick), so each byte of the text is looked at about once.
// Bytes are compared as they are: callers lower-case words and texts alike.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

class HVWordSet {
 public:
  enum class Anchor { Start, End, Anywhere };

  explicit HVWordSet(Anchor anchor);

  // Words added after a compile() are matched only after the next one.
  void add(std::string_view word);
  void compile();
  bool empty() const { return words_ == 0; }

  // Whether some word starts `text`, ends it or occurs in it (by the anchor). An empty
  // word matches every text.
  bool matches(std::string_view text) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t firstEdge = 0;  // this node's edges in the compiled arrays
    uint32_t edgeCount = 0;
    uint32_t fail = 0;  // the node of the longest proper suffix of this path (Anywhere only)
    bool wordEnds = false;
    bool someWordEnds = false;  // a word ends here or at a node down the fail chain
  };
  uint32_t next(uint32_t node, uint8_t byte) const;
  uint32_t childWhileAdding(uint32_t node, uint8_t byte);
  bool matchesAnchored(std::string_view text) const;
  bool occursIn(std::string_view text) const;

  Anchor anchor_;
  size_t words_ = 0;
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> children_;  // (node << 8 | byte) -> child, while adding
  std::vector<uint8_t> edgeBytes_;                   // per node, its edges' bytes in order,
  std::vector<uint32_t> edgeTargets_;                // and where each leads
  std::array<uint32_t, 256> rootEdges_{};            // the root's edges as a table: most steps start there
};
