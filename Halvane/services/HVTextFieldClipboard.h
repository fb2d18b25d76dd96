// The text fields the program shows itself (the page's prompt, the local server address)
// share the page's clipboard: its private text while the settings keep copies inside the
// browser, else the desktop's plain text.
#pragma once

#include <string>

#include "hv/text_field_clipboard.h"

class HVTextFieldClipboard final : public hv::TextFieldClipboard {
 public:
  std::string text() override;
  void setText(const std::string& text) override;
};
