/*
 * Carries out the watcher that its header describes. run() first sets up the optional log file.
 * Before 10.15 it resets Launch Services, restarts Finder and starts the browser without waiting
 * for it. From 10.15 on it polls for the executable for up to an hour, starts it and stays until
 * it exits. logToFile opens the log afresh for each message and writes nothing when no usable log
 * path was found.
 */
#include "HVWatcher.h"

#include <fmt/format.h>

#include "core/CommandLineOption.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/date_format.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/rolling_file_logger.h"
#include "hv/run_loop.h"
#include "hv/strings.h"

namespace {

constexpr const char* kLaunchServicesRegister =
    "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/LaunchServices.framework/Versions/A/"
    "Support/lsregister";

}  // namespace

HVWatcher::HVWatcher(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

std::optional<std::string> HVWatcher::getWatcherPath() const {
  return CommandLineOption::valueWithoutLineFeeds(arguments_, "-hvWatcherPath");
}

std::optional<std::string> HVWatcher::getBrowserPath() const {
  return CommandLineOption::valueWithoutLineFeeds(arguments_, "-browserPath");
}

std::optional<std::string> HVWatcher::logFilePath() const {
  std::optional<std::string> watcher = getWatcherPath();
  if (!watcher) return std::nullopt;
  std::string name = hv::lastPathComponentWithoutExtension(*watcher);
  // A name that is no plain file name would lead the log out of the log folder.
  if (!hv::files::isPlainFileName(name)) return std::nullopt;
  return hv::Paths::join(hv::Paths::logs(), name + ".log");
}

void HVWatcher::logToFile(const std::string& message) {
  if (!logPath_) return;
  // The file is opened for each message, so nothing stays open in between, and a failed open drops
  // the message silently.
  std::unique_ptr<hv::AppendFile> file = hv::AppendFile::open(*logPath_);
  if (!file) return;
  // Times are written in UTC, whatever the local time zone.
  file->write(fmt::format(
      "{} - {}\n", hv::formatDate("yyyy-MM-dd HH:mm:ss Z", hv::Clock::shared().now(), hv::TimeZone::UTC), message));
}

int HVWatcher::run() {
  if (std::optional<std::string> path = logFilePath()) {
    (void)hv::files::createDirectory(hv::Paths::logs(), 0755, true);
    if (!hv::files::existsNoFollow(*path)) (void)hv::files::appendToFile(*path, "", 0644);
    // logPath_ is set only when the path is then a regular file; otherwise every logToFile call
    // does nothing.
    if (hv::files::isRegularFile(*path)) logPath_ = path;
  }
  std::optional<std::string> browserPath = getBrowserPath();
  if (!browserPath) {
    logToFile("No -browserPath given: nothing to start");
    return 1;
  }
  const hv::OSVersion os = hv::SystemFacts::shared().osVersion();
  // Versions below 10.15 take the older path, which neither waits for the executable nor stays
  // with the browser.
  if (os.major < 10 || (os.major == 10 && os.minor < 15)) return runBeforeCatalina(*browserPath);

  logToFile("macOS 10.15");
  const std::string executable = *browserPath + "/Contents/MacOS/Halvane";
  hv::RunLoop& loop = hv::RunLoop::current();
  const double deadline = hv::Clock::shared().monotonic() + kExecutableWait;
  bool found = false;
  do {
    // The check runs before each one-second pass of the run loop, so even an executable that is
    // already there is launched only after that first second.
    found = hv::files::isExecutable(executable);
    loop.runFor(1.0);
  } while (!found && hv::Clock::shared().monotonic() < deadline);
  if (!found) {
    logToFile(fmt::format("Halvane launch - Got Error {} did not appear", executable));
    return 1;
  }
  // The browser's arguments are the watcher's whole list, its own path first.
  hv::Result<pid_t> pid = hv::CommandRunner::shared().launchDetached(hv::Command(executable, arguments_));
  if (!pid.ok()) {
    logToFile(fmt::format("Halvane launch - Got Error {}", pid.error().description));
    // A launch failure is logged but still exits with status 0, unlike a missing executable.
    return 0;
  }
  stayWithBrowser(*pid);
  return 0;
}

void HVWatcher::stayWithBrowser(int pid) {
  hv::RunLoop& loop = hv::RunLoop::current();
  while (hv::CommandRunner::shared().isRunning(pid)) loop.runFor(1.0);
}

int HVWatcher::runBeforeCatalina(const std::string& browserPath) {
  hv::CommandRunner& runner = hv::CommandRunner::shared();
  (void)runner.run(hv::Command(kLaunchServicesRegister, {"-kill", "-r", "-domain", "local", "-domain", "user"}));
  (void)runner.run(hv::Command("killall", {"Finder"}));
  hv::Result<pid_t> pid = runner.launchDetached(hv::Command(browserPath + "/Contents/MacOS/Halvane", arguments_));
  if (!pid.ok()) logToFile(fmt::format("Halvane launch - Got Error {}", pid.error().description));
  // Returns 0 even when the launch failed.
  return 0;
}
