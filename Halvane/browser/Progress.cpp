/*
 * Shows the data-file download progress in a borderless teal window centred on the first screen,
 * with a title line above a progress line. The update methods only change the text of those lines
 * and do nothing until displayWindow has made them.
 */
#include "browser/Progress.h"

#include "browser/HVWindows.h"
#include "hv/desktop_services.h"

namespace {

std::shared_ptr<hv::TextField> line(double y) {
  auto field = std::make_shared<hv::TextField>(hv::Rect{10, y, Progress::kWidth, 50});
  field->setTextColor(hv::Color::black());
  field->setFontSize(24);
  field->setBordered(false);
  field->setDrawsBackground(false);
  field->setEditable(false);
  field->setSelectable(false);
  field->setAlignment(hv::TextAlignment::Left);
  return field;
}

}  // namespace

void Progress::displayWindow() {
  auto screens = hv::Screens::shared().screens();
  // With no screen reported, a 1512 by 982 frame is assumed; the window is centred on it, e.g. x =
  // 756 - 350 = 406 and y = 491 - 50 = 441.
  hv::Rect screen = screens.empty() ? hv::Rect{0, 0, 1512, 982} : screens.front().frame;
  hv::Rect frame{screen.width / 2 - kWidth / 2, screen.height / 2 - kHeight / 2, kWidth, kHeight};
  progWindow_ = hv::Window::make<NBBorderlessWindow>(frame);
  progWindow_->setOpaque(false);
  progWindow_->setBackgroundColor(hv::Color::systemTeal());
  progWindow_->contentView()->setBackgroundColor(hv::Color::systemTeal());
  titleField_ = line(40);
  progressField_ = line(0);
  progWindow_->contentView()->addSubview(titleField_);
  progWindow_->contentView()->addSubview(progressField_);
  // The inequality check keeps the window from being made a child of itself when it is already the
  // main window.
  if (auto main = hv::Window::mainWindow(); main && main != progWindow_) main->addChildWindow(progWindow_);
  progWindow_->makeKeyAndOrderFront();
}

void Progress::UpdateTestName(const std::string& text) {
  if (titleField_) titleField_->setStringValue(text);
}

void Progress::UpdateProgress(const std::string& text) {
  if (progressField_) progressField_->setStringValue(text);
}

void Progress::closeProgress() {
  if (!progWindow_) return;
  // Undoes the link displayWindow made; the window and its fields are kept, so later updates still
  // change their text.
  if (auto parent = progWindow_->parentWindow()) parent->removeChildWindow(progWindow_);
  progWindow_->orderOut();
}
