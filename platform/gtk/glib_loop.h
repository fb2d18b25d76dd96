#pragma once

namespace hv::gtk {

// Makes GLib's default main context part of the main run loop.
void joinGLibToMainLoop();
// Runs before each round of GLib's sources, after the wait found them ready; it may stop them
// (stopDispatchingGLib) before the round begins. One check: a second replaces the first.
void checkBeforeDispatchingGLib(void (*check)());
// From now on the main run loop neither waits on nor dispatches GLib's default context: none
// of its sources (the toolkit's events, timers and idles) runs again, also not those found
// ready in the wait under way (a round already running ends). The loop's own timers, tasks
// and watches go on. Callable from any thread and from GLib's callbacks.
void stopDispatchingGLib();
// Whether the toolkit's event or callback now running was dispatched by a loop of the
// toolkit's own (a dialog the toolkit runs itself) rather than by the main run loop: what the
// program does then waits for that loop to end. Main thread.
bool dispatchedByToolkitLoop();

}  // namespace hv::gtk
