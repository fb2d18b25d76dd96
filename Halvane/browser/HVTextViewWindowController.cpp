/*
 * Keeps the page-source window, built on the first window() call as an 800 by 600 window at (100,
 * 100) holding a read-only white text field that fills it. Text set before then waits in text_,
 * and displayAboveWindow moves it into the field before ordering the window front.
 */
#include "browser/HVTextViewWindowController.h"

const std::shared_ptr<hv::Window>& HVTextViewWindowController::window() {
  if (!window_) {
    window_ = hv::Window::create("Source", hv::Rect{100, 100, 800, 600});
    window_->setStyleMask(hv::WindowStyle::Standard);
    textView_ = std::make_shared<hv::TextField>(hv::Rect{0, 0, 800, 600});
    textView_->setFillsParent(true);
    textView_->setEditable(false);
    textView_->setBackgroundColor(hv::Color::white());
    window_->contentView()->addSubview(textView_);
  }
  return window_;
}

void HVTextViewWindowController::setUnformattedText(const std::string& text) {
  if (textView_)
    textView_->setStringValue(text);
  else
    text_ = text;
}

void HVTextViewWindowController::displayAboveWindow(const std::shared_ptr<hv::Window>& above) {
  auto& w = window();
  // With no window given, the level is left as it is.
  if (above) w->setLevel(above->level() + 10);
  if (text_) {
    textView_->setStringValue(*text_);
    text_.reset();
  }
  w->orderFront();
}
