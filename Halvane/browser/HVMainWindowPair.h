// What both main browser windows do with their full-screen window and the cover behind it.
#pragma once

#include "browser/HVMainBrowserWindowController.h"
#include "browser/HVWindows.h"

namespace hvbrowser {

void hideMainWindows(hv::Window* window, hv::Window* cover);
void showMainWindows(hv::Window* window, hv::Window* cover);
void setMainWindowSharing(hv::Window* window, HVMainBrowserWindowController::SharingType type);
void closeMainWindow(hv::Window* window);
// The main window is closing: the cover shows its message and the program ends 2 s later.
void mainWindowWillClose(NBBlackBackgroundCoverWindow* cover);

}  // namespace hvbrowser
