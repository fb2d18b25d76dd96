/*
 * Finds the current user's running app-bundle processes and reports them as RunningApplication
 * values in pid order. It also starts one exit watch per pid, so a termination notification is
 * posted on the main run loop when each one exits. The watch table is shared state guarded by
 * mutex_, and watchLocked must be called with that mutex held. applicationDescription and
 * applicationFromDescription convert between an application and the dictionary carried in that
 * notification.
 */
#include "hv/session_programs.h"

#include <unistd.h>

#include <algorithm>

#include "hv/bundle.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"

namespace hv {
namespace {

constexpr std::string_view kBundleExecutableFolder = ".app/Contents/MacOS/";

}  // namespace

Value applicationDescription(const RunningApplication& application) {
  return Value(Dictionary{{"localizedName", Value(application.name)},
                          {"bundleIdentifier", Value(application.bundleIdentifier)},
                          {"processIdentifier", Value(static_cast<long long>(application.pid))}});
}

// An absent name or bundle identifier key becomes an empty string; this is the reverse of
// applicationDescription.
RunningApplication applicationFromDescription(const Value& value) {
  RunningApplication app;
  app.name = value["localizedName"].stringValue().value_or("");
  app.bundleIdentifier = value["bundleIdentifier"].stringValue().value_or("");
  app.pid = static_cast<int>(value["processIdentifier"].intValue());
  return app;
}

SessionPrograms& SessionPrograms::shared() {
  static auto* programs = new SessionPrograms;  // never destroyed: watches may fire at exit
  return *programs;
}

std::vector<RunningApplication> SessionPrograms::running() {
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  const std::string home = Paths::home();
  std::vector<ProcessEntry> session;
  for (const ProcessEntry& entry : ProcessTable::all()) {
    // Skips this process, other users' processes, zombies and anything not run from inside a
    // bundle's .app/Contents/MacOS/ folder. A process whose HOME differs from ours is also left
    // out.
    if (entry.pid == self || entry.uid != uid || entry.state == 'Z' ||
        entry.executablePath.find(kBundleExecutableFolder) == std::string::npos)
      continue;
    if (ProcessTable::environmentValue(entry.pid, "HOME") != home) continue;
    session.push_back(entry);
  }
  // Launch order: the kernel hands out rising pids, wrap-around aside.
  std::sort(session.begin(), session.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });

  std::vector<RunningApplication> apps;
  // The lock is held across the whole loop because watchLocked reads and writes watches_.
  std::lock_guard lock(mutex_);
  for (const ProcessEntry& entry : session) {
    RunningApplication app;
    app.name = entry.name;
    app.bundleIdentifier =
        Bundle(Bundle::bundlePathForExecutable(entry.executablePath)).bundleIdentifier().value_or("");
    app.pid = entry.pid;
    watchLocked(app);
    apps.push_back(std::move(app));
  }
  return apps;
}

void SessionPrograms::watchLocked(const RunningApplication& application) {
  const pid_t pid = application.pid;
  // Calling running() again does not add a second watch to a pid that is already watched.
  if (watches_.count(pid)) return;
  Value info(Dictionary{{kWorkspaceApplicationKey, applicationDescription(application)}});
  watches_[pid] = ProcessExitWatch::start(pid, RunLoop::main(), [this, pid, info] {
    {
      // The entry is dropped first, so a later running() can watch the same pid again if it is
      // reused. The lock is released before observers are told.
      std::lock_guard lock(mutex_);
      watches_.erase(pid);
    }
    center_.post(kWorkspaceDidTerminateApplicationNotification, this, info);
  });
}

}  // namespace hv
