/*
 * Each exit step goes to the current exit path when one exists, and otherwise falls back to the
 * exit code store, the current page, the application object and the run loop. terminateAfter
 * captures the path at scheduling time, so a path made current later does not take over the
 * pending termination.
 */
#include "browser/HVBrowserExit.h"

#include "core/ExitCode.h"
#include "core/HVExitPath.h"
#include "core/HVPage.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/run_loop.h"

namespace hvbrowser {

void setExitCodeAndNotify(int32_t code) {
  if (auto path = HVExitPath::current()) return path->setExitCodeAndNotify(code);
  ExitCode::init().setExitCode(code);
  std::shared_ptr<HVPage> page = HVPage::current();
  if (!page) return;
  std::string description = page->exitDescriptionForCode(code);
  // If the description is empty or fails to parse as JSON, the page's exit callbacks are left
  // unregistered.
  if (description.empty()) return;
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(description);
  if (parsed.ok()) page->makeRegisterExitCallbacks(*parsed);
}

long runExitAlert(hv::Alert& alert) {
  alert.windowLevel = kExitAlertWindowLevel;
  if (auto path = HVExitPath::current()) return path->runAlert(alert);
  // Activating the application first brings the modal alert in front of other programs' windows.
  if (hv::Application* app = hv::Application::shared()) app->activateIgnoringOtherApps(true);
  return alert.runModal();
}

void exitWait(double seconds) {
  if (auto path = HVExitPath::current()) return path->wait(seconds);
  hv::RunLoop::current().runFor(seconds);
}

namespace {

void terminateThrough(const std::shared_ptr<HVExitPath>& path) {
  if (path) return path->terminate();
  if (hv::Application* app = hv::Application::shared())
    app->terminate();
  else
    HVLOG_ERROR("No application object to terminate");
}

}  // namespace

void terminate() { terminateThrough(HVExitPath::current()); }

void terminateAfter(double seconds) {
  // The run that asked ends: the exit path current now, not one made current meanwhile.
  hv::RunLoop::main().scheduleTimer(seconds, false,
                                    [path = HVExitPath::current()](hv::Timer&) { terminateThrough(path); });
}

}  // namespace hvbrowser
