/*
 * Installs the simulated desktop and preference tools, then runs the watcher and returns its
 * result as the exit status.
 */
#include <string>
#include <vector>

#include "HVWatcher.h"
#include "hv/command_runner.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"

int main(int argc, char** argv) {
  hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
  (void)hv::SimDesktop::shared().loadFromEnvironment();
  hv::installSimulatedDesktopServices();
  return HVWatcher(std::vector<std::string>(argv, argv + argc)).run();
}
