/*
 * Watches the browser process named in the launch arguments and ends the monitor application once
 * that process is gone. checkHVStatus reads the browser's identity, starts an exit watch on its id
 * and then confirms that the process is running. The exit watch and the did-terminate notification
 * can both report the same exit, and both lead to browserEnded, which the watching_ flag lets act
 * only once.
 */
#include "MyObserver.h"

#include "core/CompanionLog.h"
#include "hv/application.h"
#include "hv/desktop_services.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "hv/session_programs.h"

namespace monitor {

MyObserver::~MyObserver() {
  // The watch's callback captures this, so the watch is cancelled before the object goes away.
  if (watch_) watch_->cancel();
}

bool MyObserver::checkHVStatus() {
  CLOG_INFO("Checking Halvane status...");
  hv::Application* application = hv::Application::shared();
  browser_ = application ? CompanionBrowserProcess::fromArguments(application->arguments()) : std::nullopt;
  bool found = false;
  if (browser_) {
    // The watch holds the process before its start time is compared: from then on the id
    // cannot come to name another process.
    watching_ = true;
    watch_ = hv::ProcessExitWatch::start(browser_->pid, hv::RunLoop::main(), [this] { browserEnded(); });
    found = CompanionBrowserProcess::isRunning(*browser_);
    if (!found) {
      // watching_ is cleared before the cancel, so a callback that is already queued does nothing
      // in browserEnded.
      watching_ = false;
      watch_->cancel();
    }
  } else {
    CLOG_INFO("No browser process was handed over at launch");
  }
  if (found) {
    CLOG_INFO("Halvane is running.");
  } else {
    CLOG_INFO("Halvane is not running. Terminating application...");
    if (hv::Application* app = hv::Application::shared()) app->terminate();
  }
  return found;
}

void MyObserver::browserEnded() {
  // The first report of the exit clears the flag, so a second report neither logs nor terminates
  // again.
  if (!watching_) return;
  watching_ = false;
  CLOG_INFO("Application terminated: {}", kBrowserName);
  if (hv::Application* application = hv::Application::shared()) application->terminate();
}

void MyObserver::applicationTerminated(const hv::Notification& notification) {
  hv::RunningApplication app = hv::applicationFromDescription(notification.userInfo[hv::kWorkspaceApplicationKey]);
  CLOG_INFO("Application terminated: {}", app.name);
  // A matching pid is not enough on its own, because ids can be reused. isRunning checks the
  // handed-over identity again before the monitor ends.
  if (browser_ && app.pid == browser_->pid && !CompanionBrowserProcess::isRunning(*browser_)) browserEnded();
}

}  // namespace monitor
