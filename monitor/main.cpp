// The monitor: started by its launch agent with the browser, it waits for the browser to
// quit and then puts back what the browser left behind (monitor/AppDelegate.h).
#include <memory>

#include "AppDelegate.h"
#include "core/CompanionBrowserProcess.h"
#include "core/CompanionBundleSettings.h"
#include "core/CompanionLog.h"
#include "core/HVMonitorHandover.h"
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

  // One monitor at a time watches and puts settings back. The one before lets go once its
  // run's settings and guard are seen to (its uploads go on without the lock), so a new run's
  // monitor waits only for that. One without a live browser to watch (its agent loaded again,
  // a second one for the same run) leaves the work to a monitor still at it.
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::optional<CompanionBrowserProcess::Identity> browser = CompanionBrowserProcess::fromArguments(arguments);
  const bool watchesALiveBrowser = browser && CompanionBrowserProcess::isRunning(*browser);
  const std::string orn = hv::Paths::join(hv::Paths::applicationSupport(), "ORN");
  (void)hv::files::createDirectory(orn, 0700, true);
  const std::string lockPath = hv::Paths::join(orn, ".HVMonitor.lock");
  hv::Result<std::unique_ptr<hv::InstanceLock>> lock =
      watchesALiveBrowser ? hv::InstanceLock::acquire(lockPath, monitor::AppDelegate::kInstanceLockWait)
                          : hv::InstanceLock::tryAcquire(lockPath);
  hv::Result<std::unique_ptr<hv::InstanceLock>> finishing = watchesALiveBrowser
                                                                ? hv::Result<std::unique_ptr<hv::InstanceLock>>(nullptr)
                                                                : HVMonitorHandover::tryLockFinishing();
  for (const auto* taken : {&lock, &finishing}) {
    if (taken->ok()) continue;
    if (hv::InstanceLock::heldElsewhere(taken->error()))
      CLOG_INFO("Another monitor is running; this one ends");
    else
      CLOG_ERROR("The monitor cannot take its lock: {}", taken->error().description);
    return 0;
  }

  hv::Application application;
  application.setArguments(arguments);
  application.setDelegate(std::make_shared<monitor::AppDelegate>(std::move(*lock), std::move(*finishing)));
  return application.run();
}
