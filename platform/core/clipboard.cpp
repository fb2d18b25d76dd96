/*
 * Keeps clipboard contents as an ordered list of type and text pairs, guarded by one mutex.
 * setText replaces everything, addText replaces or appends one type, and every write bumps a
 * counter that readers compare to notice changes.
 */
#include "hv/clipboard.h"

namespace hv {

std::vector<std::string> Clipboard::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& item : items_) out.push_back(item.first);
  return out;
}

std::optional<std::string> Clipboard::text(const std::string& type) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_)
    if (item.first == type) return item.second;
  return std::nullopt;
}

void Clipboard::setText(const std::string& type, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Drops every other type, so afterwards types() returns only this one.
  items_.assign(1, {type, text});
  ++changeCount_;
}

void Clipboard::addText(const std::string& type, const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_)
    if (item.first == type) {
      item.second = text;
      ++changeCount_;
      return;
    }
  items_.emplace_back(type, text);
  ++changeCount_;
}

int64_t Clipboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

}  // namespace hv
