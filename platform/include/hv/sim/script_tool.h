// The desktop's script tool ("osascript") on the simulated desktop, for the command runner.
//
// It runs the scripts the program ships for the session, given as a file or with "-e":
//   - the log-out and forced log-out scripts: answered with success and recorded per home
//     folder (the simulation never ends a real session);
//   - the quarantine-removal script: removes "com.apple.quarantine" from the item it names
//     and everything below it.
// Any other script is refused with status 1 and a line on standard error.
#pragma once

#include <vector>

#include "hv/command_runner.h"
#include "hv/sim/control.h"

namespace hv::sim {

CommandResult simulatedOsascript(const SimulatedInvocation& invocation);
// Routes "osascript" (bare or in a system tool folder) of `runner` to the tool above.
void registerOsascript(CommandRunner& runner);

// The log-outs asked for in the current home, oldest first: true for a forced one.
std::vector<bool> logoutRequests();
void clearLogoutRequests();

}  // namespace hv::sim
