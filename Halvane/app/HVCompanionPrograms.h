// The companion programs as the main program knows them: names inside its bundle's
// "Contents/MacOS", where the start-up and the update hand-off copy them, and the
// monitor's launch-agent label. Nothing else of them is shared with the main program.
#pragma once

#include <string>
#include <string_view>

#include "hv/bundle.h"
#include "hv/paths.h"

namespace HVCompanionPrograms {

inline constexpr const char* kMonitorBundleName = "Halvane Monitor.app";
inline constexpr const char* kMonitorExecutableName = "Halvane Monitor";
inline constexpr const char* kUpdaterBundleName = "Halvane Updater.app";
inline constexpr const char* kUpdaterExecutableName = "Halvane Updater";
inline constexpr const char* kWatcherExecutableName = "HVWatcher";
inline constexpr const char* kMonitorLaunchAgentLabel = "com.quorvel.HVMonitor";

// Folders under the user's home (tilde expanded on use).
inline constexpr const char* kMonitorFolder = "~/Library/Application Support/ORN Monitor";
inline constexpr const char* kUpdaterFolder = "~/Library/Application Support/ORN Updater";

// "<running bundle>/Contents/MacOS/<name>".
inline std::string pathInBundle(std::string_view name) {
  return hv::Paths::join(hv::Paths::join(hv::Bundle::main().bundlePath(), "Contents/MacOS"), name);
}

}  // namespace HVCompanionPrograms
