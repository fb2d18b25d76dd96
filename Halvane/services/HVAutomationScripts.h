// Shell scripts handed to the local automation program. The program is not part of this
// system: the browser writes the page's script into the shared ORN folder and starts the
// program with the script's path; nothing waits for it.
#pragma once

#include <string>

namespace HVAutomationScripts {

// The program shipped beside the browser's executable ("Contents/MacOS/automationApp").
std::string bundledAutomationAppPath();
// The program in the shared ORN folder.
std::string sharedAutomationAppPath();
// Where a script of that name is written: "<shared ORN folder>/<name>.sh".
std::string scriptPath(const std::string& name);

// Writes `contents` (UTF-8) as a new private file at scriptPath(name), replacing what was
// there (a link is replaced, never followed), then starts the bundled program with that
// path as its only argument. A name that is not one plain file name (empty, "/", "..")
// writes and starts nothing; a missing program is logged.
void invokeAutomationScript(const std::string& contents, const std::string& name);

// Runs the script with bash (the path as an argument, never pasted into a command line)
// and answers its output without the final line feed; "" when it cannot run or fails.
// Only scripts owned by the user or root and not writable by others are run.
std::string launchAutomationScript(const std::string& path);

// Starts the program of the shared ORN folder without arguments, when it is there and
// owned as a script must be.
void launchAutomationApp();

}  // namespace HVAutomationScripts
