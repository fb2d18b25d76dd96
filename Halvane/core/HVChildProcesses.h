// The child processes the program waits for (scripts, the desktop's tools) run off the main
// loop: one at a time, in the order asked, on the "HVChildProcesses" queue, and their ends
// come back to the main loop. A child that takes long or never ends (up to its time-out)
// holds none of the program's windows, timers and peers meanwhile.
#pragma once

#include <cstddef>
#include <functional>

#include "hv/command_runner.h"

namespace HVChildProcesses {

using Completion = std::function<void(hv::Result<hv::CommandResult>)>;

// Runs the command on the queue; `done` gets its result as a task of the main loop.
void run(hv::Command command, Completion done);

// The result in the call, for a caller that must answer with it (a page call, a step of a
// sequence that goes on with the answer). In a handler of the main loop the command runs on
// the queue and the loop goes on until it ended; elsewhere (another thread, before the loop
// runs, under an hv::MainLoopWaitAllowed) it runs in the call.
hv::Result<hv::CommandResult> runServingTheLoop(const hv::Command& command);

// Commands asked for whose end has not yet reached the main loop.
size_t underway();

}  // namespace HVChildProcesses
