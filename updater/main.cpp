// The updater: downloads a new version, replaces the browser's bundle with it and starts
// it again (updater/ViewController.h). Exit status 1 when the update failed.
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "core/CompanionLog.h"
#include "hv/application.h"
#include "hv/command_runner.h"
#include "hv/desktop_module.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"

int main(int argc, char** argv) {
  hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  (void)desktop.loadFromEnvironment();
  hv::installSimulatedDesktopServices();
  // The window with its progress bar and the failure alert are real when there is a display
  // to show them on (the module is the updater's own copy: it runs from a copy of its bundle
  // while it replaces the browser's).
  const bool realDesktop = hv::installRealDesktopModule() == hv::RealDesktop::Installed;
  desktop.setSelfApplication("Halvane Updater", "com.quorvel.HVUpdater");
  CompanionLog::setUp(60, 1024 * 1024, 2);
  if (!realDesktop) CLOG_INFO("No display: the window and the alert are simulated");

  std::vector<std::string> arguments(argv, argv + argc);
  auto delegate = std::make_shared<updater::AppDelegate>(arguments);
  hv::Application application;
  application.setArguments(arguments);
  application.setDelegate(delegate);
  application.run();
  return delegate->viewController().downloadError() ? 1 : 0;
}
