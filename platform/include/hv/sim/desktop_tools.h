// The desktop's own command-line tools on the simulated desktop, for the command runner:
//
//   defaults [-currentHost] read|write|delete|remove <domain> [key] [-bool|-boolean|-int|
//            -integer|-float|-string value | -dict key value... | value]
//       acts on the preference files of hv/user_defaults.h ("NSGlobalDomain" and "-g" are
//       ".GlobalPreferences"; -currentHost uses the domain "ByHost.<domain>"). A typed
//       value that does not parse is refused (exit 1) and nothing is written.
//   killall|pkill [-SIGNAL] <name>   the desktop's system processes (Dock, Finder, ...) restart:
//       recorded only, exit 0. Nothing on the host is signalled.
//   activateSettings -u        the settings activation tool: exit 0.
//
// registerDesktopTools also registers launchctl (hv/sim_launch_agents.h).
#pragma once

#include "hv/sim/control.h"

#include "hv/command_runner.h"

namespace hv::sim {

CommandResult simulatedDefaults(const SimulatedInvocation& invocation);
CommandResult simulatedKillall(const SimulatedInvocation& invocation);
void registerDesktopTools(CommandRunner& runner);

}  // namespace hv::sim
