// Closing the browser from the page and from the rest of the program, and the page calls
// that reload the home or alternate page.
#include <utility>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVExitPath.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/application.h"
#include "hv/desktop_services.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
#include "lockdown/HVProcessManager.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageVocabulary.h"
#include "services/HVPageWindow.h"

namespace {

// The alert text when the exit script failed, with the error text in both placeholder forms.
std::string revertingEnvironmentFailedText(const std::string& errorCode) {
  const HVDisplayableTextMessages& messages = HVDisplayableTextMessages::sharedTextMessages();
  if (errorCode.empty()) {
    std::string text = messages.messageForKey("RevertingEnvironmentFailed").value_or("");
    HVLOG_INFO("revertingEnvironmentFailedText - {}", text);
    return text;
  }
  const hv::Dictionary withParentheses{{"[%errorcode%]", hv::Value(errorCode)}};
  HVLOG_INFO("SubDict With Paranthesis -{}", hv::Value(withParentheses).description());
  std::optional<std::string> text = messages.messageForKey("RevertingEnvironmentFailedWithErrorCode", &withParentheses);
  const hv::Dictionary plain{{"%errorcode%", hv::Value(errorCode)}};
  HVLOG_INFO("SubDict -{}", hv::Value(plain).description());
  return messages.replaceInMessage(text, &plain).value_or("");
}

}  // namespace

void HVJavaScriptAccessible::closeBrowser() {
  HVLOG_INFO("CloseBrowser called..");
  closeBrowserWithExitCode(0);
}

void HVJavaScriptAccessible::closeBrowserWithExitCode(int32_t code) {
  {
    std::lock_guard lock(mutex_);
    closeBrowserCodes_.push_back(code);
  }
  if (HVSettings::settings().enableCgCaptureDisplay()) disableCGCaptureAllDisplays();
  bool restore;
  bool preLaunchScriptFailed;
  std::shared_ptr<hv::Timer> monitorTimer;
  std::shared_ptr<HVProcessManager> processManager;
  {
    std::lock_guard lock(mutex_);
    if (closeBrowserCalled_) return;
    closeBrowserCalled_ = true;
    restore = restoreValue_;
    preLaunchScriptFailed = preLaunchScriptFailed_;
    monitorTimer = std::move(monitorApplicationTimer_);
    processManager = processManager_;
  }
  HVPageApplicationServices& applications = *services_.applications;
  if (restore) applications.restoreAcrobatOpenDefaultFolderScript();
  HVLOG_INFO("CloseBrowser With exit code called..");
  if (monitorTimer) monitorTimer->invalidate();

  const HVPageApplicationServices::LaunchState launch = applications.launchState();
  std::optional<std::string> toKill = launch.processName;
  if (!toKill && launch.nameToCheck && applications.checkForRunningApplication(*launch.nameToCheck))
    toKill = launch.nameToCheck;
  if (toKill) {
    HVLOG_INFO("close browser called - {}", *toKill);
    if (processManager) processManager->killApplication(*toKill);
  }

  bool scriptFailed = false;
  std::string errorCode;
  if (launch.preLaunchScriptSucceeded || (preLaunchScriptFailed && launch.restoreOnError)) {
    HVLOG_INFO("scriptStatus check");
    // The run has decided to end: the script puts the application's environment back before
    // the alert and the end, in that order.
    hv::MainLoopWaitAllowed puttingBack("the post-launch script at the end of the run");
    const bool ok = applications.launchScript(launch.postLaunchScriptPath.value_or(""), errorCode, false);
    HVLOG_INFO("scriptStatus - {}", ok ? "YES" : "NO");
    scriptFailed = !ok;
  }
  // Every exit path records its non-zero code (and tells the exit callbacks) before the
  // application ends; the first code recorded in a run wins.
  if (code != 0) makeCallback(code);
  if (scriptFailed) showModalMessageAlert(revertingEnvironmentFailedText(errorCode));
  // The program's one way out when the application layer provides it.
  if (std::shared_ptr<HVExitPath> exitPath = HVExitPath::current())
    exitPath->terminate();
  else if (hv::Application* application = hv::Application::shared())
    application->terminate(this);
}

void HVJavaScriptAccessible::disableCGCaptureAllDisplays() {
  hv::WindowServer::shared().releaseAllDisplays();
  HVLOG_INFO("Display released successfully.");
}

void HVJavaScriptAccessible::gotoDefaultURL() {
  HVLOG_INFO("GoToDefaultURL called");
  if (auto controller = browserWindowController()) controller->loadDefaultURL();
}

void HVJavaScriptAccessible::gotoAlternateURL() {
  HVLOG_INFO("GoToAlternateURL called");
  if (auto controller = browserWindowController()) controller->loadAlternateURL();
}

void HVJavaScriptAccessible::userContentControllerDidReceiveScriptMessage(const std::string& name,
                                                                          const hv::Value& body) {
  // The body is the page's: its size is logged, not its content.
  HVLOG_INFO("body of {} bytes", body.toJSON().size());
  HVLOG_INFO("Got script message {}", name);
}

void HVJavaScriptAccessible::setRestoreValue(bool restore) {
  std::lock_guard lock(mutex_);
  restoreValue_ = restore;
}

void HVJavaScriptAccessible::setPreLaunchScriptFailed(bool failed) {
  std::lock_guard lock(mutex_);
  preLaunchScriptFailed_ = failed;
}

void HVJavaScriptAccessible::setMonitorApplicationTimer(std::shared_ptr<hv::Timer> timer) {
  std::lock_guard lock(mutex_);
  monitorApplicationTimer_ = std::move(timer);
}

// ---- page-call forms

void HVJavaScriptAccessible::closeBrowserFromPage(const HVPageCall& call) {
  // A pop-up window's page closes only its own window.
  if (call.origin == HVPromptOrigin::PopupView && call.closeInitiatingPopup) {
    call.closeInitiatingPopup();
    return;
  }
  closeBrowser();
}

void HVJavaScriptAccessible::disableAccessibilityOnce() {
  static std::mutex onceMutex;
  {
    std::lock_guard lock(onceMutex);
    if (accessibilityLockdownOn()) return;
    setAccessibilityLockdownOn(true);
  }
  services_.controls->disableAccessibility();
}

void HVJavaScriptAccessible::launchApplicationFromPage(const std::string& details) {
  hv::SystemLog::write(fmt::format("LaunchApplication: {} bytes of launch details", details.size()));
  services_.applications->launchApplication(details);
}
