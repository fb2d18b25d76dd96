// The desktop's preference tools on the simulated desktop, for the command runner. They
// act on the property-list files of the current home ($HOME/Library/Preferences), the
// same files hv::UserDefaults reads, so the browser and the monitor see one state.
//
//   defaults [-currentHost] read [domain [key]]        prints as the real tool does
//   defaults [-currentHost] write domain key [-string|-int|-integer|-float|-bool|-boolean|
//            -dict key [-type] value ...] value         (no type: old-style text or a string)
//   defaults [-currentHost] delete domain [key]       the last key's delete removes the file
//       "NSGlobalDomain" is ".GlobalPreferences"; a trailing ".plist" is dropped; with
//       -currentHost the file is ByHost/<domain>.<hardware UUID>.plist. A missing
//       domain or key fails with status 1 and the real tool's message.
//   killall [-SIGNAL] name, pkill [-SIGNAL] name   restart a desktop process (Dock, Finder,
//       cfprefsd, SystemUIServer, ControlStrip, "Touch Bar Agent"): recorded, never a
//       host process; an unknown name fails with status 1
//   .../SystemAdministration.framework/Resources/activateSettings -u   recorded
//   launchctl kickstart -k gui/<uid>/<label>   (hv/sim/launch_agents.h) recorded
#pragma once

#include <string>
#include <vector>

#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "hv/sim/control.h"

namespace hv::sim {

CommandResult simulatedDefaults(const SimulatedInvocation& invocation);
CommandResult simulatedKillall(const SimulatedInvocation& invocation);
CommandResult simulatedActivateSettings(const SimulatedInvocation& invocation);

inline constexpr const char* kActivateSettingsPath =
    "/System/Library/PrivateFrameworks/SystemAdministration.framework/Resources/activateSettings";

// Routes defaults, killall, pkill, activateSettings and launchctl of `runner` to the
// simulated tools.
void registerPreferenceTools(CommandRunner& runner);

// The window server's symbolic-hot-key switches as the desktop's SymbolicHotKeys service:
// kept in the home's preferences (domain "hv.sim.WindowServer", key
// "DisabledSymbolicHotKeys": the numbers switched off), so every process of one home sees
// the same switches. Installed with the other simulated desktop services.
SymbolicHotKeys& simulatedSymbolicHotKeys();

// The restarts the tools did for the current home, in order: the process name
// ("Dock", "cfprefsd", "Touch Bar Agent"), "activateSettings", or a kick-started
// service's label.
std::vector<std::string> restartedProcesses();
void recordRestart(std::string what);
void clearRestartedProcesses();

}  // namespace hv::sim
