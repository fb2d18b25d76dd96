// The page-source window: a text view in a window of its own, shown above a given window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hv/view.h"
#include "hv/window.h"

class HVTextViewWindowController {
 public:
  // Text given before the window was loaded waits for it.
  void setUnformattedText(const std::string& text);
  // Raises the window 10 levels above `above`, shows the waiting text and orders it front.
  void displayAboveWindow(const std::shared_ptr<hv::Window>& above);

  // The window, loaded on first use (the "TextViewWindow" layout).
  const std::shared_ptr<hv::Window>& window();
  bool isWindowLoaded() const { return window_ != nullptr; }
  const std::shared_ptr<hv::TextField>& textView() const { return textView_; }

 private:
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::TextField> textView_;
  std::optional<std::string> text_;
};
