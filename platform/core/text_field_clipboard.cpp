/*
 * Keeps one clipboard string behind a mutex so any thread may read or replace it.
 */
#include "hv/text_field_clipboard.h"

namespace hv {

std::string TextFieldClipboard::text() {
  std::lock_guard lock(mutex_);
  return text_;
}

void TextFieldClipboard::setText(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
}

}  // namespace hv
