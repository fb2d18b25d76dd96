/*
 * Runs AppleScript texts through osascript with a 30-second limit. The texts are bundle resources
 * whose placeholders are replaced by escaped values. Activating an application and launching it
 * maximised wait for their script while the main loop keeps running. Keeping an application in
 * front uses a repeating 0.25-second timer that starts the script without waiting, and never has
 * two runs at once. A mutex guards the monitored name, the prepared script and the timer.
 */
#include "services/HVApplicationControl.h"

#include <fmt/format.h>

#include "core/HVChildProcesses.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "services/HVServicePage.h"

namespace {

// A resource larger than 256 KiB fails to read and is treated as a missing script.
constexpr uint64_t kMaxScriptBytes = 256 * 1024;

// A value pasted into a script string: backslash first, then the quote.
std::string escapedForScript(const std::string& text) {
  return hv::replacingOccurrences(hv::replacingOccurrences(text, "\\", "\\\\"), "\"", "\\\"");
}

hv::Command scriptCommand(const std::string& script) {
  hv::Command command("/usr/bin/osascript", {"-e", script});
  command.timeout = 30;
  return command;
}

// The script's error message, nullopt when it ran.
std::optional<std::string> scriptError(const hv::Result<hv::CommandResult>& run) {
  if (!run.ok()) return run.error().description;
  // A failing exit with an empty standard error still yields a message, so callers can rely on
  // nullopt meaning success.
  if (!run->succeeded()) return run->standardError.empty() ? std::string("script failed") : run->standardError;
  return std::nullopt;
}

// Its caller goes on with the outcome: the loop runs meanwhile (core/HVChildProcesses.h).
std::optional<std::string> runScript(const std::string& script) {
  // Returns only after the script has ended or timed out.
  return scriptError(HVChildProcesses::runServingTheLoop(scriptCommand(script)));
}

void showError(const std::string& text) {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = text;
  alert.addButton("OK");
  alert.runModal();
}

}  // namespace

// Stops the timer, whose callback captures this, before the object goes away.
HVApplicationControl::~HVApplicationControl() { stopMonitoring(); }

std::optional<std::string> HVApplicationControl::preparedScript(
    const std::string& resource, const std::vector<std::pair<std::string, std::string>>& values) {
  // Resources are looked up with the "applescripttxt" extension; a missing one gives nullopt.
  std::optional<std::string> path = hv::Bundle::main().pathForResource(resource, "applescripttxt");
  if (!path) return std::nullopt;
  hv::Result<std::string> text = hv::files::readText(*path, kMaxScriptBytes);
  if (!text.ok()) return std::nullopt;
  std::string script = *text;
  // Each placeholder is replaced at every place it occurs, one pair at a time in the given order.
  for (const auto& [placeholder, value] : values)
    script = hv::replacingOccurrences(script, placeholder, escapedForScript(value));
  return script;
}

void HVApplicationControl::activateApplication(const std::string& name) {
  // The application is permitted before the script runs, and stays permitted even if the script
  // fails.
  HVSettings::settings().addToPermittedApplications(name);
  std::optional<std::string> script = preparedScript("ActivateApp", {{"AppPlaceHolder", name}});
  if (!script) return showError("Activate error, unable to find script");
  if (std::optional<std::string> error = runScript(*script)) showError(fmt::format("Activate error, {}", *error));
}

void HVApplicationControl::launchAndMaximizeApplication(const std::string& name) {
  std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // The first screen's frame is used. With no screens the size is zero, passed as "0"; a width of
  // 1440.0 is passed as "1440".
  const hv::Rect frame = screens.empty() ? hv::Rect{} : screens[0].frame;
  std::optional<std::string> script =
      preparedScript("LaunchAndMaximizeApp", {{"AppPlaceHolder", name},
                                              {"Width", fmt::format("{:.0f}", frame.width)},
                                              {"Height", fmt::format("{:.0f}", frame.height)}});
  if (!script) return showError("Maximize error, unable to find script");
  // A failed run is only logged here, unlike activation, which shows an alert.
  if (std::optional<std::string> error = runScript(*script)) HVLOG_ERROR("Unable to run the script : {}", *error);
}

void HVApplicationControl::monitorApplication(const std::string& name) {
  HVSettings::settings().addToPermittedApplications(name);
  std::shared_ptr<hv::Timer> timer;
  {
    std::lock_guard lock(mutex_);
    // The name is updated even when the timer already runs, but the script prepared from the first
    // name is kept.
    appToMonitor_ = name;
    // An existing valid timer is left as it is and is not registered with the page again.
    if (monitorApplicationTimer_ && monitorApplicationTimer_->isValid()) return;
    timer = monitorApplicationTimer_ = hv::RunLoop::main().scheduleTimer(
        kMonitorInterval, true, [this](hv::Timer&) { monitorApplicationTimerFired(); });
  }
  // The exit path stops it with the page.
  if (std::shared_ptr<HVServicePage> page = HVServicePage::current())
    page->setMonitorApplicationTimer(std::move(timer));
}

void HVApplicationControl::monitorApplicationTimerFired() {
  std::string script;
  {
    std::lock_guard lock(mutex_);
    if (!appToMonitor_) {
      HVLOG_INFO("No App to Monitor so nothing to do.");
      return;
    }
    // Prepared once: later names do not change it.
    if (!monitorAppScript_) {
      monitorAppScript_ = preparedScript("ActivateAppWithoutLaunching", {{"AppPlaceHolder", *appToMonitor_}});
      if (!monitorAppScript_) {
        HVLOG_ERROR("error when reading Monitor Application applescript: missing resource");
        return;
      }
    }
    script = *monitorAppScript_;
  }
  // A tick while the last one's script still runs adds none behind it; nothing waits for the
  // end, so the loop (and this timer) go on meanwhile.
  if (monitorScriptRunning_->exchange(true)) return;
  HVChildProcesses::run(scriptCommand(script), [running = monitorScriptRunning_](hv::Result<hv::CommandResult> run) {
    // The flag is cleared on every ending, failure and timeout included, before the error is
    // logged.
    running->store(false);
    if (std::optional<std::string> error = scriptError(run))
      HVLOG_DEBUG("error executing Monitor Application script: {}", *error);
  });
}

std::optional<std::string> HVApplicationControl::appToMonitor() const {
  std::lock_guard lock(mutex_);
  return appToMonitor_;
}

void HVApplicationControl::stopMonitoring() {
  std::lock_guard lock(mutex_);
  // Invalidating stops further ticks; resetting makes monitoring() report false.
  if (monitorApplicationTimer_) monitorApplicationTimer_->invalidate();
  monitorApplicationTimer_.reset();
}

void HVApplicationControl::hideFinder() {
  // The hide script runs whether or not the killall script succeeded; both failures go only to the
  // system log.
  if (std::optional<std::string> error = runScript("do shell script \"killall Finder\""))
    hv::SystemLog::write(fmt::format("error executing finder launch script: {}", *error));
  if (std::optional<std::string> error =
          runScript("tell application \"Finder\" to set visible of every Finder window to false"))
    hv::SystemLog::write(fmt::format("Error hiding Finder window: {}", *error));
}
