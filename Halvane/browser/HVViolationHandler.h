// What a main browser window does about the process manager's findings, for both engines:
// it asks the page's ProcessAlert, loads a violation page the page configured, puts names
// on the temporary ignore list, reports to the error service and, when the rules or the
// page say so, ends the run (4: non-permitted application, 5: blacklisted process, 15:
// display set-up, legacy engine only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "hv/notification_center.h"
#include "hv/url.h"
#include "lockdown/NBProcessInfo.h"
#include "scripting/HVJavaScriptAccessible.h"

class HVProcessManager;

// What the handler asks of the page in its window.
class HVViolationPage {
 public:
  virtual ~HVViolationPage() = default;
  // Whether the page defines ProcessAlert; nullopt when it did not answer in time.
  virtual std::optional<bool> processAlertCallExists() = 0;
  // The page's answer; nullopt when it gave no integer or none in time.
  virtual std::optional<int> callProcessAlert(int32_t pid, const std::string& name, int32_t type) = 0;
  // The page switched security off: the process manager pauses.
  virtual void disableSecurity() = 0;
};

// What the handler asks of its window controller.
class HVViolationWindow {
 public:
  virtual ~HVViolationWindow() = default;
  virtual bool hasLoadedMainPage() const = 0;
  virtual void loadViolationPage(const hv::Url& url) = 0;
  // The text of the shut-down alert, and the request for it.
  virtual void setErrorMessage(std::string text) = 0;
  virtual void setAppShutdownRequested(bool requested) = 0;
  // The WK-style window waits 3 seconds before terminating; the legacy one does not.
  virtual bool waitsBeforeTerminating() const = 0;
};

class HVViolationHandler {
 public:
  // ProcessAlert's kinds of finding.
  static constexpr int32_t kBlacklistedProcess = 1;
  static constexpr int32_t kNonPermittedApplication = 2;

  HVViolationHandler(HVViolationWindow& window, std::shared_ptr<HVViolationPage> page);
  ~HVViolationHandler();
  HVViolationHandler(const HVViolationHandler&) = delete;
  HVViolationHandler& operator=(const HVViolationHandler&) = delete;

  // Observes the manager's findings (the display set-up only when asked: legacy engine).
  void observe(std::shared_ptr<HVProcessManager> processManager, bool displayConfiguration);

  void blacklistProcessRunning(const hv::Notification* notification);
  void nonWhitelistAppRunning(const hv::Notification* notification);
  void nonWhitelistAppSuspended(const hv::Notification& notification);
  void displayConfigDetected(const hv::Notification& notification);

  // Names the handlers skip until the page changes its lists or violation page (the page
  // object's process-wide set).
  const std::set<std::string>& temporaryIgnoreSet() const { return HVJavaScriptAccessible::temporaryIgnoreSet(); }
  void addToTemporaryIgnoreSet(const std::string& name) { HVJavaScriptAccessible::addToTemporaryIgnoreSet(name); }
  void clearTemporaryIgnoreSet() { HVJavaScriptAccessible::clearTemporaryIgnoreSet(); }

  // "%errortype%" then "%process%" (percent-encoded as a query value) replaced.
  static std::string violationURLText(const std::string& pattern, const std::string& errorType,
                                      const std::string& name);

 private:
  void removeObservers();
  hv::Dictionary browserState(const hv::Notification* notification) const;
  bool handleConfiguredViolationPage(const std::optional<std::string>& pattern, const char* which,
                                     const std::string& errorType, const std::string& name);
  void handleBackgroundOnlyProcess(const std::string& name, const hv::Notification* notification);
  // True when the run ended.
  bool handleBlacklistAnswer(int result, const NBProcess& process);
  bool handleExitForNonPermittedApp(const std::string& name, const hv::Notification* notification);
  bool handleNonPermittedAnswer(const std::string& name, const hv::Notification* notification);
  void terminateWithExitCode(int32_t code, bool wait);

  HVViolationWindow& window_;
  std::shared_ptr<HVViolationPage> page_;
  std::shared_ptr<HVProcessManager> processManager_;
  std::vector<hv::NotificationCenter::ObserverId> observers_;
  bool busy_ = false;
  bool ended_ = false;
};
