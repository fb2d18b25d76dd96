// The X display can go away under a running program (its server ends). The toolkit's own
// answer is to exit at once, which would skip the program's shut-down and leave the desktop
// locked; instead the loss becomes a termination request. From then on the toolkit stays
// still: its sources no longer run, and the backend leaves its windows and views as they are.
#pragma once

#include <functional>

namespace hv::gtk {

// Before the display opens: from here until desktopSetUp(), a display that goes away ends the
// process at once, saying so in the system log (a failed start: nothing is shown or changed
// yet, and the toolkit's set-up cannot go on on a dead connection).
void watchForDisplayLossWhileSettingUp();
// The display did not open after all: the toolkit's own handling is back.
void noDisplayOpened();
// Once the display has opened: its connection survives its loss, and the loop looks for one.
void watchForDisplayLoss();
// The desktop's set-up is over: a display that goes from now on ends the run through its
// shut-down (the toolkit's fatal-error handling stays taken over).
void desktopSetUp();
// True once the display has gone: nothing more can be shown or answered on it.
bool displayLost();
// The same, looking at the connection first: the server may have hung up since the loop last
// looked. Called before a window goes up or down, which asks the server things a dead
// connection answers with garbage.
bool displayLostNow();
// Runs the program's loop until `answered` (a person or another program answers through the
// display, as long as it takes), or until the display has gone: no answer comes then.
void waitForAnswerThroughDisplay(const std::function<bool()>& answered);

}  // namespace hv::gtk
