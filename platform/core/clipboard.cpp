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
  items_.assign(1, {type, text});
}

void Clipboard::addText(const std::string& type, const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_)
    if (item.first == type) {
      item.second = text;
      return;
    }
  items_.emplace_back(type, text);
}

}  // namespace hv
