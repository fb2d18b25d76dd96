#include "scripting/HVJavaScriptAccessible.h"

#include <atomic>
#include <utility>

#include "core/MLog.h"
#include "lockdown/NBProcessInfo.h"
#include "hv/application.h"
#include "hv/main_thread.h"

namespace {

std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<HVJavaScriptAccessible>& sharedObject() {
  static auto* object = new std::shared_ptr<HVJavaScriptAccessible>;
  return *object;
}

}  // namespace

// The foundation makes page objects through HVPage.
[[maybe_unused]] const bool kRegisteredAsPageMaker = [] {
  HVPage::setMaker([] { return std::make_shared<HVJavaScriptAccessible>(); });
  return true;
}();

HVJavaScriptAccessible::HVJavaScriptAccessible() = default;
HVJavaScriptAccessible::~HVJavaScriptAccessible() = default;

std::shared_ptr<HVJavaScriptAccessible> HVJavaScriptAccessible::js(const void*) {
  std::lock_guard lock(sharedMutex());
  return sharedObject();
}

void HVJavaScriptAccessible::setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object) {
  HV_ASSERT_MAIN_THREAD("the page object");
  HVPage::setCurrent(object);
  std::lock_guard lock(sharedMutex());
  sharedObject() = std::move(object);
}

std::string HVJavaScriptAccessible::getResultID() const {
  std::lock_guard lock(mutex_);
  return resultID_;
}

void HVJavaScriptAccessible::setResultID(std::string resultID) {
  std::lock_guard lock(mutex_);
  resultID_ = std::move(resultID);
}

std::string HVJavaScriptAccessible::exitDescriptionForCode(int32_t code) {
  std::lock_guard lock(mutex_);
  exitDescriptionRequests_.push_back(code);
  return {};
}

void HVJavaScriptAccessible::makeRegisterExitCallbacks(const hv::Value& exitDescription) {
  {
    std::lock_guard lock(mutex_);
    exitCallbackDescriptions_.push_back(exitDescription);
  }
  HVLOG_INFO("RegisterExitCallbacks: no callbacks registered yet, skipping");
}

void HVJavaScriptAccessible::closeBrowserWithExitCode(int32_t code) {
  {
    std::lock_guard lock(mutex_);
    closeBrowserCodes_.push_back(code);
  }
  if (hv::Application* application = hv::Application::shared()) application->terminate(this);
}

std::vector<int32_t> HVJavaScriptAccessible::closeBrowserCodes() const {
  std::lock_guard lock(mutex_);
  return closeBrowserCodes_;
}

std::vector<int32_t> HVJavaScriptAccessible::exitDescriptionRequests() const {
  std::lock_guard lock(mutex_);
  return exitDescriptionRequests_;
}

std::vector<hv::Value> HVJavaScriptAccessible::exitCallbackDescriptions() const {
  std::lock_guard lock(mutex_);
  return exitCallbackDescriptions_;
}

// ---- asked by the application delegate's start-up and lockdown

namespace {

std::atomic<bool>& accessibilityLockdownFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string HVJavaScriptAccessible::getProcessesAsXML() {
  std::string xml = "<Processes>";
  for (const NBProcess& process : NBProcessInfo::sharedProcessInfo().allProcesses())
    xml += "<Process><Name>" + xmlEscaped(process.name) + "</Name><PID>" + std::to_string(process.pid) +
           "</PID></Process>";
  xml += "</Processes>";
  return xml;
}

bool HVJavaScriptAccessible::accessibilityLockdownOn() { return accessibilityLockdownFlag().load(); }
void HVJavaScriptAccessible::setAccessibilityLockdownOn(bool on) { accessibilityLockdownFlag().store(on); }
