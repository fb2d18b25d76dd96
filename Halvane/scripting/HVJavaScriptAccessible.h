// The page script object: what the application core asks of the page's scripting
// interface. Only the operations the core calls today are here; the page interface
// fills in the rest (callback registration, the page bridge, tab and process calls).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/HVPage.h"
#include "hv/value.h"

class HVJavaScriptAccessible : public HVPage, public std::enable_shared_from_this<HVJavaScriptAccessible> {
 public:
  HVJavaScriptAccessible();
  ~HVJavaScriptAccessible() override;
  HVJavaScriptAccessible(const HVJavaScriptAccessible&) = delete;
  HVJavaScriptAccessible& operator=(const HVJavaScriptAccessible&) = delete;

  // The shared page object, or nullptr while none was set. The argument is not used.
  static std::shared_ptr<HVJavaScriptAccessible> js(const void* caller = nullptr);
  // Makes `object` the shared page object (nullptr forgets it).
  static void setJSAccessible(std::shared_ptr<HVJavaScriptAccessible> object);

  // The result identifier the page last set, "0" when none was set.
  std::string getResultID() const override;
  void setResultID(std::string resultID);

  // The exit description of a code as JSON text; empty when there is none to give.
  std::string exitDescriptionForCode(int32_t code) override;
  // Hands the parsed exit description to the page's exit callbacks.
  void makeRegisterExitCallbacks(const hv::Value& exitDescription) override;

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

  // ==== Page scripting services: session properties and device facts ================
  // (implemented in services/HVJavaScriptAccessibleSession.cpp and
  // services/HVJavaScriptAccessibleSystemFacts.cpp)
 public:
  // Adds the keys of a JSON object text that the object does not hold yet; quotes
  // escaped with one or two backslashes and quotes around the whole text are accepted.
  void setSessionProperties(const std::string& text) override;
  // The session properties as pretty-printed JSON, "{}" when none were set.
  std::string getSessionProperties() const;
  // Set once session properties arrived while the settings' "DelayedOptions" is on.
  bool sessionPropertyCalled() const;

  std::string getOSVersion();
  std::optional<std::string> getModel();
  std::optional<std::string> getSerial();
  // Whole MB, in decimal.
  std::string getSystemMemory();
  std::optional<std::string> getProcessor();
  // The processor clock as "%.2f GHz", "" when unknown (only logged).
  std::string getProcessorSpeed();
  // The primary Ethernet address, "" when there is none.
  std::string getMACAddress();
  std::optional<std::string> getActiveMACAddress();
  std::optional<std::string> getNetworkName();
  // The login name of the current user.
  std::string getNetworkUser();
  // The settings' system UUID; the machine ID and the fingerprint are the same value.
  std::optional<std::string> getUUID();
  std::optional<std::string> getMachineID();
  std::optional<std::string> getFingerprint();
  std::string getHalvaneType();
  std::string getHalvaneVersion();

 private:
  mutable std::mutex servicesMutex_;
  std::optional<hv::Dictionary> sessionProperties_;
  bool setSessionPropertyCalled_ = false;
};
