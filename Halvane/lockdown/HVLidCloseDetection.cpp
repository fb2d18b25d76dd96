/*
 * Watches the machine's clamshell state and ends the run when the lid closes with a single screen.
 * setupLidNotifications first reads the current state, then registers one observer. The static
 * callback acts only on an open-to-closed change against the process-wide LidState, which every
 * instance shares. handleLidClosedWithSingleDisplay records exit code 80, blanks the main page
 * through the blanker slot, reports the error and shows a blocking alert before terminating. The
 * blanker slot is set and read under its own mutex.
 */
#include "lockdown/HVLidCloseDetection.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "core/ExitCode.h"
#include "core/HVExitPath.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/desktop_services.h"
#include "hv/system_log.h"

namespace {

// Process-wide, shared by every instance and the clamshell callback (main thread only).
struct LidState {
  bool lastKnownClosed = false;
  // While it holds a value, an observer is registered. Setup therefore registers at most once, and
  // teardown and reset know what to remove.
  std::optional<hv::ObserverToken> registration;
};

LidState& lidState() {
  static auto* state = new LidState();  // lives until exit
  return *state;
}

// The getter copies the blanker out under the lock, so loadBlankPage runs it without holding the
// mutex.
std::mutex& loaderMutex() {
  static auto* m = new std::mutex;
  return *m;
}

LidCloseDetection::MainPageBlanker& loaderSlot() {
  static auto* loader = new LidCloseDetection::MainPageBlanker;
  return *loader;
}

const char* stateWord(bool closed) { return closed ? "CLOSED" : "OPEN"; }

}  // namespace

void LidCloseDetection::setMainPageBlanker(MainPageBlanker loader) {
  std::lock_guard lock(loaderMutex());
  loaderSlot() = std::move(loader);
}

LidCloseDetection::MainPageBlanker LidCloseDetection::mainPageBlanker() {
  std::lock_guard lock(loaderMutex());
  return loaderSlot();
}

bool HVLidCloseDetection::lastKnownClosed() { return lidState().lastKnownClosed; }

// The observer is removed before the token is dropped, so no registration outlives the reset. The
// shared lid-closed flag is cleared too.
void HVLidCloseDetection::resetProcessStateForTesting() {
  if (lidState().registration) hv::Clamshell::shared().removeObserver(*lidState().registration);
  lidState() = LidState();
  setLidClosed(false);
}

void HVLidCloseDetection::setupLidNotifications() {
  hv::Clamshell& clamshell = hv::Clamshell::shared();
  // Without the root domain, nothing is read or registered, so lastKnownClosed keeps its value and
  // no callback ever fires.
  if (!clamshell.rootDomainAvailable()) {
    hv::SystemLog::log("Failed to get IOPMrootDomain");
    HVLOG_INFO("Failed to get IOPMrootDomain, rootDomain is 0. Lid notifications will not be set up. ");
    return;
  }
  // The state is read before registering so the first callback compares against the real state. A
  // lid already closed at launch only sets the flag; it does not end the run.
  getInitialClamshellState();
  if (!lidState().registration) lidState().registration = clamshell.addObserver([] { clamshellCallback(); });
  HVLOG_INFO("Lid notification setup complete");
}

void HVLidCloseDetection::getInitialClamshellState() {
  std::optional<bool> closed = hv::Clamshell::shared().clamshellState();
  // An unreadable state changes nothing, and a lid found open does not clear an already set flag.
  if (!closed) return;
  lidState().lastKnownClosed = *closed;
  HVLOG_INFO("Initial laptop lid state: {}", stateWord(*closed));
  if (*closed) setLidClosed(true);
}

void HVLidCloseDetection::teardownLidNotifications() {
  if (!lidState().registration) return;
  hv::Clamshell::shared().removeObserver(*lidState().registration);
  lidState().registration.reset();
}

void HVLidCloseDetection::clamshellCallback() {
  // An unreadable state counts as open. Repeated closed messages return at the comparison, and a
  // closed-to-open change only records the new state.
  const bool closed = hv::Clamshell::shared().clamshellState().value_or(false);
  if (closed == lidState().lastKnownClosed) return;
  lidState().lastKnownClosed = closed;
  HVLOG_INFO("Laptop lid state changed: {}", stateWord(closed));
  if (!closed) return;
  setLidClosed(true);
  create()->handleLidClosedWithSingleDisplay();
}

// With zero or several screens, the lid-closed flag set by the callback stays for others to act
// on. With exactly one screen it is cleared, because this path ends the run itself.
void HVLidCloseDetection::handleLidClosedWithSingleDisplay() {
  if (hv::Screens::shared().screens().size() != 1) return;
  setLidClosed(false);
  // The exit path records the code (the first of the run wins) and hands its description
  // to the page's exit callbacks.
  if (std::shared_ptr<HVExitPath> exit = HVExitPath::current())
    exit->setExitCodeAndNotify(kExitCode);
  else
    ExitCode::init().setExitCode(kExitCode);
  // The page is blanked and the error reported before the alert, because the alert blocks and then
  // terminates.
  loadBlankPage();
  reportLidCloseError();
  showLidCloseAlert();
}

void HVLidCloseDetection::loadBlankPage() {
  MainPageBlanker blanker = mainPageBlanker();
  // A blanker that returns false is logged as a failure, the same as having no blanker.
  if (!blanker || !blanker()) {
    HVLOG_ERROR("Could not find main browser window controller");
    return;
  }
  HVLOG_INFO("Navigated to about:blank due to laptop lid close event (single display detected)");
}

void HVLidCloseDetection::reportLidCloseError() {
  HVSettings& settings = HVSettings::settings();
  // The error is reported only when the settings' error URL is a non-empty string.
  if (std::optional<std::string> url = settings.errorURL().stringValue(); url && !url->empty()) {
    HVServiceInterface& service = HVServiceInterface::sharedInstance();
    service.setErrorURL(url);
    (void)service.reportError("Laptop Lid Closed Detected", "", "31", true,
                              hv::Dictionary());  // the answer is not used
  }
  HVLOG_INFO("Reported lid close error");
}

void HVLidCloseDetection::showLidCloseAlert() {
  HVSettings& settings = HVSettings::settings();
  hv::Alert alert;
  alert.messageText = fmt::format("{} Request Denied", settings.realAppName());
  alert.informativeText = settings.LaptopLidCloseMessage().value_or(
      "Closing the laptop while the Halvane is running is not permitted. The Halvane will now close.");
  alert.addButton("OK");
  // Raised above the test's windows when it becomes key.
  alert.windowLevel = 121;
  // Activating the application brings the alert in front of other applications.
  if (hv::Application* application = hv::Application::shared()) application->activateIgnoringOtherApps(true);
  std::shared_ptr<HVExitPath> exit = HVExitPath::current();
  if (exit) {
    exit->runAlert(alert);
  } else {
    alert.runModal();
  }
  HVLOG_INFO("Alert displayed for LidClose");
  // With an exit path, the run waits kExitWait before terminating through it; without one, the
  // application terminates directly.
  if (exit) {
    exit->wait(HVExitPath::kExitWait);
    exit->terminate();
  } else if (hv::Application* application = hv::Application::shared()) {
    application->terminate(this);
  }
}
