#include "browser/HVWordSet.h"

#include <algorithm>
#include <numeric>

namespace {

// Groups this small are put in order by sorting; larger ones by counting their bytes.
constexpr uint32_t kSortedGroup = 32;

}  // namespace

HVWordSet::HVWordSet(Anchor anchor) : anchor_(anchor), nodes_(1) { rootEdges_.fill(kNone); }

void HVWordSet::add(std::string_view word) {
  // Words for the end of a text go in backwards: the match walks the text from its end.
  if (anchor_ == Anchor::End)
    text_.append(word.rbegin(), word.rend());
  else
    text_.append(word);
  wordEnds_.push_back(static_cast<uint32_t>(text_.size()));
}

std::string_view HVWordSet::word(uint32_t index) const {
  const uint32_t begin = index == 0 ? 0 : wordEnds_[index - 1];
  return std::string_view(text_).substr(begin, wordEnds_[index] - begin);
}

void HVWordSet::compile() {
  buildTrie();
  rootEdges_.fill(kNone);
  for (uint32_t i = 0; i < nodes_[0].edgeCount; ++i) rootEdges_[edgeBytes_[i]] = edgeTargets_[i];
  for (Node& node : nodes_) node.someWordEnds = node.wordEnds;
  if (anchor_ == Anchor::Anywhere) linkFailures();
}

// A group's words are split by their next byte into one child each, so a node's edges are
// made together and come out in byte order. Depth first: a group is split further while its
// words are still in the cache.
void HVWordSet::buildTrie() {
  nodes_.assign(1, Node{});
  edgeBytes_.clear();
  edgeTargets_.clear();
  order_.resize(wordEnds_.size());
  std::iota(order_.begin(), order_.end(), 0u);
  sorted_.resize(order_.size());
  std::vector<Group> pending{{0, 0, static_cast<uint32_t>(order_.size()), 0}};
  while (!pending.empty()) {
    const Group group = pending.back();
    pending.pop_back();
    branch(group, pending);
  }
  order_ = {};
  sorted_ = {};
}

void HVWordSet::branch(const Group& group, std::vector<Group>& pending) {
  const auto byteAt = [&](uint32_t index) { return static_cast<uint8_t>(word(index)[group.depth]); };
  auto first = order_.begin() + group.begin;
  const auto last = order_.begin() + group.end;
  // The words that end here come first and mark the node.
  first = std::partition(first, last, [&](uint32_t index) { return word(index).size() == group.depth; });
  if (first != order_.begin() + group.begin) nodes_[group.node].wordEnds = true;
  if (first == last) return;
  // One word left: the node keeps the rest of it.
  if (last - first == 1) {
    addRest(group.node, word(*first).substr(group.depth));
    return;
  }
  if (last - first <= kSortedGroup) {
    std::sort(first, last, [&](uint32_t a, uint32_t b) { return byteAt(a) < byteAt(b); });
  } else if (std::any_of(first + 1, last, [&](uint32_t index) { return byteAt(index) != byteAt(*first); })) {
    std::array<uint32_t, 257> starts{};
    for (auto it = first; it != last; ++it) ++starts[byteAt(*it) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    const auto sorted = sorted_.begin() + group.begin;
    for (auto it = first; it != last; ++it) sorted[starts[byteAt(*it)]++] = *it;
    std::copy(sorted, sorted + (last - first), first);
  }
  nodes_[group.node].firstEdge = static_cast<uint32_t>(edgeBytes_.size());
  for (auto run = first; run != last;) {
    const uint8_t byte = byteAt(*run);
    const auto end = std::find_if(run, last, [&](uint32_t index) { return byteAt(index) != byte; });
    const auto child = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    edgeBytes_.push_back(byte);
    edgeTargets_.push_back(child);
    pending.push_back({child, static_cast<uint32_t>(run - order_.begin()), static_cast<uint32_t>(end - order_.begin()),
                       group.depth + 1});
    run = end;
  }
  nodes_[group.node].edgeCount = static_cast<uint32_t>(edgeBytes_.size()) - nodes_[group.node].firstEdge;
}

void HVWordSet::addRest(uint32_t node, std::string_view rest) {
  nodes_[node].tailStart = static_cast<uint32_t>(rest.data() - text_.data());
  nodes_[node].tailLength = static_cast<uint32_t>(rest.size());
}

// Whether the rest kept at `node` follows the first `consumed` bytes of the text (its last
// ones for Anchor::End, where words and rests are reversed).
bool HVWordSet::restFollows(const Node& node, std::string_view text, size_t consumed) const {
  if (text.size() - consumed < node.tailLength) return false;
  const std::string_view rest = std::string_view(text_).substr(node.tailStart, node.tailLength);
  if (anchor_ != Anchor::End) return text.substr(consumed, rest.size()) == rest;
  return std::equal(rest.begin(), rest.end(), text.rbegin() + static_cast<std::ptrdiff_t>(consumed));
}

// Failure links breadth first: a node's link is found from its parent's, which is nearer
// the root and so done already.
void HVWordSet::linkFailures() {
  std::vector<uint32_t> queue;
  queue.reserve(nodes_.size());
  nodes_[0].fail = 0;
  nodes_[0].tailLink = nodes_[0].tailLength ? 0 : kNone;
  for (uint32_t i = 0; i < nodes_[0].edgeCount; ++i) {
    Node& child = nodes_[edgeTargets_[i]];
    child.fail = 0;
    child.tailLink = child.tailLength ? edgeTargets_[i] : nodes_[0].tailLink;
    queue.push_back(edgeTargets_[i]);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t parent = queue[head];
    const Node& p = nodes_[parent];
    for (uint32_t e = p.firstEdge; e < p.firstEdge + p.edgeCount; ++e) {
      const uint8_t byte = edgeBytes_[e];
      const uint32_t child = edgeTargets_[e];
      uint32_t fallback = p.fail;
      while (fallback != 0 && next(fallback, byte) == kNone) fallback = nodes_[fallback].fail;
      const uint32_t link = next(fallback, byte);
      nodes_[child].fail = link == kNone ? 0 : link;
      nodes_[child].someWordEnds = nodes_[child].wordEnds || nodes_[nodes_[child].fail].someWordEnds;
      nodes_[child].tailLink = nodes_[child].tailLength ? child : nodes_[nodes_[child].fail].tailLink;
      queue.push_back(child);
    }
  }
}

uint32_t HVWordSet::next(uint32_t node, uint8_t byte) const {
  if (node == 0) return rootEdges_[byte];
  const Node& n = nodes_[node];
  const auto first = edgeBytes_.begin() + n.firstEdge;
  const auto last = first + n.edgeCount;
  const auto it = std::lower_bound(first, last, byte);
  return it != last && *it == byte ? edgeTargets_[static_cast<size_t>(it - edgeBytes_.begin())] : kNone;
}

bool HVWordSet::matches(std::string_view text) const {
  if (nodes_[0].wordEnds) return true;
  if (nodes_[0].edgeCount == 0 && nodes_[0].tailLength == 0) return false;
  return anchor_ == Anchor::Anywhere ? occursIn(text) : matchesAnchored(text);
}

bool HVWordSet::matchesAnchored(std::string_view text) const {
  // Down the trie along the text (from its end for Anchor::End) until a word ends, a rest
  // follows, or no word goes on.
  uint32_t node = 0;
  for (size_t consumed = 0;; ++consumed) {
    const Node& n = nodes_[node];
    if (n.wordEnds || (n.tailLength && restFollows(n, text, consumed))) return true;
    if (consumed == text.size()) return false;
    const char c = anchor_ == Anchor::End ? text[text.size() - 1 - consumed] : text[consumed];
    node = next(node, static_cast<uint8_t>(c));
    if (node == kNone) return false;
  }
}

bool HVWordSet::occursIn(std::string_view text) const {
  uint32_t node = 0;
  for (size_t consumed = 0;; ++consumed) {
    // The state is the longest end of the text read that leads somewhere in the trie: a word
    // with a rest occurs here when a node down its fail chain has that rest next.
    for (uint32_t t = nodes_[node].tailLink; t != kNone; t = t == 0 ? kNone : nodes_[nodes_[t].fail].tailLink)
      if (restFollows(nodes_[t], text, consumed)) return true;
    if (consumed == text.size()) return false;
    const auto byte = static_cast<uint8_t>(text[consumed]);
    uint32_t to = next(node, byte);
    while (to == kNone && node != 0) {
      node = nodes_[node].fail;
      to = next(node, byte);
    }
    node = to == kNone ? 0 : to;
    if (nodes_[node].someWordEnds) return true;
  }
}
