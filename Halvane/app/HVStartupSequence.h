// The start-up: class set-up, the initialisation (run again when the network returns
// after an offline start) and the start-up steps up to the hand-over to the lockdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HVAppDelegate;
struct HVAppDelegateContext;
class HVSettings;

class HVStartupSequence {
 public:
  explicit HVStartupSequence(HVAppDelegate& delegate);
  ~HVStartupSequence();
  HVStartupSequence(const HVStartupSequence&) = delete;
  HVStartupSequence& operator=(const HVStartupSequence&) = delete;

  // Once per process: initial log, user defaults, blackout dictionary, log level, URL scheme.
  static void initializeClass();

  void performApplicationInitialization();
  // `online`: the start's one look at the network; offline, the network's steps are left out.
  void applicationStartup(bool online);

  // Install location and installations (also used by the update check).
  void checkRunningAppDirectory();
  std::optional<std::string> getOriginalAppPath();
  // nullopt when the bundle has no identifier or nothing is registered for it.
  std::optional<std::vector<std::string>> getAllAppPathsWithSameName();
  bool isCurrentPathTranslocated();
  void createInvalidLocationAlert();
  struct AlertTexts {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
  };
  AlertTexts createMultipleInstallationsAlert(const std::vector<std::string>& paths);

  void terminatelaunchingloop();
  void setupInitialConfiguration(HVSettings& settings);
  void handleCompletionAndExit();
  void handleExternalErrors(HVSettings& settings);
  void configureWebViewEngine(HVSettings& settings);
  bool shouldShowLocalServerAddressWindow();
  void cleanupAndSetupComponents();
  void handleVirtualMachineCheck(HVSettings& settings);
  void moveInitialLogsToApplicationDirectory();
  void setupNotificationObservers();

  // "~/Library/Application Support/ORN/HVlaunched.plist" under the current home.
  static std::string relaunchGuardPath();

 private:
  HVAppDelegateContext& ctx();
  HVAppDelegate& delegate_;
  void removeObservers();
  // Observers on the default and the workspace centres; installed once per delegate.
  std::vector<uint64_t> defaultCenterObservers_;
  std::vector<uint64_t> workspaceObservers_;
  bool configurationObserversInstalled_ = false;
  bool sessionObserversInstalled_ = false;
};
