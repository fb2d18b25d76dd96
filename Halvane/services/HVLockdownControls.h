// What the test page may switch during the test: the application allow and block lists,
// the URL allow list and alternate home page, the violation pages, the process watching and
// its security level, the accessibility lockdown (after asking the test taker), the refresh
// key and the log file; and what it may ask: forbidden applications, remote-desktop
// software, a virtual machine. The work is the process manager's, the settings store's, the
// logging manager's and the main window's; the page object's shared instance holds the
// security flag and the temporary ignore set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/HVPageServices.h"

class HVLockdownControls : public HVPageControls, public std::enable_shared_from_this<HVLockdownControls> {
 public:
  static constexpr int32_t kAccessibilityDeniedExitCode = 81;
  static constexpr const char* kAccessibilityDeniedErrorType = "35";

  // What the application layer does once the test taker accepted the accessibility lockdown.
  struct Hooks {
    // Refills the floating panel's task switcher.
    std::function<void()> refillTaskSwitcher;
    // Puts the lockdown's presentation, screen and window settings in force again.
    std::function<void()> reapplyLockdownPresentation;
  };

  explicit HVLockdownControls(Hooks hooks = {});

  // Pipe lists: split at "|", each piece trimmed of white space and line breaks; empty
  // pieces stay.
  static std::vector<std::string> pipeList(const std::string& text);

  void disableSecurity() override;
  void enableSecurity(int32_t level) override;
  void enableSecurityWithoutAAC(int32_t level) override;
  void disableAccessibility() override;
  void disableRefresh() override;
  void enableRefresh() override;
  void configureAlternateURL(const std::string& url) override;
  void configureBlacklist(const std::string& list) override;
  void configureDomainWhitelist(const std::string& list) override;
  void configureLogPath(const std::string& path) override;
  void configureWhitelist(const std::string& list) override;
  void configureExitIfApplicationNotPaused(bool on) override;
  void configureExitIfBlacklistNotPaused(bool on) override;
  void configureExitIfCtrlAltDel(bool on) override;
  void configureLogging(bool on) override;
  void configureAllowTaskSwitching(bool on) override;
  void configureAllowVirtualMachine(bool on) override;
  void configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist, int32_t vmBlocked,
                                  int32_t appSwitching) override;
  void configureViolationURL(const std::string& url, int32_t types) override;
  void clearLog() override;
  std::optional<std::string> logFileContents() override;
  void logMessage(const std::string& message) override;
  bool isApplicationRunning() override;
  bool isBlacklistProcessRunning() override;
  bool isRemoteDesktopEnabled() override;
  bool isVirtualMachine() override;
  void closeSecondaryWindows() override;

  // Logs and has the browser window load the address in its hidden web view.
  void startHiddenURL(const std::string& url) override;
  // Only logs: the page object keeps the callback for the zoom events.
  void addZoomCallBack(HVBridgeResponse callback) override;

  // "EnableRefresh"/"DisableRefresh" as last asked.
  bool refreshEnabled() const { return refreshEnabled_; }
  // The test taker accepted the accessibility lockdown while security was off.
  bool accessibilityDisabled() const { return accessibilityDisabled_; }

 private:
  void disableAccessibilityMessageBox();
  void accessibilityAccepted();
  void accessibilityDeclined();

  Hooks hooks_;
  bool refreshEnabled_ = true;
  bool accessibilityDisabled_ = false;
};
