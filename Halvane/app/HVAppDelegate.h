// The application's delegate: orders everything between launch and the first page, keeps
// the run locked down, and ends it. Its work is split over parts that share one context:
//
//   HVStartupSequence   class set-up, initialisation, start-up steps     (HVStartupSequence.cpp)
//   HVLockdownSequence  permissions, quit step, lockdown, full screen    (HVLockdownSequence.cpp)
//   HVSecuritySetup     scripts, cookie policy, monitor agent, identity  (HVSecuritySetup.cpp)
//   HVShutdownSequence  exit paths, termination, session and screens     (HVShutdownSequence.cpp)
//   HVUpdateCheck       update feed and hand-off to the updater          (HVUpdateCheck.cpp)
//   HVStartupServices   plug-in installation, Safari and WebKit versions (HVStartupServices.cpp)
//
// The delegate itself only answers the application's callbacks and hands them on.
#pragma once

#include <memory>
#include <string>

#include "app/HVAppDelegateContext.h"
#include "core/HVExitPath.h"
#include "hv/application.h"

class HVStartupSequence;
class HVLockdownSequence;
class HVSecuritySetup;
class HVShutdownSequence;
class HVUpdateCheck;
class HVStartupServices;
struct HVScreen;

class HVAppDelegate : public hv::ApplicationDelegate, public std::enable_shared_from_this<HVAppDelegate> {
 public:
  HVAppDelegate();
  ~HVAppDelegate() override;
  HVAppDelegate(const HVAppDelegate&) = delete;
  HVAppDelegate& operator=(const HVAppDelegate&) = delete;

  // The delegate of the running application object (nullptr when it has another or none).
  static std::shared_ptr<HVAppDelegate> current();

  // Class set-up: initial log, user defaults, blackout dictionary, log level, URL scheme.
  // Runs once per process; the constructor calls it.
  static void initialize();

  // ---- application callbacks
  void applicationDidFinishLaunching() override;
  TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  void applicationDidBecomeActive() override;
  void applicationDidResignActive() override;
  bool applicationOpenFile(const std::string& path);

  // The whole initialisation; run again by the offline page store when the network returns.
  void performApplicationInitialization();
  std::shared_ptr<HVProcessManager> processManager() const;

  // ---- called by the page scripting interface
  void handleScreenShareSettings();
  void configureScreenSharingSettings();
  void configurePresentationOptions();
  void screenParametersDidChange();

  // ---- the parts and what they share
  HVAppDelegateContext& context() { return context_; }
  const HVAppDelegateContext& context() const { return context_; }
  HVStartupSequence& startup() { return *startup_; }
  HVLockdownSequence& lockdown() { return *lockdown_; }
  HVSecuritySetup& security() { return *security_; }
  HVShutdownSequence& shutdown() { return *shutdown_; }
  HVExitPath& exitPath();
  HVUpdateCheck& updateCheck() { return *updateCheck_; }
  HVStartupServices& services() { return *services_; }

 private:
  HVAppDelegateContext context_;
  std::unique_ptr<HVStartupSequence> startup_;
  std::unique_ptr<HVLockdownSequence> lockdown_;
  std::unique_ptr<HVSecuritySetup> security_;
  std::unique_ptr<HVShutdownSequence> shutdown_;
  std::unique_ptr<HVUpdateCheck> updateCheck_;
  std::unique_ptr<HVStartupServices> services_;
};
