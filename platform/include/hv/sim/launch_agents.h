// The desktop's launch-agent tool on the simulated desktop, for the command runner.
//
// "list" prints a header line, then "pid<TAB>status<TAB>label" per loaded agent ("-" for
// the pid of one that is not running); "load <plist>" and "unload <plist>";
// "kickstart [-k] gui/<uid>/<label>" with this user's uid records a restart of the service
// (hv/sim_preference_tools.h), another uid fails with status 113. Agents are kept per home
// folder in "~/.hv-sim/launchd.plist", so every program of one session sees the same table
// and tests in their own temporary homes never meet. Loading an agent whose property list
// has RunAtLoad starts its ProgramArguments as a real detached process through the command
// runner; unloading ends that process when it still runs and this process started it (an
// agent unloading itself is not signalled).
#pragma once

#include "hv/command_runner.h"
#include "hv/sim/control.h"

namespace hv::sim {

CommandResult simulatedLaunchctl(const SimulatedInvocation& invocation);
// Routes "launchctl" (bare or in a system tool folder) of `runner` to the tool above.
void registerLaunchctl(CommandRunner& runner);

}  // namespace hv::sim
