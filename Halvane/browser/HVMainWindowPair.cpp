#include "browser/HVMainWindowPair.h"

#include "browser/HVBrowserExit.h"
#include "core/MLog.h"
#include "hv/run_loop.h"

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
  hv::RunLoop::main().scheduleTimer(2.0, false, [](hv::Timer&) { terminate(); });
}

}  // namespace hvbrowser
