#include "hv/workspace.h"

#include <unistd.h>

#include <algorithm>

#include "hv/bundle.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "hv/sim_desktop.h"

namespace hv {
namespace {

constexpr std::string_view kBundleExecutableFolder = ".app/Contents/MacOS/";

bool isBundleProgram(const std::string& executablePath) {
  return executablePath.find(kBundleExecutableFolder) != std::string::npos;
}

std::string bundleIdentifierOf(const std::string& executablePath) {
  Bundle bundle(Bundle::bundlePathForExecutable(executablePath));
  return bundle.bundleIdentifier().value_or("");
}

}  // namespace

Value RunningApplication::description() const {
  return Value(Dictionary{{"localizedName", Value(localizedName)},
                          {"bundleIdentifier", Value(bundleIdentifier)},
                          {"processIdentifier", Value(static_cast<long long>(processIdentifier))}});
}

RunningApplication RunningApplication::fromDescription(const Value& value) {
  RunningApplication app;
  app.localizedName = value["localizedName"].stringValue().value_or("");
  app.bundleIdentifier = value["bundleIdentifier"].stringValue().value_or("");
  app.processIdentifier = static_cast<pid_t>(value["processIdentifier"].intValue());
  app.simulated = false;
  return app;
}

Workspace& Workspace::shared() {
  static auto* workspace = new Workspace;  // never destroyed: watches may fire at exit
  return *workspace;
}

std::vector<RunningApplication> Workspace::runningApplications() {
  std::vector<RunningApplication> apps;
  for (const SimApplication& sim : SimDesktop::shared().runningApplications())
    apps.push_back(RunningApplication{sim.name, sim.bundleIdentifier, static_cast<pid_t>(sim.pid), true});

  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  const std::string home = Paths::home();
  std::vector<ProcessEntry> session;
  for (const ProcessEntry& entry : ProcessTable::all()) {
    if (entry.pid == self || entry.uid != uid || entry.state == 'Z' || !isBundleProgram(entry.executablePath)) continue;
    if (ProcessTable::environmentValue(entry.pid, "HOME") != home) continue;
    session.push_back(entry);
  }
  // Launch order: the kernel hands out rising pids, wrap-around aside.
  std::sort(session.begin(), session.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });

  std::lock_guard lock(mutex_);
  for (const ProcessEntry& entry : session) {
    if (std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& a) { return a.processIdentifier == entry.pid; }))
      continue;
    RunningApplication app{entry.name, bundleIdentifierOf(entry.executablePath), entry.pid, false};
    watchLocked(app);
    apps.push_back(std::move(app));
  }
  return apps;
}

void Workspace::watchLocked(const RunningApplication& application) {
  if (watches_.count(application.processIdentifier)) return;
  const pid_t pid = application.processIdentifier;
  Value info(Dictionary{{kWorkspaceApplicationKey, application.description()}});
  watches_[pid] = ProcessExitWatch::start(pid, RunLoop::main(), [this, pid, info] {
    {
      std::lock_guard lock(mutex_);
      watches_.erase(pid);
    }
    center_.post(kWorkspaceDidTerminateApplicationNotification, this, info);
  });
}

bool Workspace::terminate(const RunningApplication& application) {
  if (!application.simulated) return false;
  return SimDesktop::shared().removeRunningApplication(application.processIdentifier);
}

}  // namespace hv
