// The browser process a companion program watches, handed over at launch: its process id
// and start time as arguments of the companion's launch agent. The pair names that one
// process for good (a later process may get the same id, never the same start), so a
// second start of the browser or any program named like it is never taken for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hv/process_table.h"

namespace CompanionBrowserProcess {

inline constexpr const char* kPidArgument = "-browserPid";
inline constexpr const char* kStartArgument = "-browserStart";

using Identity = hv::ProcessIdentity;

// This process as a companion is to watch it; nothing when its start time cannot be read.
std::optional<Identity> currentProcess();
// The launch arguments that hand `identity` over ("-browserPid", pid, "-browserStart", start).
std::vector<std::string> arguments(const Identity& identity);
// The identity handed over in a companion's arguments; nothing when they do not hold one.
std::optional<Identity> fromArguments(const std::vector<std::string>& arguments);
// Whether that very process still runs.
bool isRunning(const Identity& identity);

}  // namespace CompanionBrowserProcess
