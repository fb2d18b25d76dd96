/*
 * Keeps the process-wide page state in function-local statics: the browser window controller under
 * its own mutex, the temporary ignore set for main-thread use without a lock, and the
 * accessibility lockdown flag as an atomic. It also reads a bridge request's arguments into an
 * array and builds the answer that repeats the request with a "result" member, and shows the modal
 * message alert.
 */
#include "services/HVServicePage.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "services/HVPageWindow.h"

namespace {

std::mutex& windowMutex() {
  // Allocated and never destroyed, so the mutex stays usable while other statics are torn down at
  // exit; the same holds for the controller and the set below.
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<HVPageWindow>& sharedWindowController() {
  static auto* controller = new std::shared_ptr<HVPageWindow>;
  return *controller;
}

std::set<std::string>& ignoreSet() {
  static auto* set = new std::set<std::string>;
  return *set;
}

std::atomic<bool>& accessibilityLockdownFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

std::shared_ptr<HVServicePage> HVServicePage::current() {
  // Gives nullptr both when no page is current and when the current page is not an HVServicePage.
  return std::dynamic_pointer_cast<HVServicePage>(HVPage::current());
}

void HVServicePage::setBrowserWindowController(std::shared_ptr<HVPageWindow> controller) {
  std::lock_guard lock(windowMutex());
  sharedWindowController() = std::move(controller);
}

std::shared_ptr<HVPageWindow> HVServicePage::browserWindowController() {
  std::lock_guard lock(windowMutex());
  // A copy is returned under the lock, so the caller keeps the controller even if it is replaced
  // meanwhile.
  return sharedWindowController();
}

// ---- the temporary ignore set (main thread)

const std::set<std::string>& HVServicePage::temporaryIgnoreSet() { return ignoreSet(); }
// A set keeps each name once; adding a name twice changes nothing.
void HVServicePage::addToTemporaryIgnoreSet(const std::string& name) { ignoreSet().insert(name); }
void HVServicePage::clearTemporaryIgnoreSet() { ignoreSet().clear(); }

bool HVServicePage::accessibilityLockdownOn() { return accessibilityLockdownFlag().load(); }
void HVServicePage::setAccessibilityLockdownOn(bool on) { accessibilityLockdownFlag().store(on); }

// ---- arguments and answers

hv::Array HVServicePage::readParams(const hv::Value& request) {
  hv::Array arguments;
  if (!request.isDictionary()) {
    // A null request gives an empty array silently; any other value that is not an object is
    // logged.
    if (!request.isNull()) HVLOG_ERROR("Exception in reading params method: {}", "the request is not an object");
    return arguments;
  }
  const hv::Value* params = request.asDictionary()->find("params");
  if (!params || params->isNull()) return arguments;
  if (!params->isArray() || params->size() == 0 || !(*params)[0].isDictionary()) {
    HVLOG_ERROR("Exception in reading params method: {}", "\"params\" does not hold an object");
    return arguments;
  }
  const hv::Dictionary& members = *(*params)[0].asDictionary();
  // For [{"0": "12", "1": "name"}] this gives ["12", "name"]; for {"0": a, "2": b} the size is 2,
  // "1" is missing, so it logs and returns [a].
  for (size_t i = 0; i < members.size(); ++i) {
    const hv::Value* argument = members.find(std::to_string(i));
    if (!argument) {
      HVLOG_ERROR("Exception in reading params method: argument {} of {} missing", i, members.size());
      break;
    }
    arguments.push_back(*argument);
  }
  return arguments;
}

hv::Value HVServicePage::createJson(const hv::Value& request, const std::optional<std::string>& stringValue,
                                    const std::optional<hv::Value>& numberValue,
                                    const std::optional<hv::Value>& dictValue) {
  if (!request.isDictionary()) {
    // Any request that is not an object comes back unchanged; only null and arrays are logged.
    if (request.isNull() || request.isArray())
      HVLOG_ERROR("Exception in createJson method: {}", request.isNull() ? "no request" : "the request is an array");
    return request;
  }
  hv::Value answer = request;
  // Each later value overwrites the earlier one, so a dictionary wins over a number and a number
  // over a string; with none given, the request's own "result" stays.
  if (stringValue && !stringValue->empty()) answer["result"] = *stringValue;
  if (numberValue) answer["result"] = *numberValue;
  if (dictValue) answer["result"] = *dictValue;
  return answer;
}

void showModalMessageAlert(const std::string& informativeText) {
  hv::Alert alert;
  alert.messageText = "Halvane";
  alert.informativeText = informativeText;
  alert.addButton("Ok");
  alert.windowLevel = 121;
  // Brings the application to the front before runModal, which blocks until "Ok" is pressed.
  if (hv::Application* application = hv::Application::shared()) application->activateIgnoringOtherApps(true);
  alert.runModal();
}
