// The real application delegate on the simulated desktop, in a temporary home, with a
// bundle laid out as the program runs from and a virtual clock. The network is whatever
// the test says; a network start talks to the loopback fake of the provider's service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HVAppDelegate.h"
#include "app/HVApplication.h"
#include "app/HVLockdownSequence.h"
#include "app/HVOfflineStoreAccess.h"
#include "app/HVSecuritySetup.h"
#include "app/HVServiceWiring.h"
#include "app/HVStartupSequence.h"
#include "app/HVUpdateCheck.h"
#include "browser/HVLocalServerAddressWindowController.h"
#include "browser/HVMainBrowserWindowController.h"
#include "core/ExitCode.h"
#include "core/HVCacheManager.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "core/OfflinePage.h"
#include "core/service_fixture.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/paths.h"
#include "hv/sim/desktop.h"
#include "hv/sim/preference_tools.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVBlackoutWindowController.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/HVSnapshotManager.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/LidCloseDetection.h"
#include "lockdown/NBProcessInfo.h"
#include "support/build_paths.h"
#include "support/call_recorder.h"
#include "support/lockdown_doubles.h"
#include "support/lockdown_stand_ins.h"
#include "support/monitor_stand_in.h"
#include "support/stand_in_browser_window_controller.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace delegatetest {

inline constexpr const char* kStoredPage = "<html><body>stored page</body></html>";

// What the doubles record when the delegate's steps run: the security set-up ends by
// starting the snapshot watcher, the permission step asks for the microphone and camera,
// the lockdown sequence starts the system lockdown, the screen-share step asks whether a
// screen watcher is present (when the settings end the run for one), the screen-sharing
// step sets the window's sharing type, and the panel step shows the system panel (when
// the settings ask for it).
inline constexpr const char* kSecuritySetupRan = "HVSnapshotManager.startWatching";
inline constexpr const char* kMediaPermissionsAsked = "HVMediaAuthorization.status";
inline constexpr const char* kLockdownStarted = "HVSystemLockdown.startLockdown";
inline constexpr const char* kScreenWatcherAsked = "ScreenWatcher.present";
inline constexpr const char* kScreenSharingSet = "HVMainBrowserWindowController.setSharingType";
inline constexpr const char* kPanelShown = "DockManager.SystemPanel";

// The real system lockdown, noting when the delegate starts and stops it.
class RecordingSystemLockdown : public HVSystemLockdown {
 public:
  void startLockdown() override {
    HVCallRecorder::shared().record("HVSystemLockdown.startLockdown");
    HVSystemLockdown::startLockdown();
  }
  void stopLockdown() override {
    HVCallRecorder::shared().record("HVSystemLockdown.stopLockdown");
    HVSystemLockdown::stopLockdown();
  }
};

class DelegateFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::TempDir dir;
  std::string bundle;
  std::string exitLog;
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::unique_ptr<hv::ScopedClock> scopedClock;

  bool online = false;
  std::optional<std::string> storedPage = std::string(kStoredPage);
  int storeCalls = 0;
  std::vector<std::string> arguments{"/Applications/Halvane.app/Contents/MacOS/Halvane"};

  std::unique_ptr<hvtest::FakeProviderService> fake;
  std::unique_ptr<HVApplication> app;
  std::shared_ptr<HVAppDelegate> delegate;
  bool terminated = false;
  bool recordsPrinted = false;
  double lastLaunchSeconds = 0;

  void SetUp() override {
    scopedClock = std::make_unique<hv::ScopedClock>(clock);
    hv::SimDesktop::shared().reset();
    HVCallRecorder::shared().clear();
    HVStartupState::reset();
    LidCloseDetection::setLidClosed(false);
    ExitCode::setShared(nullptr);
    HVSystemServices::setShared(nullptr);
    NBProcessInfo::setShared(nullptr);
    DockManager::setShared(std::make_shared<HVStandInDockManager>());
    resetFactories();
    HVLockdownSequence::setMediaAuthorization(HVRecordingMediaAuthorization());
    HVLockdownSequence::setScreenWatcherPresent(HVRecordingScreenWatcherCheck());
    // The monitor stand-in is a process this machine starts, however loaded: a start waits for
    // its word as long as the tests' hang guard, not the program's own real-time bound.
    HVSecuritySetup::setMonitorWatchWait(hvtest::kHangGuardSeconds);
    hv::sim::registerPreferenceTools(hv::CommandRunner::shared());

    bundle = (dir / "Halvane.app").string();
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"},
                        {"CFBundleIdentifier", "com.orn.halvane"},
                        {"CFBundleDisplayName", "Halvane"},
                        {"CFBundleShortVersionString", "3.1.0"}};
    write(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
    // The monitor (its agent's template below): a start with network loads it, a real
    // process that says it watches and ends at once, as no lockdown begins without it.
    const std::string monitor = bundle + "/Contents/MacOS/Halvane Monitor.app/Contents/MacOS/Halvane Monitor";
    write(monitor, hvtest::monitorStandInScript());
    ASSERT_TRUE(hv::files::setMode(monitor, 0755).ok());
    // The shipped string tables, so alerts show the texts the program ships.
    std::string strings = std::string(HV_SOURCE_DIR) + "/resources/bundle/en.lproj/Localizable.strings";
    ASSERT_TRUE(hv::files::createDirectory(bundle + "/Contents/Resources/en.lproj").ok());
    ASSERT_TRUE(hv::files::copy(strings, bundle + "/Contents/Resources/en.lproj/Localizable.strings").ok());
    ASSERT_TRUE(hv::files::copy(std::string(HV_SOURCE_DIR) + "/resources/bundle/Halvane Monitor.plist",
                                bundle + "/Contents/Resources/Halvane Monitor.plist")
                    .ok());
    hv::Bundle::setMainBundlePath(bundle);
    exitLog = (home / "exit-code.txt").string();

    // The store exists before the test's network flag is installed over its own.
    OfflinePage::sharedInstance();
    HVSettings::setInternetAvailableProvider([this] { return online; });
    HVSettings::host().arguments = [this] { return arguments; };
    HVOfflineStoreAccess access;
    access.isNetworkActive = [this] { return online; };
    access.offlinePageText = [this](const HVLaunchIdentity&) { return storedPage; };
    access.storeOfflinePage = [this] { ++storeCalls; };
    HVOfflineStoreAccess::set(std::move(access));
    freshServiceClient();
  }

  void TearDown() override {
    printStartRecordsOnce();
    delegate.reset();
    app.reset();
    if (fake) fake->stop();
    HVOfflineStoreAccess::reset();
    HVSettings::setHost({});
    OfflinePage::sharedInstance().attachToSettings();
    HVServiceInterface::resetSharedInstance();
    hv::Bundle::setMainBundlePath("");
    HVSettings::resetSettings();
    resetFactories();
    HVSystemServices::setShared(nullptr);
    NBProcessInfo::setShared(nullptr);
    DockManager::setShared(std::make_shared<HVStandInDockManager>());
    HVStartupState::reset();
    ExitCode::setShared(nullptr);
    HVLockdownSequence::setMediaAuthorization(std::nullopt);
    HVLockdownSequence::setScreenWatcherPresent(nullptr);
    HVSecuritySetup::setMonitorWatchWait(HVSecuritySetup::kMonitorWatchWait);
    scopedClock.reset();
  }

  // What a failed start leaves, printed before its temporary home goes: the commands it ran
  // (the monitor's agent among them), the monitor's and the agent table's records, and the
  // program's logs.
  void printStartRecordsOnce() {
    if (!HasFailure() || recordsPrinted) return;
    recordsPrinted = true;
    std::cerr << "last launch took " << lastLaunchSeconds << " s of real time\n";
    const std::vector<hv::CommandRecord> history = hv::CommandRunner::shared().history();
    for (size_t i = history.size() > 80 ? history.size() - 80 : 0; i < history.size(); ++i) {
      const hv::CommandRecord& r = history[i];
      std::cerr << "command: " << r.program;
      for (const std::string& argument : r.arguments) std::cerr << ' ' << argument;
      std::cerr << " -> " << (r.exitStatus ? std::to_string(*r.exitStatus) : std::string("none")) << '\n';
    }
    for (const char* folder : {"Library/Application Support/ORN", ".hv-sim", "Library/Logs"}) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(home / folder, error))
        if (entry.is_regular_file())
          std::cerr << "----- " << entry.path().string() << '\n' << hvtest::readWholeFile(entry.path()) << '\n';
    }
  }

  // For a table of cases in one test: a clean home, bundle and state for the next case.
  void freshCase() {
    TearDown();
    for (const std::filesystem::path* folder : {&home.path(), &dir.path()})
      for (const auto& entry : std::filesystem::directory_iterator(*folder)) std::filesystem::remove_all(entry.path());
    terminated = false;
    online = false;
    storeCalls = 0;
    SetUp();
  }

  static void resetFactories() {
    HVProcessManager::setFactory(nullptr);
    HVSystemLockdown::setFactory([] { return std::make_shared<RecordingSystemLockdown>(); });
    LidCloseDetection::setFactory([] { return std::make_shared<HVStandInLidCloseDetection>(); });
    HVSnapshotManager::setFactory(nullptr);
    HVBlackoutWindowController::setFactory(nullptr);
    HVNonPermittedAppWindowController::setFactory(nullptr);
    installLockdownDoubles();
    // The core's tests record what the delegate asks of its browser window.
    HVMainBrowserWindowController::setFactory(
        [](HVBrowserEngine engine) { return std::make_shared<HVStandInBrowserWindowController>(engine); });
    HVLocalServerAddressWindowController::setFactory(nullptr);
    HVCacheManager::setFactory(nullptr);
  }

  static void write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(hv::files::writeFile(path, text, {.mode = 0644, .atomic = false, .createParents = true}).ok());
  }

  // The bundle's settings file for a start without network (its values stay in force).
  void offlineSettings(hv::Dictionary settings = {}) {
    online = false;
    settings.set("ExitLog", exitLog);
    write(bundle + "/Contents/Resources/Settings.plist", hv::Value(settings).toXMLPropertyList());
    HVSettings::resetSettings();
  }

  // A settings file that names the fake service, a launch identity, and the service's
  // configuration (with the exit-code file) for a start with network.
  void onlineSettings(hv::Dictionary configuration = {}, const char* identity = "PRG-ENV-INST-CAND",
                      std::vector<hvtest::ServiceFault> faults = {}) {
    online = true;
    // Added here each time: other tests may have cleared the client's extra CA files.
    const std::string ca = hvtest::TestCertificates::shared().caFile;
    std::vector<std::string> trusted = hv::HttpClient::shared().extraCaFiles();
    if (std::find(trusted.begin(), trusted.end(), ca) == trusted.end()) hv::HttpClient::shared().addExtraCaFile(ca);
    fake = std::make_unique<hvtest::FakeProviderService>(
        hvtest::FakeProviderService::Secrets{servicetest::kSharedSecret, servicetest::kCEPSecret, servicetest::kSalt});
    if (!configuration.contains("ExitLog")) configuration.set("ExitLog", exitLog);
    fake->setConfiguration(std::move(configuration));
    if (!faults.empty()) fake->planConnections(std::move(faults));
    hv::Dictionary local{{"RemoteConfigURL", fake->configurationUrl()},
                         {"Enc", "1"},
                         {"hashSalt", servicetest::kSalt},
                         {"ServiceSharedSecret", servicetest::kSharedSecret},
                         {"ServiceCEPSecret", servicetest::kCEPSecret},
                         // In force when no configuration arrives.
                         {"ExitLog", exitLog}};
    write(bundle + "/Contents/Resources/Settings.plist", hv::Value(local).toXMLPropertyList());
    if (identity) {
      std::string text = identity;
      ASSERT_TRUE(
          hv::files::setXattr(bundle, "com.apple.application-instance", hv::Data(text.begin(), text.end())).ok());
    }
    freshServiceClient();
    HVSettings::resetSettings();
  }

  // The program's shared service client, new, whose requests to the fake end at the tests'
  // hang guard rather than at the program's own time-out.
  static void freshServiceClient() {
    HVServiceInterface::resetSharedInstance();
    HVServiceInterface::sharedInstance().setRequestTimeout(hvtest::kHangGuardSeconds);
  }

  // Launches the program's delegate, opened by a launch link when one is given; answers
  // whether the run ended during the start-up.
  bool launch(const std::optional<std::string>& link = std::nullopt) {
    app = std::make_unique<HVApplication>();
    app->setArguments(arguments);
    if (link) {
      EXPECT_TRUE(hv::AppleEventManager::shared().dispatch(hv::AppleEvent::getURL(*link)));
    }
    // The program wires the exit path and the launch-link check once, before its delegate.
    static const bool wired = (HVInstallApplicationSeams(), true);
    (void)wired;
    delegate = std::make_shared<HVAppDelegate>();
    app->setDelegate(delegate);
    const auto started = std::chrono::steady_clock::now();
    try {
      app->finishLaunching();
    } catch (const hv::ApplicationTerminated&) {
      terminated = true;
    }
    lastLaunchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return terminated;
  }

  // Ends a running program the normal way (as Ctrl-C or SIGTERM would).
  void quit() {
    try {
      app->terminate();
    } catch (const hv::ApplicationTerminated&) {
      terminated = true;
    }
  }

  std::optional<std::string> exitCode() const {
    hv::Result<std::string> text = hv::files::readText(exitLog);
    if (!text.ok()) return std::nullopt;
    return *text;
  }

  std::string guardPath() const { return HVStartupSequence::relaunchGuardPath(); }

  HVStandInBrowserWindowController* controller() const {
    return dynamic_cast<HVStandInBrowserWindowController*>(delegate->context().mainBrowserWindowController.get());
  }

  std::vector<hv::ShownAlert> alerts() const { return hv::SimDesktop::shared().shownAlerts(); }

  bool recorded(const std::string& call) const { return HVCallRecorder::shared().contains(call); }

  void answerAlerts(std::initializer_list<const char*> buttons) {
    for (const char* b : buttons) hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed(b));
  }
};

}  // namespace delegatetest
