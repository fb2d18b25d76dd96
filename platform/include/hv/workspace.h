// The workspace's running applications, for programs of this system that meet each other
// only across processes (the monitor finds and watches the browser, the updater's browser
// relaunch): the simulated desktop's applications (this program among them) and the
// application bundles' programs running as real processes of this desktop session, that is
// of this user with the same home folder. Another session's programs are never seen.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hv/notification_center.h"
#include "hv/value.h"

namespace hv {

class ProcessExitWatch;

// Posted on the workspace's own centre, on the main run loop, when an application that
// runningApplications() reported as a real process has ended. userInfo holds
// kWorkspaceApplicationKey: {"localizedName", "bundleIdentifier", "processIdentifier"}.
inline constexpr const char* kWorkspaceDidTerminateApplicationNotification =
    "NSWorkspaceDidTerminateApplicationNotification";
inline constexpr const char* kWorkspaceApplicationKey = "NSWorkspaceApplicationKey";

struct RunningApplication {
  std::string localizedName;
  std::string bundleIdentifier;
  pid_t processIdentifier = 0;
  bool simulated = true;  // false: a real process of this session

  Value description() const;
  static RunningApplication fromDescription(const Value& value);
};

class Workspace {
 public:
  static Workspace& shared();

  // In launch order: the simulated desktop's list first, then the session's processes.
  // Each real process listed is watched from then on for its end.
  std::vector<RunningApplication> runningApplications();
  NotificationCenter& notificationCenter() { return center_; }

  // An ordinary termination request. The simulated desktop's applications quit at once;
  // a real process is never signalled from here (false).
  bool terminate(const RunningApplication& application);

 private:
  void watchLocked(const RunningApplication& application);

  NotificationCenter center_;
  std::mutex mutex_;
  std::map<pid_t, std::shared_ptr<ProcessExitWatch>> watches_;
};

}  // namespace hv
