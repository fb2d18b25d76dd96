/*
 * Builds the borderless base window, the browser window, the dark cover and the black view. The
 * cover's level is fixed once, at construction, from the settings and the accessibility lockdown
 * state; its centred field starts without text and only windowWillBeExposed fills it.
 */
#include "browser/HVWindows.h"

#include <exception>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"

NBBorderlessWindow::NBBorderlessWindow(hv::Rect contentRect)
    : hv::Window(std::string(), contentRect, hv::WindowStyle::Borderless) {}

HVBrowserWindow::HVBrowserWindow(hv::Rect contentRect)
    : HVBrowserWindow(contentRect, HVSettings::settings().fullScreenBrowserWindow()) {}

HVBrowserWindow::HVBrowserWindow(hv::Rect contentRect, bool fullScreen) : NBBorderlessWindow(contentRect) {
  // Either choice replaces the borderless style the base constructor set: Titled when full-screen,
  // Standard otherwise.
  setStyleMask(fullScreen ? hv::WindowStyle::Titled : hv::WindowStyle::Standard);
}

bool HVBrowserWindow::sendEvent(const hv::Event& event) {
  // The delegate's windowHandleKeyDown comes first; the standard handling does just that.
  return hv::Window::sendEvent(event);
}

int NBBlackBackgroundCoverWindow::coverLevel(bool allowSwitchingApps, bool accessibilityLockdownOn,
                                             bool accessibilityProcessesRun) {
  // Examples: switching allowed gives -10 whatever the other two say; switching not allowed, no
  // lockdown and accessibility processes listed also gives -10; switching not allowed with no
  // processes listed gives 81.
  return !allowSwitchingApps && (accessibilityLockdownOn || !accessibilityProcessesRun) ? kCoverLevel : kBehindLevel;
}

NBBlackBackgroundCoverWindow::NBBlackBackgroundCoverWindow(hv::Rect screenRect)
    : NBBlackBackgroundCoverWindow(screenRect,
                                   coverLevel(HVSettings::settings().allowUsersToSwitchBetweenWhitelistApps(),
                                              HVJavaScriptAccessible::accessibilityLockdownOn(),
                                              !HVSettings::settings().accessibilityProcessesList().empty())) {}

NBBlackBackgroundCoverWindow::NBBlackBackgroundCoverWindow(hv::Rect screenRect, int level)
    : hv::Window(std::string(), screenRect, hv::WindowStyle::Borderless) {
  setLevel(level);
  setBackgroundColor(hv::Color::darkGray());
  setHasShadow(false);
  // Centred on the window itself (the rectangle is in screen coordinates).
  pleaseWaitTextField_ = std::make_shared<hv::TextField>(
      hv::Rect{0, screenRect.height / 2 - kFieldHeight, screenRect.width, kFieldHeight});
  // The field just created spans the full width at y = height / 2 - kFieldHeight, e.g. 491 - 26 =
  // 465 on a 982-high screen; the settings below give it plain white text with no frame or fill.
  pleaseWaitTextField_->setTextColor(hv::Color::white());
  pleaseWaitTextField_->setFontSize(22);
  pleaseWaitTextField_->setAlignment(hv::TextAlignment::Center);
  pleaseWaitTextField_->setEditable(false);
  pleaseWaitTextField_->setBordered(false);
  pleaseWaitTextField_->setDrawsBackground(false);
  pleaseWaitTextField_->setBackgroundColor(hv::Color::clear());
  contentView()->addSubview(pleaseWaitTextField_);
}

void NBBlackBackgroundCoverWindow::windowWillBeExposed() {
  try {
    // With no such key in the catalogue the field's text is left as it was.
    if (auto message = HVDisplayableTextMessages::sharedTextMessages().messageForKey("ShutdownMessage")) {
      pleaseWaitTextField_->setStringValue(*message);
      pleaseWaitTextField_->display();
    }
  } catch (const std::exception& e) {
    // Any std::exception from the catalogue is logged and swallowed, so the cover still shows,
    // only without the message.
    hv::SystemLog::log("Message Exception {}", e.what());
  }
}

HVSolidColorView::HVSolidColorView(hv::Rect frame) : hv::View(frame) { setBackgroundColor(hv::Color::black()); }
