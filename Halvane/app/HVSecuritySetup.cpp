/*
 * Prepares the run's security before the lockdown and runs the end-of-run scripts.
 * performSecuritySetup runs the preflight script, saves the cookie policy and then forces it to
 * Always, checks the restore file, and installs and loads the crash-recovery monitor's launch
 * agent. It then waits until the monitor records this process, configures the process manager, and
 * starts the snapshot and cache managers. Scripts are bundle resources run through osascript. The
 * agent plist and an identity plist are written in the ORN folder. Every external command goes
 * through runStep and blocks until it finishes.
 */
#include "app/HVSecuritySetup.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "app/HVAppDelegate.h"
#include "app/HVLockdownSequence.h"
#include "app/HVShutdownSequence.h"
#include "app/HVStartupServices.h"
#include "core/CompanionBrowserProcess.h"
#include "core/HVCacheManager.h"
#include "core/HVMonitorHandover.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/main_thread.h"
#include "hv/paths.h"
#include "hv/rolling_file_logger.h"
#include "hv/run_loop.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSnapshotManager.h"

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";
// Seconds that each osascript run may take, given to the command as its timeout.
constexpr double kScriptTimeout = 120;

// Starts at kMonitorWatchWait. setMonitorWatchWait stores into it and waitForMonitorToWatch loads
// it once per wait, both atomically.
std::atomic<double> monitorWatchWait{HVSecuritySetup::kMonitorWatchWait};

// Boot time is the clock's now minus the first number in /proc/uptime; stod stops at the space
// after it. For example, now 1000.0 with uptime "250.5 900.2" gives 749.5. A failed read or parse
// gives nullopt.
std::optional<double> standardBootTime() {
  hv::Result<std::string> uptime = hv::files::readText("/proc/uptime", 4096);
  if (!uptime.ok()) return std::nullopt;
  try {
    return hv::Clock::shared().now() - std::stod(*uptime);
  } catch (...) {
    return std::nullopt;
  }
}

// Strips only trailing CR and LF characters, so "42\r\n" becomes "42"; inner newlines and trailing
// spaces stay.
std::string trimmedNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A script named by the settings: "name.ext" in the bundle's resources. Names that could
// reach outside the resources are refused like missing ones.
std::optional<std::string> scriptResource(const std::string& name) {
  // Any slash, or ".." anywhere in the name (even "a..b"), is refused.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  std::string base = name, extension;
  // Splits at the last dot unless that dot is first. "Pre.flight.scpt" gives base "Pre.flight" and
  // extension "scpt". ".scpt" stays whole with an empty extension, and so does "name".
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  return hv::Bundle::main().pathForResource(base, extension);
}

// The start-up's and the end's own steps (the pre- and post-flight scripts, the monitor's
// agent, the logout): each waits for its tool before the next, the window not yet shown or
// the run already ended.
hv::Result<hv::CommandResult> runStep(const hv::Command& command) {
  hv::MainLoopWaitAllowed inOrder("a step of the start-up or of the end of the run");
  return hv::CommandRunner::shared().run(command);
}

// loaded false means the script never ran. Once loaded, no error means success, and only then is
// result filled.
struct ScriptRun {
  bool loaded = false;
  std::optional<std::string> error;  // load or execution error text
  std::string result;                // printed result, trailing newlines removed
};

// Runs a script file; a file that cannot be read is a load error.
ScriptRun runScriptFile(const std::string& path) {
  ScriptRun run;
  // The file is read only to prove it is readable; its bytes are discarded and osascript is given
  // the path instead.
  if (!hv::files::isRegularFile(path) || !hv::files::readFile(path, 16 * 1024 * 1024).ok()) {
    run.error = fmt::format("cannot read {}", path);
    return run;
  }
  run.loaded = true;
  hv::Command command(kOsascript, {path});
  command.timeout = kScriptTimeout;
  hv::Result<hv::CommandResult> result = runStep(command);
  // Three outcomes: the runner itself failed (its error description), the script exited
  // unsuccessfully (trimmed stderr, or "exit status N" when stderr is empty), or it succeeded and
  // the trimmed stdout is the result.
  if (!result.ok()) {
    run.error = result.error().description;
  } else if (!result->succeeded()) {
    run.error = trimmedNewlines(result->standardError);
    if (run.error->empty()) run.error = fmt::format("exit status {}", result->exitStatus);
  } else {
    run.result = trimmedNewlines(result->standardOutput);
  }
  return run;
}

// The process id field ("-" while not running) of the label's line in the agent tool's list;
// nothing when the label is not loaded. The label is matched as a whole field.
std::optional<std::string> agentListPid(const std::string& list, const std::string& label) {
  // Walks the list line by line. The label is compared with the text after the last tab (the whole
  // line if there is no tab), and the pid is the text before the first tab. "123\t0\tlabel" gives
  // "123" and "-\t0\tlabel" gives "-". A trailing newline ends the loop because start moves past
  // the size.
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    const size_t tab = line.rfind('\t');
    if ((tab == std::string::npos ? line : line.substr(tab + 1)) == label) return line.substr(0, line.find('\t'));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> loadedAgentPid(const std::string& label) {
  // A failed launchctl run reads as "not loaded", the same as a missing label.
  hv::Result<hv::CommandResult> list = runStep(hv::Command("/bin/launchctl", {"list"}));
  if (!list.ok()) return std::nullopt;
  return agentListPid(list->standardOutput, label);
}

// -[NSString intValue] of a script's result: leading spaces, a sign and digits.
int32_t intValueOf(const std::string& text) { return static_cast<int32_t>(hv::Value(text).intValue()); }

}  // namespace

HVSecuritySetup::HVSecuritySetup(HVAppDelegate& delegate) : delegate_(delegate) {}

void HVSecuritySetup::setMonitorWatchWait(double seconds) { monitorWatchWait = seconds; }

std::string HVSecuritySetup::ornFolder() { return hv::Paths::expandTilde("~/Library/Application Support/ORN"); }

// ---- security set-up

void HVSecuritySetup::performSecuritySetup() {
  HVAppDelegateContext& ctx = delegate_.context();
  HVSettings& settings = HVSettings::settings();

  // false means the preflight script asked to end the run and the exit path has already begun, so
  // no later step runs.
  if (!runPreflightApplescriptIfNeeded()) return;
  HVLOG_INFO("Preflight applescript completed.");

  HVLOG_INFO("Configuring cookie storage settings...");
  HVSystemServices& system = HVSystemServices::shared();
  // The policy in force before the change is saved in the context, with a flag that marks it as
  // known.
  ctx.originalCookieStorageSetting = static_cast<uint64_t>(system.cookieAcceptPolicy());
  ctx.originalCookieStorageSettingKnown = true;
  if (system.cookieAcceptPolicy() != HVCookieAcceptPolicy::Always) {
    HVLOG_INFO("Setting cookie accept policy to Always");
    system.setCookieAcceptPolicy(HVCookieAcceptPolicy::Always);
  } else {
    HVLOG_INFO("Cookie accept policy already set to Always.");
  }

  HVLOG_INFO("Checking for restore file existence...");
  // checkRestoreFileExists also stores ctx.restoreFilePath; its boolean is only logged here.
  HVLOG_INFO("Restore file exists: {}", checkRestoreFileExists() ? "YES" : "NO");

  HVLOG_INFO("callCrashRecoveryMonitorApp called.");
  // The monitor puts the desktop back after a crash: no lockdown begins without it.
  if (!callCrashRecoveryMonitorApp() && !settings.enableAutomaticAssessment()) {
    // Reached only when the monitor failed and automatic assessment is off. With automatic
    // assessment on, set-up goes on without the monitor.
    delegate_.lockdown().endStartWithoutLockdown(HVLockdownSequence::LockdownNeed::Monitor);
    return;
  }

  // Without a process manager, these three settings are skipped without a log.
  if (ctx.processManager) {
    ctx.processManager->setConfigureExitIfApplicationNotPaused(settings.exitOnNonWhitelistAppViolation());
    ctx.processManager->setConfigureExitIfBlacklistNotPaused(settings.exitOnBlacklistProcessViolation());
    ctx.processManager->setDefaultSecurityLevel(static_cast<int32_t>(settings.securityLevel()));
  }

  // These start only after the monitor check, so a start that ended for a missing monitor never
  // starts the snapshot or cache managers.
  ctx.snapshotManager = HVSnapshotManager::create();
  ctx.snapshotManager->startWatching();
  ctx.cacheManager = HVCacheManager::create();
  ctx.cacheManager->startCacheManager();

  delegate_.services().checkAndInstallPlugin();
}

// ---- scripts

bool HVSecuritySetup::runPreflightApplescriptIfNeeded() {
  std::optional<std::string> name = HVSettings::settings().preflightApplescriptName();
  // An absent or empty setting means there is no script, and the start goes on.
  if (!name || name->empty()) {
    HVLOG_VERBOSE("There was no preflight applescript to run.");
    return true;
  }
  std::optional<std::string> path = scriptResource(*name);
  // Every failure before a result (no resource, a load failure, an execution error) is logged and
  // returns true. Only a non-empty printed result stops the start.
  if (!path) {
    HVLOG_ERROR("Preflight applescript set ({}) but could not find file in app wrapper", *name);
    return true;
  }
  ScriptRun run = runScriptFile(*path);
  if (!run.loaded) {
    HVLOG_ERROR("Preflight applescript failed to load: {}", *run.error);
    return true;
  }
  if (run.error) {
    HVLOG_ERROR("error executing preflight script: {}", *run.error);
    return true;
  }
  // Empty output means go on. Any other output is shown to the user as the reason for terminating.
  if (run.result.empty()) return true;

  HVExitPath& exit = delegate_.exitPath();
  // Exit code 0 is set and notified before the alert. The exit path then waits kExitWait and
  // terminates, and false stops performSecuritySetup.
  exit.setExitCodeAndNotify(0);
  const std::string appName = HVSettings::settings().realAppName();
  hv::Alert alert;
  alert.messageText = fmt::format("Terminating {}", appName);
  alert.informativeText = fmt::format("{} is terminating for the following reason: {}", appName, run.result);
  alert.addButton(hv::Bundle::main().localizedString("OK", "OK"));
  exit.runAlert(alert);
  exit.wait(HVShutdownSequence::kExitWait);
  exit.terminate();
  return false;
}

void HVSecuritySetup::runPostflightApplescriptIfNeeded() {
  // Same lookup rules as the preflight script, but every failure here is only logged and nothing
  // is returned.
  std::optional<std::string> name = HVSettings::settings().postflightApplescriptName();
  if (!name || name->empty()) {
    HVLOG_VERBOSE("There was no postflight applescript to run.");
    return;
  }
  std::optional<std::string> path = scriptResource(*name);
  if (!path) {
    HVLOG_ERROR("Postflight applescript set ({}) but could not find file in app wrapper", *name);
    return;
  }
  ScriptRun run = runScriptFile(*path);
  if (!run.loaded) {
    HVLOG_ERROR("{}", *run.error);
    return;
  }
  if (run.error) {
    HVLOG_ERROR("error executing postflight script: {}", *run.error);
    return;
  }
  // The result is read like intValue: "1" or "-3" end the run with exit code 0, while "0" or ""
  // let it continue.
  if (intValueOf(run.result) != 0) {
    HVLOG_INFO("app will terminate because the postflight script returned a non-zero value.");
    delegate_.exitPath().exitWithCode(0);
  }
}

void HVSecuritySetup::runLogoutScriptAndForceLogout(bool force) {
  // force picks ForceLogout.scpt, otherwise Logout.scpt. A missing resource, load failure or
  // execution error is only logged.
  const char* name = force ? "ForceLogout" : "Logout";
  std::optional<std::string> path = hv::Bundle::main().pathForResource(name, "scpt");
  if (!path) {
    HVLOG_ERROR("Failed to find the {}.scpt in app wrapper", name);
    return;
  }
  ScriptRun run = runScriptFile(*path);
  if (!run.loaded) {
    HVLOG_ERROR("Logout applescript failed to load: {}", *run.error);
  } else if (run.error) {
    HVLOG_ERROR("error executing logout script: {}", *run.error);
  }
}

void HVSecuritySetup::relaunchFinder() {
  // An inline script, so there is no file to check. An error or an unsuccessful exit is only
  // logged.
  hv::Command command(kOsascript, {"-e", "tell application \"Finder\" to launch"});
  command.timeout = kScriptTimeout;
  hv::Result<hv::CommandResult> result = runStep(command);
  if (!result.ok()) {
    HVLOG_ERROR("error executing finder launch script: {}", result.error().description);
  } else if (!result->succeeded()) {
    HVLOG_ERROR("error executing finder launch script: {}", trimmedNewlines(result->standardError));
  }
}

// ---- extended attributes

std::optional<std::vector<uint8_t>> HVSecuritySetup::getDataValueForName(const std::string& name,
                                                                         const std::string& path) {
  // Reads at most 32768 bytes of the attribute. Any error, including a missing attribute, gives
  // nullopt.
  hv::Result<hv::Data> bytes = hv::files::getXattr(path, name, 32768);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

std::optional<std::string> HVSecuritySetup::getQuarantine() {
  auto bytes = getDataValueForName("com.apple.quarantine", hv::Bundle::main().bundlePath());
  if (!bytes) return std::nullopt;
  // The attribute bytes become a string as they are, without decoding.
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> HVSecuritySetup::getHalvaneAttributes() {
  auto bytes = getDataValueForName("com.apple.application-instance", hv::Bundle::main().bundlePath());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// ---- restore file

void HVSecuritySetup::creatingRestoreFilePath() {
  // Recomputed on every call, so the path is always restoreFile.plist under ornFolder().
  delegate_.context().restoreFilePath = hv::Paths::join(ornFolder(), "restoreFile.plist");
}

bool HVSecuritySetup::checkRestoreFileExists() {
  creatingRestoreFilePath();
  return hv::files::exists(delegate_.context().restoreFilePath);
}

bool HVSecuritySetup::checkHardRebootStatusWithRestoreFile() {
  creatingRestoreFilePath();
  // A provider set on the instance replaces the uptime-based boot time.
  const std::optional<double> bootTime = bootTimeProvider_ ? bootTimeProvider_() : standardBootTime();
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(delegate_.context().restoreFilePath, true);
  // Unknown dates count as a file left by a run that never ended.
  if (!attributes.ok() || !bootTime) return true;
  // True when the file was last modified at or before boot. With boot at 749.5, a file modified at
  // 700 gives true (left from before the boot), and one modified at 800 gives false.
  return attributes->modificationDate <= *bootTime;
}

// ---- the monitor's launch agent

bool HVSecuritySetup::callCrashRecoveryMonitorApp() {
  // A monitor that finishes an earlier run takes its agent and copy away under this lock.
  hv::Result<std::unique_ptr<hv::InstanceLock>> lock = HVMonitorHandover::lockAgentAndCopy();
  // Every false return from here is treated by performSecuritySetup as "no monitor".
  if (!lock.ok()) {
    HVLOG_ERROR("The monitor is not in place: its launch agent's {}", lock.error().description);
    return false;
  }
  const std::string& monitor = delegate_.context().hvMonitorPathInApplicationSupport;
  // An empty monitor path is refused without touching the file system.
  if (monitor.empty() || !hv::files::exists(monitor)) {
    HVLOG_ERROR("The monitor is not in place: no copy at {}", monitor);
    return false;
  }

  const std::string agentPlist = isPListPathOfHVMonitorExist();
  // Any old entry at the agent path, a link included, is removed before the new plist is written;
  // the removal's result is ignored.
  if (hv::files::existsNoFollow(agentPlist)) (void)hv::files::remove(agentPlist);
  const std::string executable = monitor + "/Contents/MacOS/Halvane Monitor";
  // The monitor reads the identity file once, as it starts: it is there before the agent loads.
  isHalvanePlistExist();
  // The agent is loaded only if its plist was written.
  const bool loaded = SetFullAccessOnAgentPListFile(executable, agentPlist) && LoadHVAgent(agentPlist);
  // The handover lock is released before the wait, whatever the load's outcome.
  lock->reset();
  return loaded && waitForMonitorToWatch();
}

bool HVSecuritySetup::waitForMonitorToWatch() {
  // Without an identity for this process there is nothing to look up among the monitor's records,
  // so the wait fails at once.
  const std::optional<CompanionBrowserProcess::Identity> self = CompanionBrowserProcess::currentProcess();
  if (!self) return false;
  auto watched = [&self] { return HVMonitorHandover::recordNames(*self); };
  // Real time: the monitor is another process, whose pace no clock of this one sets.
  using Steady = std::chrono::steady_clock;
  const double wait = monitorWatchWait.load();
  const auto deadline = Steady::now() + std::chrono::duration<double>(wait);
  // The agent list is read at most once every 50 ms. A missing label or a "-" pid means the
  // monitor is no longer running.
  const auto agentCheckInterval = std::chrono::milliseconds(50);
  auto nextAgentCheck = Steady::now();
  // Each pass checks for a record, checks the agent when its interval has passed, checks the
  // deadline, and then runs the loop for up to kMonitorWatchSlice or until watched() turns true.
  for (;;) {
    if (watched()) {
      HVLOG_INFO("The monitor watches this run");
      return true;
    }
    if (Steady::now() >= nextAgentCheck) {
      nextAgentCheck = Steady::now() + agentCheckInterval;
      const std::optional<std::string> pid = loadedAgentPid(kAgentLabel);
      if (!pid || *pid == "-") {
        // Its word may have come just before it ended.
        if (watched()) return true;
        HVLOG_ERROR("The monitor is not in place: it ended without watching this run");
        return false;
      }
    }
    if (Steady::now() >= deadline) {
      HVLOG_ERROR("The monitor is not in place: it did not say within {} seconds that it watches this run", wait);
      return false;
    }
    // The loop runs meanwhile: a signal to end, the loss of the display and alerts are served.
    hv::RunLoop::current().runUntil(watched, kMonitorWatchSlice);
  }
}

// Returns the agent plist path (kAgentLabel plus ".plist") in the ORN folder, first creating the
// folder with mode 0700 and parents if it is missing. A creation failure is only logged, and the
// path is returned anyway.
std::string HVSecuritySetup::isPListPathOfHVMonitorExist() {
  const std::string folder = ornFolder();
  if (!hv::files::isDirectory(folder)) {
    if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made)
      HVLOG_INFO("Error creating a path for HVMonitor: {}", made.error().description);
  }
  return hv::Paths::join(folder, std::string(kAgentLabel) + ".plist");
}

bool HVSecuritySetup::SetFullAccessOnAgentPListFile(const std::string& monitorAppPath,
                                                    const std::string& agentPlistPath) {
  std::optional<std::string> templatePath = hv::Bundle::main().pathForResource("Halvane Monitor", "plist");
  // A missing template resource becomes an ENOENT error, so it takes the same logged false path as
  // a failed read or parse.
  hv::Result<hv::Data> bytes =
      templatePath ? hv::files::readFile(*templatePath, 1024 * 1024)
                   : hv::Result<hv::Data>(hv::files::posixError(ENOENT, "read", "Halvane Monitor.plist"));
  hv::Result<hv::Value> plist = bytes.ok() ? hv::Value::fromPropertyList(*bytes) : hv::Result<hv::Value>(bytes.error());
  if (!plist.ok() || !plist->asDictionary()) {
    HVLOG_ERROR("Failed to read the monitor agent template: {}",
                plist.ok() ? std::string("not a dictionary") : plist.error().description);
    return false;
  }
  // A copy of the template: only ProgramArguments is replaced and every other key is kept.
  hv::Dictionary agent = *plist->asDictionary();
  // The monitor watches this very process (its id and start time), never a program name.
  hv::Array programArguments{hv::Value(monitorAppPath)};
  // The monitor's path always comes first. Without an identity for this process, it is the only
  // argument.
  if (std::optional<CompanionBrowserProcess::Identity> self = CompanionBrowserProcess::currentProcess())
    for (const std::string& argument : CompanionBrowserProcess::arguments(*self))
      programArguments.push_back(hv::Value(argument));
  agent.set("ProgramArguments", hv::Value(std::move(programArguments)));
  // The agent tool refuses group- or world-writable agents.
  hv::files::WriteOptions options;
  options.atomic = true;
  options.mode = 0644;
  if (hv::Status written =
          hv::files::writeFile(agentPlistPath, hv::Value(std::move(agent)).toXMLPropertyList(), options);
      !written) {
    HVLOG_ERROR("Failed to write the monitor agent: {}", written.error().description);
    return false;
  }
  return true;
}

bool HVSecuritySetup::LoadHVAgent(const std::string& agentPlistPath) {
  // A label that is already loaded (any pid, "-" included) is unloaded first. An unload failure is
  // logged, and the load is still tried.
  if (loadedAgentPid(kAgentLabel)) {
    hv::Result<hv::CommandResult> unload = runStep(hv::Command("/bin/launchctl", {"unload", agentPlistPath}));
    if (unload.ok() && unload->succeeded())
      HVLOG_INFO("Agent unloaded successfully");
    else
      HVLOG_INFO("Failed to unload agent");
  }
  hv::Result<hv::CommandResult> load = runStep(hv::Command("/bin/launchctl", {"load", agentPlistPath}));
  const bool loadedNow = load.ok() && load->succeeded();
  if (loadedNow)
    HVLOG_INFO("Agent loaded successfully");
  else
    HVLOG_INFO("Failed to load agent");
  // Only the load's own success decides the result.
  return loadedNow;
}

// Always writes a fresh identity file, removing any existing one first. If the folder is missing
// and cannot be created, nothing is written.
void HVSecuritySetup::isHalvanePlistExist() {
  const std::string folder = ornFolder();
  const std::string path = hv::Paths::join(folder, "halvane.plist");
  if (hv::files::isDirectory(folder)) {
    if (hv::files::existsNoFollow(path)) (void)hv::files::remove(path);
    halvanePlist(path);
    return;
  }
  if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made) {
    HVLOG_INFO("Error creating a path for HalvanePlist: {}", made.error().description);
    return;
  }
  halvanePlist(path);
}

void HVSecuritySetup::halvanePlist(const std::string& path) {
  HVSettings& settings = HVSettings::settings();
  hv::Dictionary identity;
  // Absent values are left out of the dictionary rather than written as empty strings.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) identity.set(key, hv::Value(*value));
  };
  put("programId", settings.programID().stringValue());
  put("candidateId", settings.candidate().stringValue());
  put("institutionId", settings.institutionID().stringValue());
  put("environment", settings.environment().stringValue());
  put("halvaneType", std::string("MACOSXDHV"));
  put("appName", hv::LogFileManager::processName());
  put("zipFileSize", std::to_string(settings.getZipFileSize()));
  std::optional<std::string> endPoint = settings.endPoint().stringValue();
  // The end point is written only when it is present and non-empty, while the other fields are
  // written whenever they are present.
  if (endPoint && !endPoint->empty()) put("endPointURL", endPoint);

  hv::files::WriteOptions options;
  options.atomic = true;
  // Owner-only mode 0600, unlike the agent plist's 0644. The write is atomic and its failure is
  // only logged.
  options.mode = 0600;
  if (hv::Status written = hv::files::writeFile(path, hv::Value(std::move(identity)).toXMLPropertyList(), options);
      !written) {
    HVLOG_ERROR("Failed to write {}: {}", path, written.error().description);
    return;
  }
  HVLOG_INFO("Plist file created successfully at: {}", path);
}
