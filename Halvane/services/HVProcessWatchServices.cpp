/*
 * Watches local processes the page relies on by polling: each watch owns a repeating main-run-loop
 * timer, and each tick starts a background check on the global dispatch queue that stores its
 * result in the watch. The tick acts on the result of the previous finished check, so a gone
 * process is acted on one interval later. Once it acts, the watch stops its timer, leaves watches_
 * and ends the test, answers the page or does nothing, by its action code. The shared Checks
 * record counts the background checks, and the destructor closes it and waits for them, so no
 * check outlives this object.
 */
#include "services/HVProcessWatchServices.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/dispatch.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
#include "lockdown/NBProcessInfo.h"
#include "services/HVAutomationScripts.h"
#include "services/HVPageWindow.h"
#include "services/HVServicePage.h"

namespace {

// The exit code passed both to the page's exit callback and to the browser close when a required
// process is gone.
constexpr int32_t kRequiredProcessExitCode = 17;

// A value that is not a string is turned into its description; an empty or missing value ends up
// as an empty text.
std::string textOf(const hv::Value& v) { return v.isString() ? *v.asString() : v.description(); }

}  // namespace

// Timers are invalidated first so that no new tick starts; the wait below then covers only checks
// already dispatched.
HVProcessWatchServices::~HVProcessWatchServices() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& watch : watches_)
      if (watch->timer) watch->timer->invalidate();
  }
  // A check still running finishes first; none starts any more.
  std::unique_lock lock(checks_->mutex);
  checks_->closed = true;
  // Waits for the running count to reach zero, for at most kCheckWaitLimitSeconds; after that it
  // logs and the object goes anyway.
  if (!checks_->done.wait_for(lock, std::chrono::duration<double>(kCheckWaitLimitSeconds),
                              [&] { return checks_->running == 0; }))
    HVLOG_ERROR("A process check did not end within {} seconds", kCheckWaitLimitSeconds);
}

double HVProcessWatchServices::checkInterval() {
  const float seconds = static_cast<float>(HVSettings::settings().blacklistAndNonWhitelistIntervalCheck());
  // A setting of 0 gives 1 second and 5000 gives 999.
  return std::clamp(static_cast<double>(seconds), 1.0, 999.0);
}

bool HVProcessWatchServices::checkForRunningProcess(const std::string& processID, const std::string& processName) {
  int32_t pid = 0;
  const char* end = processID.data() + processID.size();
  // The whole text must be a positive decimal number: "123abc", " 12", "+12", "0" and "-5" are all
  // refused and count as not running.
  auto [rest, error] = std::from_chars(processID.data(), end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return false;
  // The process list names a process by its workspace name where the kernel cut it short;
  // a process that has ended but not been reaped is gone.
  for (const NBProcess& process : NBProcessInfo::sharedProcessInfo().allProcesses())
    if (process.pid == pid) return process.name == processName && process.processState != NBProcessStateZombie;
  // A pid that is not in the process list counts as not running.
  return false;
}

void HVProcessWatchServices::monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) {
  hv::Array params = HVServicePage::readParams(request);
  auto watch = std::make_shared<Watch>();
  // Missing arguments become empty texts; an empty process identifier never parses, so such a
  // watch acts on its second tick.
  watch->processID = params.size() > 0 ? textOf(params[0]) : "";
  watch->processName = params.size() > 1 ? textOf(params[1]) : "";
  watch->actionCode = params.size() > 2 ? textOf(params[2]) : "";
  watch->request = request;
  watch->respond = std::move(callback);
  start(std::move(watch));
}

void HVProcessWatchServices::monitorProcessWV(const hv::Value& process, const hv::Value& processName,
                                              const hv::Value& exitCode, const hv::Value& callbackMethod) {
  auto watch = std::make_shared<Watch>();
  watch->legacy = true;
  watch->processID = textOf(process);
  watch->processName = textOf(processName);
  watch->actionCode = textOf(exitCode);
  // A callback that is not a string becomes empty, and act then calls no page function for code
  // "3".
  watch->callbackFunction = callbackMethod.isString() ? *callbackMethod.asString() : "";
  start(std::move(watch));
}

void HVProcessWatchServices::start(std::shared_ptr<Watch> watch) {
  // The timer holds only a weak reference, so watches_ alone keeps the watch alive; once it is
  // erased, later timer calls find nothing.
  std::weak_ptr<Watch> weak = watch;
  watch->timer = hv::RunLoop::main().scheduleTimer(checkInterval(), true, [this, weak](hv::Timer&) {
    if (std::shared_ptr<Watch> w = weak.lock()) tick(w);
  });
  std::lock_guard lock(mutex_);
  watches_.push_back(std::move(watch));
}

void HVProcessWatchServices::tick(const std::shared_ptr<Watch>& watch) {
  {
    std::lock_guard lock(checks_->mutex);
    if (checks_->closed) return;
    // The check is counted before it is dispatched, so the destructor waits for it; once closed,
    // no new check starts.
    ++checks_->running;
  }
  // The copied pointer keeps the watch alive for the whole check, even when the tick has erased it
  // meanwhile.
  hv::DispatchQueue::global()->async([watch = std::shared_ptr<Watch>(watch), checks = checks_]() mutable {
    bool open;
    {
      std::lock_guard lock(checks->mutex);
      // Checked again here, because the destructor may close between the dispatch and the start of
      // the check.
      open = !checks->closed;
    }
    if (open) {
      watch->running = checkForRunningProcess(watch->processID, watch->processName);
      watch->checkDone = true;
    }
    watch.reset();  // let go of before the owner may go
    std::lock_guard lock(checks->mutex);
    --checks->running;
    // Wakes the destructor's wait on each finished check.
    checks->done.notify_all();
  });
  // Acts on the last check that has finished; the first tick never acts.
  if (!watch->checkDone || watch->running) return;
  // The timer stops before the watch is erased and acts, so a watch acts at most once.
  watch->timer->invalidate();
  {
    std::lock_guard lock(mutex_);
    std::erase(watches_, watch);
  }
  act(*watch);
}

void HVProcessWatchServices::act(const Watch& watch) {
  // A legacy watch posts the error before any code; for other watches only endTest posts, so code
  // "3" posts nothing for them.
  if (watch.legacy) errorPost(watch.processName);
  // Code "1" ends the test without the message, "2" with it; any code other than "1", "2" or "3"
  // does nothing more.
  if (watch.actionCode == "1" || watch.actionCode == "2") {
    endTest(watch, watch.actionCode == "2");
    return;
  }
  if (watch.actionCode != "3") return;
  {
    std::lock_guard lock(mutex_);
    // Code "3" clears the exited flag that endTest sets.
    isHalvaneExited_ = false;
  }
  if (!watch.legacy) {
    if (watch.respond) watch.respond(HVServicePage::createJson(watch.request, "3", std::nullopt));
    return;
  }
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  if (!page || watch.callbackFunction.empty()) return;
  // The legacy page's function is called by name with {"result": "3"}; an exception is logged
  // only.
  HVWebScriptResult result = page->invokeUndefinedMethodFromWebScript(
      "CallTopFunction", hv::Array{hv::Value(watch.callbackFunction), hv::Value(hv::Dictionary{{"result", "3"}})});
  if (result.exception) hv::SystemLog::log("{}", *result.exception);
}

void HVProcessWatchServices::endTest(const Watch& watch, bool showMessage) {
  {
    std::lock_guard lock(mutex_);
    // Set before errorPost, so a non-legacy report carries true; a legacy watch has already posted
    // in act with the flag as it stood before.
    isHalvaneExited_ = true;
  }
  std::shared_ptr<HVServicePage> page = HVServicePage::current();
  if (page) page->makeCallback(kRequiredProcessExitCode);
  if (!watch.legacy) errorPost(watch.processName);
  if (showMessage) {
    // The loading page is shown before the modal alert, and the browser closes only after the
    // alert is dismissed.
    if (std::shared_ptr<HVPageWindow> window = HVServicePage::browserWindowController()) window->loadLoadingPage();
    const std::string text = HVDisplayableTextMessages::sharedTextMessages().messageForKeyDefaultNSLocalizedString(
        "RequiredProcessNotRunning", "RequiredProcessNotRunning");
    showModalMessageAlert(text);
  }
  if (page) page->closeBrowserWithExitCode(kRequiredProcessExitCode);
}

void HVProcessWatchServices::errorPost(const std::string& processName) {
  std::optional<std::string> url = HVSettings::settings().errorURL().stringValue();
  // With no error URL, or an empty one, no report is sent.
  if (!url || url->empty()) return;
  HVServiceInterface& client = HVServiceInterface::sharedInstance();
  client.setErrorURL(*url);
  (void)client.reportError(processName, "0", "8", isHalvaneExited(), hv::Dictionary{});  // sent; the answer is not used
}

void HVProcessWatchServices::exitHalvane(HVServicePage& page, int32_t code) { page.closeBrowserWithExitCode(code); }

std::optional<std::string> HVProcessWatchServices::invokeAutomationScript(const std::string& script,
                                                                          const std::string& name) {
  // Always answers nothing, whatever the script does.
  HVAutomationScripts::invokeAutomationScript(script, name);
  return std::nullopt;
}

bool HVProcessWatchServices::isHalvaneExited() const {
  std::lock_guard lock(mutex_);
  return isHalvaneExited_;
}

// Counts the watches that have not acted yet.
size_t HVProcessWatchServices::watchCount() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}
