// What both main browser windows do with their full-screen window and the cover behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/HVMainBrowserWindowController.h"
#include "browser/HVWindows.h"
#include "hv/alert.h"

namespace hvbrowser {

void hideMainWindows(hv::Window* window, hv::Window* cover);
void showMainWindows(hv::Window* window, hv::Window* cover);
void setMainWindowSharing(hv::Window* window, HVMainBrowserWindowController::SharingType type);
void closeMainWindow(hv::Window* window);
// The main window is closing: the cover shows its message and the program ends 2 s later.
void mainWindowWillClose(NBBlackBackgroundCoverWindow* cover);
// A full-screen main window sits at the system's highest level while the settings capture the
// displays, else at its own level; a window that is not full screen keeps its level.
void setMainWindowLevelForMode(hv::Window* window, int level);
// A main window that is not full screen keeps its title bar but cannot be closed or minimised.
void removeCloseAndMiniaturize(hv::Window& window);
// Asks on the main window as a sheet; without a window, as a modal panel answered at once.
void askOverMainWindow(hv::Alert& alert, const std::shared_ptr<hv::Window>& window,
                       std::function<void(long response)> answer);
// A frame as the main windows' log lines show it: "{{x, y}, {width, height}}".
std::string describeFrame(hv::Rect frame);

}  // namespace hvbrowser
