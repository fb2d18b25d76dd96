#include "MyObserver.h"

#include "core/CompanionLog.h"
#include "hv/application.h"
#include "hv/workspace.h"

namespace monitor {

MyObserver::~MyObserver() {
  if (observer_) hv::Workspace::shared().notificationCenter().removeObserver(observer_);
}

bool MyObserver::checkHVStatus() {
  CLOG_INFO("Checking Halvane status...");
  bool found = false;
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications()) {
    if (app.localizedName != kBrowserName) continue;
    found = true;
    observer_ = hv::Workspace::shared().notificationCenter().addObserver(
        hv::kWorkspaceDidTerminateApplicationNotification, nullptr,
        [this](const hv::Notification& notification) { applicationTerminated(notification); });
    break;
  }
  if (found) {
    CLOG_INFO("Halvane is running.");
  } else {
    CLOG_INFO("Halvane is not running. Terminating application...");
    if (hv::Application* app = hv::Application::shared()) app->terminate();
  }
  return found;
}

void MyObserver::applicationTerminated(const hv::Notification& notification) {
  hv::RunningApplication app = hv::RunningApplication::fromDescription(notification.userInfo[hv::kWorkspaceApplicationKey]);
  CLOG_INFO("Application terminated: {}", app.localizedName);
  if (app.localizedName == kBrowserName) {
    if (hv::Application* application = hv::Application::shared()) application->terminate();
  }
}

}  // namespace monitor
