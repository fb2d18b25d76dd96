/*
 * Free functions act on the main browser window and the cover window behind it, and each one does
 * nothing when handed a null window. Hiding orders the window out before the cover, while showing
 * brings the cover front first so the window ends above it. The level function acts only while the
 * settings ask for a full-screen browser window.
 */
#include "browser/HVMainWindowPair.h"

#include <fmt/format.h>

#include "browser/HVBrowserExit.h"
#include "core/HVSettings.h"
#include "core/MLog.h"

namespace {

// The system's highest window level, used when the settings capture the displays.
constexpr int kCaptureWindowLevel = 2147483631;

}  // namespace

namespace hvbrowser {

void hideMainWindows(hv::Window* window, hv::Window* cover) {
  if (window) window->orderOut();
  if (cover) cover->orderOut();
}

void showMainWindows(hv::Window* window, hv::Window* cover) {
  if (cover) cover->orderFront();
  if (window) window->orderFront();
}

void setMainWindowSharing(hv::Window* window, HVMainBrowserWindowController::SharingType type) {
  using SharingType = HVMainBrowserWindowController::SharingType;
  if (!window) return;
  // None and ReadOnly map to their window equivalents; any other sharing type becomes ReadWrite.
  window->setSharingType(type == SharingType::None       ? hv::WindowSharing::None
                         : type == SharingType::ReadOnly ? hv::WindowSharing::ReadOnly
                                                         : hv::WindowSharing::ReadWrite);
}

void closeMainWindow(hv::Window* window) {
  if (!window) return;
  window->orderOut();
  window->close();
}

void mainWindowWillClose(NBBlackBackgroundCoverWindow* cover) {
  if (cover) cover->windowWillBeExposed();
  HVLOG_INFO("app will terminate because main window closed.");
  terminateAfter(2.0);
}

void setMainWindowLevelForMode(hv::Window* window, int level) {
  if (!HVSettings::settings().fullScreenBrowserWindow() || !window) return;
  window->setLevel(HVSettings::settings().enableCgCaptureDisplay() ? kCaptureWindowLevel : level);
}

void removeCloseAndMiniaturize(hv::Window& window) {
  // Only the closable and miniaturizable bits are cleared; every other style bit is kept.
  window.setStyleMask(window.styleMask() & ~(hv::WindowStyle::Closable | hv::WindowStyle::Miniaturizable));
}

void askOverMainWindow(hv::Alert& alert, const std::shared_ptr<hv::Window>& window,
                       std::function<void(long response)> answer) {
  // With a window, the answer arrives when the sheet ends; without one, runModal blocks and its
  // result goes straight to answer.
  if (window)
    alert.beginSheetModalForWindow(window, std::move(answer));
  else
    answer(alert.runModal());
}

std::string describeFrame(hv::Rect frame) {
  // Doubled braces are literal braces, so a frame at 0, 0 sized 800 by 600 prints as {{0, 0},
  // {800, 600}}.
  return fmt::format("{{{{{}, {}}}, {{{}, {}}}}}", frame.x, frame.y, frame.width, frame.height);
}

}  // namespace hvbrowser
