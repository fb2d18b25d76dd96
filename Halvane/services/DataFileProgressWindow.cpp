/*
 * Drives the data-file progress window through the download's callbacks. The window is made on
 * first display and reused after that. Name updates retitle an open window, and closing drops it.
 */
#include "services/DataFileProgressWindow.h"

namespace {
constexpr hv::Rect kFrame{0, 0, 420, 120};
}

void DataFileProgressWindow::displayWindow() {
  if (!window_) window_ = hv::Window::create(testName_, kFrame);
  window_->makeKeyAndOrderFront();
}

void DataFileProgressWindow::UpdateTestName(const std::string& name) {
  testName_ = name;
  if (window_) window_->setTitle(name);
}

void DataFileProgressWindow::UpdateProgress(const std::string& text) { progressText_ = text; }

void DataFileProgressWindow::closeProgress() {
  if (window_) window_->close();
  window_.reset();
}
