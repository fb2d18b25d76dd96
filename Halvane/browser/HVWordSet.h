// A set of words matched against a text in one pass over it, however many words there
// are: whether a word starts the text, ends it, or occurs anywhere in it. The words sit in
// a trie (built from the reversed words for the end of a text); for "anywhere" the trie
// gets failure links (Aho-Corasick), so each byte of the text is looked at about once.
// Bytes are compared as they are: callers lower-case words and texts alike.
//
// The trie is built from the whole list at compile(), each node's words grouped by their
// next byte, so building costs time in proportion to the words' length (no lookup per
// byte). Where a single word goes on, the node keeps the rest of it as text rather than a
// node per byte: a list of long words (web addresses) makes few nodes, compared in a row.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class HVWordSet {
 public:
  enum class Anchor { Start, End, Anywhere };

  explicit HVWordSet(Anchor anchor);

  // Words added after a compile() are matched only after the next one.
  void add(std::string_view word);
  void compile();
  bool empty() const { return wordEnds_.empty(); }

  // Whether some word starts `text`, ends it or occurs in it (by the anchor). An empty
  // word matches every text.
  bool matches(std::string_view text) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t firstEdge = 0;  // this node's edges in the edge arrays
    uint32_t edgeCount = 0;
    uint32_t fail = 0;  // the node of the longest proper suffix of this path (Anywhere only)
    // Where only one word goes on from here, the rest of it (in text_) instead of a node a byte.
    uint32_t tailStart = 0;
    uint32_t tailLength = 0;
    uint32_t tailLink = kNone;  // the nearest node with a rest, this one or down the fail chain
    bool wordEnds = false;
    bool someWordEnds = false;  // a word ends here or at a node down the fail chain
  };
  // Words [begin, end) of `order_` that share their first `depth` bytes, below `node`.
  struct Group {
    uint32_t node;
    uint32_t begin;
    uint32_t end;
    uint32_t depth;
  };
  std::string_view word(uint32_t index) const;
  void buildTrie();
  void branch(const Group& group, std::vector<Group>& pending);
  void addRest(uint32_t node, std::string_view rest);
  bool restFollows(const Node& node, std::string_view text, size_t consumed) const;
  void linkFailures();
  uint32_t next(uint32_t node, uint8_t byte) const;
  bool matchesAnchored(std::string_view text) const;
  bool occursIn(std::string_view text) const;

  Anchor anchor_;
  std::string text_;                // the words back to back (reversed for Anchor::End)
  std::vector<uint32_t> wordEnds_;  // where each word ends in text_
  std::vector<uint32_t> order_;     // word indexes, grouped while building
  std::vector<uint32_t> sorted_;    // room to group them in
  std::vector<Node> nodes_;
  std::vector<uint8_t> edgeBytes_;         // per node, its edges' bytes in order,
  std::vector<uint32_t> edgeTargets_;      // and where each leads
  std::array<uint32_t, 256> rootEdges_{};  // the root's edges as a table: most steps start there
};
