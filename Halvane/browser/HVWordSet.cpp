#include "browser/HVWordSet.h"

#include <algorithm>
#include <tuple>

HVWordSet::HVWordSet(Anchor anchor) : anchor_(anchor), nodes_(1) { rootEdges_.fill(kNone); }

uint32_t HVWordSet::childWhileAdding(uint32_t node, uint8_t byte) {
  const auto [it, added] = children_.try_emplace(uint64_t{node} << 8 | byte, static_cast<uint32_t>(nodes_.size()));
  if (added) nodes_.emplace_back();
  return it->second;
}

void HVWordSet::add(std::string_view word) {
  uint32_t node = 0;
  // Words for the end of a text go in backwards: the match walks the text from its end.
  if (anchor_ == Anchor::End) {
    for (auto c = word.rbegin(); c != word.rend(); ++c) node = childWhileAdding(node, static_cast<uint8_t>(*c));
  } else {
    for (char c : word) node = childWhileAdding(node, static_cast<uint8_t>(c));
  }
  nodes_[node].wordEnds = true;
  ++words_;
}

void HVWordSet::compile() {
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> edges;
  edges.reserve(children_.size());
  for (const auto& [key, to] : children_)
    edges.emplace_back(static_cast<uint32_t>(key >> 8), static_cast<uint8_t>(key & 0xff), to);
  std::sort(edges.begin(), edges.end());
  edgeBytes_.resize(edges.size());
  edgeTargets_.resize(edges.size());
  for (Node& node : nodes_) node.edgeCount = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto [from, byte, to] = edges[i];
    Node& node = nodes_[from];
    if (node.edgeCount++ == 0) node.firstEdge = static_cast<uint32_t>(i);
    edgeBytes_[i] = byte;
    edgeTargets_[i] = to;
  }
  rootEdges_.fill(kNone);
  for (uint32_t i = 0; i < nodes_[0].edgeCount; ++i) rootEdges_[edgeBytes_[i]] = edgeTargets_[i];

  for (Node& node : nodes_) node.someWordEnds = node.wordEnds;
  if (anchor_ != Anchor::Anywhere) return;
  // Failure links breadth first: a node's link is found from its parent's, which is
  // nearer the root and so done already.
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
  if (words_ == 0) return false;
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
