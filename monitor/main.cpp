// The monitor: started by its launch agent with the browser, it waits for the browser to
// quit and then puts back what the browser left behind (monitor/AppDelegate.h).
#include <memory>

#include "AppDelegate.h"
#include "core/CompanionBundleSettings.h"
#include "core/CompanionLog.h"
#include "hv/application.h"
#include "hv/command_runner.h"
#include "hv/crash_reporter.h"
#include "hv/files.h"
#include "hv/instance_lock.h"
#include "hv/paths.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"

int main(int argc, char** argv) {
  hv::sim::registerPreferenceTools(hv::CommandRunner::shared());
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  (void)desktop.loadFromEnvironment();
  hv::installSimulatedDesktopServices();
  desktop.setSelfApplication("Halvane Monitor", "com.quorvel.HVMonitor");

  CompanionLog::setUp(86400, 5242880, 2);

  hv::CrashReporter& reporter =
      hv::CrashReporter::sharedWithApiKey(CompanionBundleSettings::string("CrashReportingApiKey").value_or(""));
  reporter.setCrashReportingApiEndpoint(CompanionBundleSettings::string("CrashReportingEndpoint").value_or(""));
  reporter.enableCrashReporting();

  // One monitor per session: a second one (its agent loaded again) leaves the work to the first.
  const std::string orn = hv::Paths::join(hv::Paths::applicationSupport(), "ORN");
  (void)hv::files::createDirectory(orn, 0700, true);
  std::unique_ptr<hv::InstanceLock> lock = hv::InstanceLock::tryAcquire(hv::Paths::join(orn, ".HVMonitor.lock"));
  if (!lock) {
    CLOG_INFO("Another monitor is running; this one ends");
    return 0;
  }

  hv::Application application;
  application.setArguments(std::vector<std::string>(argv, argv + argc));
  application.setDelegate(std::make_shared<monitor::AppDelegate>());
  return application.run();
}
