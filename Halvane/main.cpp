#include <memory>

#include "core/HVAppDelegate.h"
#include "core/HVApplication.h"
#include "hv/command_runner.h"
#include "hv/sim_launch_agents.h"

int main(int argc, char** argv) {
  // The program runs on the simulated desktop: its launch-agent tool loads the monitor.
  hv::sim::registerLaunchctl(hv::CommandRunner::shared());
  return HVApplicationMain(argc, argv, std::make_shared<HVAppDelegate>());
}
