// The application bundles' programs running as real processes of this desktop session (this
// user, the same home folder): how programs of this system that meet only across processes
// see each other (the monitor finds and watches the browser). Another session's programs
// are never seen. Read from the process table; nothing here signals a process.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hv/desktop_services.h"
#include "hv/notification_center.h"
#include "hv/value.h"

namespace hv {

class ProcessExitWatch;

// kWorkspaceDidTerminateApplicationNotification (hv/desktop_services.h) is posted on
// SessionPrograms' own centre, on the main run loop, when a program that running() reported
// has ended.

// An application as a notification's kWorkspaceApplicationKey holds it, and back.
Value applicationDescription(const RunningApplication& application);
RunningApplication applicationFromDescription(const Value& value);

class SessionPrograms {
 public:
  static SessionPrograms& shared();

  // In launch order; the name is the executable's. Each one listed is watched from then on.
  std::vector<RunningApplication> running();
  NotificationCenter& notificationCenter() { return center_; }

 private:
  void watchLocked(const RunningApplication& application);

  NotificationCenter center_;
  std::mutex mutex_;
  std::map<pid_t, std::shared_ptr<ProcessExitWatch>> watches_;
};

}  // namespace hv
