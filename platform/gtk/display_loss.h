// The X display can go away under a running program (its server ends). The toolkit's own
// answer is to exit at once, which would skip the program's shut-down and leave the desktop
// locked; instead the loss becomes a termination request. From then on the toolkit stays
// still: its sources no longer run, and the backend leaves its windows and views as they are.
#pragma once

#include <functional>

namespace hv::gtk {

// Takes over the toolkit's fatal-error handling of the default display's connection.
void watchForDisplayLoss();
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
