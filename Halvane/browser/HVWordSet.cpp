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
  // A node for each byte of the words at most: reserved once, the arrays are never moved.
  nodes_.assign(1, Node{});
  nodes_.reserve(text_.size() + 1);
  edgeBytes_.clear();
  edgeBytes_.reserve(text_.size());
  edgeTargets_.clear();
  edgeTargets_.reserve(text_.size());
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
  // One word left: the rest of it is a chain, laid out in a row.
  if (last - first == 1) {
    addChain(group.node, word(*first).substr(group.depth));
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

void HVWordSet::addChain(uint32_t node, std::string_view rest) {
  for (char c : rest) {
    const auto child = static_cast<uint32_t>(nodes_.size());
    nodes_[node].firstEdge = static_cast<uint32_t>(edgeBytes_.size());
    nodes_[node].edgeCount = 1;
    edgeBytes_.push_back(static_cast<uint8_t>(c));
    edgeTargets_.push_back(child);
    nodes_.emplace_back();
    node = child;
  }
  nodes_[node].wordEnds = true;
}

// Failure links breadth first: a node's link is found from its parent's, which is nearer
// the root and so done already.
void HVWordSet::linkFailures() {
  std::vector<uint32_t> queue;
  queue.reserve(nodes_.size());
  nodes_[0].fail = 0;
  for (uint32_t i = 0; i < nodes_[0].edgeCount; ++i) {
    nodes_[edgeTargets_[i]].fail = 0;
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
  if (nodes_.size() == 1) return false;
  return anchor_ == Anchor::Anywhere ? occursIn(text) : matchesAnchored(text);
}

bool HVWordSet::matchesAnchored(std::string_view text) const {
  // Down the trie along the text until a word ends or no word goes on.
  uint32_t node = 0;
  const auto step = [&](char c) {
    node = next(node, static_cast<uint8_t>(c));
    return node != kNone && !nodes_[node].wordEnds;
  };
  if (anchor_ == Anchor::End) {
    const auto stop = std::find_if_not(text.rbegin(), text.rend(), step);
    return stop != text.rend() && node != kNone;
  }
  const auto stop = std::find_if_not(text.begin(), text.end(), step);
  return stop != text.end() && node != kNone;
}

bool HVWordSet::occursIn(std::string_view text) const {
  uint32_t node = 0;
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    uint32_t to = next(node, byte);
    while (to == kNone && node != 0) {
      node = nodes_[node].fail;
      to = next(node, byte);
    }
    node = to == kNone ? 0 : to;
    if (nodes_[node].someWordEnds) return true;
  }
  return false;
}
