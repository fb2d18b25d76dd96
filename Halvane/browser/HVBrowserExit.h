// How the browser windows end a run: through the program's exit path when there is one
// (code, page notice, alert, wait, terminate), else straight through the exit code, the
// shared page object and the application.
#pragma once

#include <cstdint>

namespace hv {
class Alert;
}

namespace hvbrowser {

// Exit alerts of the browser windows sit above the full-screen window and its cover.
inline constexpr int kExitAlertWindowLevel = 121;

// Records the code (first code of a run wins) and hands its description to the page.
void setExitCodeAndNotify(int32_t code);
// Runs an exit alert modally, raised above the browser; answers the button pressed.
long runExitAlert(hv::Alert& alert);
// Spins the main run loop for `seconds` of clock time.
void exitWait(double seconds);
// Asks the application to terminate (under test this unwinds).
void terminate();
// Terminates after `seconds` of clock time, through the exit path current when asked.
void terminateAfter(double seconds);

}  // namespace hvbrowser
