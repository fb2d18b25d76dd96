#include "MyObserver.h"

#include "core/CompanionLog.h"
#include "hv/application.h"
#include "hv/desktop_services.h"
#include "hv/session_programs.h"

namespace monitor {

MyObserver::~MyObserver() {
  if (observer_) hv::SessionPrograms::shared().notificationCenter().removeObserver(observer_);
}

bool MyObserver::checkHVStatus() {
  CLOG_INFO("Checking Halvane status...");
  bool found = false;
  // The workspace's applications: the desktop's own and this session's other programs.
  std::vector<hv::RunningApplication> apps = hv::Workspace::shared().runningApplications();
  for (hv::RunningApplication& program : hv::SessionPrograms::shared().running()) apps.push_back(std::move(program));
  for (const hv::RunningApplication& app : apps) {
    if (app.name != kBrowserName) continue;
    found = true;
    observer_ = hv::SessionPrograms::shared().notificationCenter().addObserver(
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
  hv::RunningApplication app = hv::applicationFromDescription(notification.userInfo[hv::kWorkspaceApplicationKey]);
  CLOG_INFO("Application terminated: {}", app.name);
  if (app.name == kBrowserName) {
    if (hv::Application* application = hv::Application::shared()) application->terminate();
  }
}

}  // namespace monitor
