/*
 * Answers the application's callbacks and hands each one to one of six parts the delegate owns:
 * start-up, lockdown, security set-up, shut-down, update check and start-up services. Each part is
 * built with a reference to the delegate and reaches the shared fields through context().
 * Construction also wires the settings store's process-list and accessibility hooks, and runs the
 * class set-up once per process.
 */
#include "app/HVAppDelegate.h"

#include <mutex>

#include "app/HVLockdownSequence.h"
#include "app/HVSecuritySetup.h"
#include "app/HVShutdownSequence.h"
#include "app/HVStartupSequence.h"
#include "app/HVStartupServices.h"
#include "app/HVUpdateCheck.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/main_thread.h"
#include "lockdown/NBProcessInfo.h"
#include "scripting/HVJavaScriptAccessible.h"

// Members are built in declaration order, and context_ is declared first, so it exists before any
// part receives *this. A part whose constructor reached a part declared after it would find that
// pointer still empty.
HVAppDelegate::HVAppDelegate()
    : startup_(std::make_unique<HVStartupSequence>(*this)),
      lockdown_(std::make_unique<HVLockdownSequence>(*this)),
      security_(std::make_unique<HVSecuritySetup>(*this)),
      shutdown_(std::make_unique<HVShutdownSequence>(*this)),
      updateCheck_(std::make_unique<HVUpdateCheck>(*this)),
      services_(std::make_unique<HVStartupServices>(*this)) {
  initialize();
}

HVAppDelegate::~HVAppDelegate() = default;

HVExitPath& HVAppDelegate::exitPath() { return *shutdown_; }

// Gives nullptr when there is no application object. It also gives nullptr when the application's
// delegate is not an HVAppDelegate, because dynamic_pointer_cast yields an empty pointer when the
// cast fails.
std::shared_ptr<HVAppDelegate> HVAppDelegate::current() {
  hv::Application* app = hv::Application::shared();
  if (!app) return nullptr;
  return std::dynamic_pointer_cast<HVAppDelegate>(app->delegate());
}

void HVAppDelegate::initialize() {
  // The settings' process-name rules read the lockdown's process list, and its
  // accessibility rules the page's lock-down flag.
  HVSettingsHost& host = HVSettings::host();
  // These hooks are reassigned on every construction, while the class set-up below runs only once.
  // Each call of the hook takes a fresh snapshot of the lockdown's process list, keeping only the
  // pid and the app name.
  host.runningProcesses = [] {
    std::vector<HVRunningProcess> running;
    for (const NBProcess& p : NBProcessInfo::sharedProcessInfo().allProcesses()) running.push_back({p.pid, p.appName});
    return running;
  };
  host.accessibilityLockdownOn = [] { return HVJavaScriptAccessible::accessibilityLockdownOn(); };
  static std::once_flag once;
  std::call_once(once, [] { HVStartupSequence::initializeClass(); });
}

void HVAppDelegate::applicationDidFinishLaunching() {
  // Each callback asserts the main thread because the context fields it reaches through the parts
  // are main-thread only.
  HV_ASSERT_MAIN_THREAD("the application delegate");
  HVLOG_INFO("applicationDidFinishLaunching started");
  performApplicationInitialization();
}

hv::ApplicationDelegate::TerminateReply HVAppDelegate::applicationShouldTerminate() {
  HV_ASSERT_MAIN_THREAD("the application delegate");
  return shutdown_->applicationShouldTerminate();
}

void HVAppDelegate::applicationWillTerminate() {
  HV_ASSERT_MAIN_THREAD("the application delegate");
  shutdown_->applicationWillTerminate();
}
void HVAppDelegate::applicationDidBecomeActive() {
  HV_ASSERT_MAIN_THREAD("the application delegate");
  shutdown_->applicationDidBecomeActive();
}
void HVAppDelegate::applicationDidResignActive() {
  HV_ASSERT_MAIN_THREAD("the application delegate");
  shutdown_->applicationDidResignActive();
}

bool HVAppDelegate::applicationOpenFile(const std::string&) { return true; }

void HVAppDelegate::performApplicationInitialization() { startup_->performApplicationInitialization(); }

std::shared_ptr<HVProcessManager> HVAppDelegate::processManager() const { return context_.processManager; }

void HVAppDelegate::handleScreenShareSettings() { lockdown_->handleScreenShareSettings(); }
void HVAppDelegate::configureScreenSharingSettings() { lockdown_->configureScreenSharingSettings(); }
void HVAppDelegate::configurePresentationOptions() { lockdown_->configurePresentationOptions(); }
void HVAppDelegate::screenParametersDidChange() { shutdown_->screenParametersDidChange(); }
