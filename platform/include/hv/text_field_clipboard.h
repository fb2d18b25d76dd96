// What the text fields the program shows itself (a dialog's text field, an input field of a
// window) copy to and paste from: never the desktop's selections, which another program
// may have filled. The standard one keeps one text in this process; the program installs
// its page's clipboard. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "hv/installable.h"

namespace hv {

class TextFieldClipboard : public Installable<TextFieldClipboard> {
 public:
  virtual ~TextFieldClipboard() = default;
  virtual std::string text();
  virtual void setText(const std::string& text);

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace hv
