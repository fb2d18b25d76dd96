// A main browser window on the simulated desktop: a bundle with the shipped pages, string
// tables and scripts, settings the test writes, the virtual clock, an exit path that records
// instead of ending the run, and the loopback fake of the provider's service for reports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/HVBrowserWKWindowController.h"
#include "browser/HVCertificatePinning.h"
#include "core/ExitCode.h"
#include "core/HVExitPath.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/OfflinePage.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/sim/desktop.h"
#include "hv/sim/web_engine_driver.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/build_paths.h"
#include "support/lockdown_doubles.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace browsertest {

// The exit path's steps as they were asked for.
struct RecordingExitPath : HVExitPath {
  std::vector<std::string> steps;
  std::vector<int32_t> codes;
  // The informative texts of the alerts, in order.
  std::vector<std::string> alertTexts;
  // Off for a real desktop, where nobody answers the dialog.
  bool runAlerts = true;
  void setExitCodeAndNotify(int32_t code) override {
    codes.push_back(code);
    ExitCode::init().setExitCode(code);
    steps.push_back("code " + std::to_string(code));
  }
  long runAlert(hv::Alert& alert) override {
    steps.push_back("alert " + alert.messageText);
    alertTexts.push_back(alert.informativeText);
    return runAlerts ? alert.runModal() : hv::kAlertFirstButtonReturn;
  }
  void wait(double seconds) override { steps.push_back("wait " + std::to_string(static_cast<int>(seconds))); }
  void terminate() override { steps.push_back("terminate"); }
};

inline constexpr const char* kSharedSecret = "Rk4vTq9WmZ2pXs7LcN3bHy8GdF5jQa1UeV6tKo0MwPr2SxYn4C";
inline constexpr const char* kCEPSecret = "Zc3Nw8Hq5Ty1Lm6Rb9Vx2Kd7Fp4Gs0Ja3Ue8Mi5Oh1Qn";
inline constexpr const char* kSalt = "salt-of-the-test-service";

// A service client whose configuration is the test's settings; reports go where the
// settings' error URL points.
struct ConfiguredService : HVServiceInterface {
  hv::Dictionary config;
  std::optional<hv::Dictionary> getConfiguration() override { return config; }
};

class BrowserWindowFixture : public ::testing::Test {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  // The real engine runs on real time.
  bool useVirtualClock = true;
  std::unique_ptr<hv::ScopedClock> scopedClock;
  hvtest::TempHome home;
  hvtest::TempDir dir;
  std::string bundle;
  bool online = true;
  std::vector<std::string> arguments{"/Applications/Halvane.app/Contents/MacOS/Halvane"};
  std::shared_ptr<RecordingExitPath> exitPath = std::make_shared<RecordingExitPath>();
  std::unique_ptr<hvtest::FakeProviderService> fake;
  std::shared_ptr<HVBrowserWKWindowController> controller;
  std::shared_ptr<HVStandInProcessManager> processManager = std::make_shared<HVStandInProcessManager>();
  ConfiguredService* service = nullptr;

  void SetUp() override {
    if (useVirtualClock) scopedClock = std::make_unique<hv::ScopedClock>(clock);
    hv::SimDesktop::shared().reset();
    hv::sim::resetWebEngines();
    hv::SystemLog::clearCaptured();
    bundle = (dir / "Halvane.app").string();
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"}, {"CFBundleShortVersionString", "3.1.0"}};
    write(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
    const std::filesystem::path shipped = std::filesystem::path(HV_SOURCE_DIR) / "resources/bundle";
    const std::filesystem::path resources = std::filesystem::path(bundle) / "Contents/Resources";
    std::filesystem::create_directories(resources);
    for (const char* item : {"html", "en.lproj", "ClipboardHandlers.js", "WKWebViewJSCalls.js", "replaceChildren.js",
                             "WebViewJavascriptBridge.js", "blobcheck32.png", "blobx32.png"})
      if (std::filesystem::exists(shipped / item))
        std::filesystem::copy(shipped / item, resources / item, std::filesystem::copy_options::recursive);
    hv::Bundle::setMainBundlePath(bundle);
    OfflinePage::sharedInstance();  // the store exists before the test's network flag replaces its own
    HVSettings::setInternetAvailableProvider([this] { return online; });
    HVSettings::host().arguments = [this] { return arguments; };
    HVSettings::host().checkInternetAvailability = [](const std::string&) {};
    ASSERT_TRUE(
        hv::files::setXattr(bundle, "com.apple.application-instance", hv::Data{'P', '-', 'E', '-', 'I', '-', 'C'})
            .ok());
    ExitCode::setShared(nullptr);
    installService();
    HVExitPath::setProvider([this] { return exitPath; });
    HVCertificatePinning::shared().reset();
    HVCertificatePinning::setProbe(nullptr);
    HVBrowserWKWindowController::resetProcessState();
    setSettings({});
  }

  void TearDown() override {
    // The page object holds the window it serves; the test's window ends with the test.
    HVJavaScriptAccessible::setBrowserWindowController(nullptr);
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    controller.reset();
    if (fake) {
      fake->stop();
      hv::HttpClient::shared().clearExtraCaFiles();
    }
    HVExitPath::setProvider(nullptr);
    HVCertificatePinning::setProbe(nullptr);
    HVServiceInterface::resetSharedInstance();
    HVSettings::setHost({});
    OfflinePage::sharedInstance().attachToSettings();
    hv::Bundle::setMainBundlePath("");
    HVSettings::resetSettings();
    ExitCode::setShared(nullptr);
    HVBrowserWKWindowController::resetProcessState();
    scopedClock.reset();
  }

  static void write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(hv::files::writeFile(path, text, {.mode = 0644, .atomic = false, .createParents = true}).ok());
  }

  // The settings: a home page plus the test's keys (a null value removes a key), served as
  // the remote configuration and, for offline starts, kept in the settings file too.
  void setSettings(hv::Dictionary keys) {
    hv::Dictionary settings{{"HomePage", "https://exam.example.com/start"}, {"FullScreenBrowserWindow", true}};
    for (const auto& [key, value] : keys) {
      if (value.isNull())
        settings.remove(key);
      else
        settings.set(key, value);
    }
    hv::Dictionary local = settings;
    local.set("RemoteConfigURL", "https://config.example.test/cfg");
    write(bundle + "/Contents/Resources/Settings.plist", hv::Value(local).toXMLPropertyList());
    service->config = settings;
    HVSettings::resetSettings();
  }

  void installService() {
    auto client = std::make_unique<ConfiguredService>();
    client->setSecretSource([](std::string_view key) -> std::optional<std::string> {
      if (key == HVSettings::kSharedSecretKey) return std::string(kSharedSecret);
      if (key == HVSettings::kCEPSecretKey) return std::string(kCEPSecret);
      return std::nullopt;
    });
    client->setRequestTimeout(hvtest::kHangGuardSeconds);  // real seconds, only a hang guard
    service = client.get();
    HVServiceInterface::setSharedInstance(std::move(client));
  }

  // Reports go to the loopback fake of the provider's service.
  void startService() {
    hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
    fake = std::make_unique<hvtest::FakeProviderService>(
        hvtest::FakeProviderService::Secrets{kSharedSecret, kCEPSecret, kSalt});
  }
  std::string errorURL() const { return fake->errorReportUrl(); }

  static HVScreen screen() { return HVScreen{hv::Rect{0, 0, 1440, 900}, "Main", 1}; }

  // A controller whose window is shown (the loading page, then the home page after 1 s).
  void showWindow(std::optional<std::string> html = std::nullopt) {
    controller = HVBrowserWKWindowController::create();
    controller->showFullscreenWindowOnScreen(screen(), std::move(html));
  }
  hv::sim::WebEngineDriver driver() { return hv::sim::WebEngineDriver(controller->webView()->engine()); }
  std::vector<std::string> loadedURLs() {
    std::vector<std::string> urls;
    for (const auto& r : driver().loadedRequests()) urls.push_back(r.url);
    return urls;
  }
  // Finishes the home page so the window counts its main page as loaded.
  void finishHomePage() {
    clock->advance(1.0);
    hv::RunLoop::current().runFor(0);
    driver().navigate({controller->homePageURLString()});
  }
};

}  // namespace browsertest
