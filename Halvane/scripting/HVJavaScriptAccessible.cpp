#include "scripting/HVJavaScriptAccessible.h"

#include <utility>

#include "core/MLog.h"
#include "hv/application.h"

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

HVJavaScriptAccessible::HVJavaScriptAccessible() = default;
HVJavaScriptAccessible::~HVJavaScriptAccessible() = default;

std::shared_ptr<HVJavaScriptAccessible> HVJavaScriptAccessible::js(const void*) {
  std::lock_guard lock(sharedMutex());
  return sharedObject();
}

void HVJavaScriptAccessible::setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object) {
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
