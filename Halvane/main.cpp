#include <memory>

#include "app/HVAppDelegate.h"
#include "app/HVApplication.h"
#include "app/HVServiceWiring.h"
#include "core/MLog.h"
#include "hv/command_runner.h"
#include "hv/descriptor_limit.h"
#include "hv/desktop_module.h"
#include "hv/sim/audio.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"
#include "hv/sim/script_tool.h"
#include "hv/system_log.h"

int main(int argc, char** argv) {
  // The local servers size their connection bounds from the descriptor limit: take the
  // hard limit, as servers commonly do, rather than the common soft limit of 1024.
  hv::raiseOpenDescriptorLimit();
  // The program runs on the simulated desktop, described by the file HV_SIM_DESKTOP names;
  // its launch-agent tool loads the monitor, its preference tools take the lockdown's changes,
  // its script tool runs the session scripts.
  if (hv::Status loaded = hv::SimDesktop::shared().loadFromEnvironment(); !loaded)
    HVLOG_ERROR("Simulated desktop not loaded: {}", loaded.error().description);
  hv::installSimulatedDesktopServices();
  // Windows, web views, alerts and screens are real when there is a display to show them on.
  switch (hv::installRealDesktopModule()) {
    case hv::RealDesktop::Installed: break;
    case hv::RealDesktop::Absent: HVLOG_INFO("No display: windows and web views are simulated"); break;
    case hv::RealDesktop::NotOpened:
      // Meant for a display, the run would lock the desktop down with nothing shown, and no one
      // could end it.
      hv::SystemLog::write("The display cannot be opened: the program cannot start", true);
      return 1;
  }
  // By hand, the simulated microphone hears its tone in real time.
  hv::sim::SimAudio::shared().setLiveInput(true);
  hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
  hv::sim::registerOsascript(hv::CommandRunner::shared());
  // Every real service behind the seams, in one place.
  HVWireServices();
  return HVApplicationMain(argc, argv, std::make_shared<HVAppDelegate>());
}
