// The page script object: what the application core asks of the page's scripting
// interface. Only the operations the core calls today are here; the page interface
// fills in the rest (callback registration, the page bridge, tab and process calls).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hv/value.h"

class HVJavaScriptAccessible : public std::enable_shared_from_this<HVJavaScriptAccessible> {
 public:
  HVJavaScriptAccessible();
  virtual ~HVJavaScriptAccessible();
  HVJavaScriptAccessible(const HVJavaScriptAccessible&) = delete;
  HVJavaScriptAccessible& operator=(const HVJavaScriptAccessible&) = delete;

  // The shared page object, or nullptr while none was set. The argument is not used.
  static std::shared_ptr<HVJavaScriptAccessible> js(const void* caller = nullptr);
  // Makes `object` the shared page object (nullptr forgets it).
  static void setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object);

  // The result identifier the page last set, "0" when none was set.
  std::string getResultID() const;
  void setResultID(std::string resultID);

  // The exit description of a code as JSON text; empty when there is none to give.
  virtual std::string exitDescriptionForCode(int32_t code);
  // Hands the parsed exit description to the page's exit callbacks.
  virtual void makeRegisterExitCallbacks(const hv::Value& exitDescription);

  // Ends the test: asks the application to terminate (which does not return when the
  // application goes ahead).
  virtual void closeBrowserWithExitCode(int32_t code);
  void closeBrowser() { closeBrowserWithExitCode(0); }

  // ---- asked by the application delegate's start-up and lockdown
  // The process list as XML: one "Process" element (name and pid) per process inside
  // "Processes".
  virtual std::string getProcessesAsXML();
  // Process-wide: set when the test taker confirmed the page's disable-accessibility box;
  // never cleared in a run.
  static bool accessibilityLockdownOn();
  static void setAccessibilityLockdownOn(bool on);

  // What the object was asked, oldest first.
  std::vector<int32_t> exitDescriptionRequests() const;
  std::vector<hv::Value> exitCallbackDescriptions() const;
  std::vector<int32_t> closeBrowserCodes() const;

 private:
  mutable std::mutex mutex_;
  std::string resultID_ = "0";
  std::vector<int32_t> exitDescriptionRequests_;
  std::vector<hv::Value> exitCallbackDescriptions_;
  std::vector<int32_t> closeBrowserCodes_;
};
