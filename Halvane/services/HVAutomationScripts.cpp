#include "services/HVAutomationScripts.h"

#include "core/HVChildProcesses.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/system_log.h"
#include "services/HVLaunchScripts.h"
#include "services/HVSharedValuesService.h"

namespace HVAutomationScripts {
namespace {

constexpr const char* kAutomationApp = "automationApp";

// One plain file name: no folder part and no "..", so the script stays in the folder.
bool isPlainScriptName(const std::string& name) {
  return hv::files::isPlainFileName(name) && name.find("..") == std::string::npos;
}

// Starts the program on its own; nothing waits for it.
void start(const std::string& program, std::vector<std::string> arguments) {
  hv::Result<pid_t> started = hv::CommandRunner::shared().launchDetached(hv::Command(program, std::move(arguments)));
  if (started.ok())
    HVLOG_INFO("{} started (pid {})", kAutomationApp, *started);
  else
    HVLOG_ERROR("{} not started: {}", kAutomationApp, started.error().description);
}

}  // namespace

std::string bundledAutomationAppPath() {
  return hv::Paths::join(hv::Paths::join(hv::Bundle::main().contentsPath(), "MacOS"), kAutomationApp);
}

std::string sharedAutomationAppPath() { return hv::Paths::join(HVSharedValuesService::sharedFolder(), kAutomationApp); }

std::string scriptPath(const std::string& name) {
  return hv::Paths::join(HVSharedValuesService::sharedFolder(), name + ".sh");
}

void invokeAutomationScript(const std::string& contents, const std::string& name) {
  if (!isPlainScriptName(name)) {
    HVLOG_ERROR("InvokeAutomationScript: script name refused: \"{}\"", name);
    return;
  }
  const std::string path = scriptPath(name);
  // Written to a new file that is renamed over the old one: a link planted at the path is
  // replaced, never written through, and only the user can read the script.
  hv::Status written = hv::files::writeFile(path, contents, {.mode = 0600, .atomic = true, .createParents = true});
  if (!written.ok()) {
    HVLOG_ERROR("InvokeAutomationScript: script not written: {}", written.error().description);
    return;
  }
  HVLOG_INFO("InvokeAutomationScript: script written to {} ({} bytes)", path, contents.size());
  const std::string program = bundledAutomationAppPath();
  if (!hv::files::isExecutable(program)) {
    HVLOG_ERROR("InvokeAutomationScript: no {} at {}", kAutomationApp, program);
    return;
  }
  start(program, {path});
}

std::string launchAutomationScript(const std::string& path) {
  HVLOG_INFO("script to execute  bash {}", path);
  std::string why;
  if (!HVLaunchScripts::isSafeScript(path, why)) {
    HVLOG_ERROR("Failed to run script {}: {}", path, why);
    return "";
  }
  hv::Result<hv::CommandResult> ran = HVChildProcesses::runServingTheLoop(hv::Command("/bin/bash", {path}));
  if (!ran.ok()) {
    HVLOG_ERROR("LaunchScript Exception {}", ran.error().description);
    return "";
  }
  if (!ran->succeeded()) {
    HVLOG_ERROR("Failed to run script {}: status {}, signal {}, timed out {}, {} bytes of error output", path,
                ran->exitStatus, ran->terminationSignal, ran->timedOut ? "yes" : "no", ran->standardError.size());
    return "";
  }
  std::string output = ran->standardOutput;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  hv::SystemLog::log("{}", output);
  return output;
}

void launchAutomationApp() {
  const std::string program = sharedAutomationAppPath();
  std::string why;
  if (!HVLaunchScripts::isSafeScript(program, why) || !hv::files::isExecutable(program)) {
    HVLOG_ERROR("{} not started: {}", program, why.empty() ? "not executable" : why);
    return;
  }
  start(program, {});
}

}  // namespace HVAutomationScripts
