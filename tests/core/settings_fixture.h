// A bundle in the layout the program runs from, in a temporary folder, with the
// settings store's neighbours replaced by plain test doubles.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/files.h"
#include "hv/notification_center.h"
#include "support/temp_home.h"

namespace settingstest {

// A service client whose configuration fetch answers what the test scripted.
class FakeService : public HVServiceInterface {
 public:
  // Returned by every fetch; nullopt stands for a fetch that brought no configuration.
  std::optional<hv::Dictionary> config;
  bool answerServerError = false;
  bool answerTLSError = false;
  int fetches = 0;

  // Counts each call and, when the test asks, sets serveError_ or tlsErrorB_ before returning the
  // scripted answer. Neither flag is cleared here, so once set it stays set for later fetches on
  // the same object.
  std::optional<hv::Dictionary> getConfiguration() override {
    ++fetches;
    if (answerServerError) serveError_ = true;
    if (answerTLSError) tlsErrorB_ = true;
    return config;
  }
};

// A 46-character Base64 key, as the settings file cipher takes it.
inline constexpr const char* kTestKey = "q83vEjRWeJq8NzAvYWJjZGVmZ2hpamtsbW5vcHFyc3R1dn";

// The shared secret the bundle ships.
inline constexpr const char* kShippedSecret = "Rk6lNg6PsC9hOi4FlX8hSf4UxS1gEy9OcK2pUb1PbZw7TlGc7H";

// One notification kept by the fixture's observer, with its name and user info.
struct Posted {
  std::string name;
  hv::Value userInfo;
};

class SettingsFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::TempDir dir;
  std::string bundle;
  std::string resources;

  // What the host reports as the command line; a test may replace it before building a store.
  std::vector<std::string> args{"/Applications/Halvane.app/Contents/MacOS/Halvane"};
  bool internet = true;
  bool lockdown = false;
  std::vector<HVRunningProcess> running;
  std::map<std::string, std::string> messages;
  std::vector<std::string> internetChecks;
  std::optional<std::string> launcherPath;
  std::vector<Posted> posted;
  // Not owned: SetUp moves the object into HVServiceInterface's shared instance, and TearDown
  // resets that instance, after which this pointer must not be used.
  FakeService* service = nullptr;

  void SetUp() override {
    bundle = (dir / "Halvane.app").string();
    resources = bundle + "/Contents/Resources";
    ASSERT_TRUE(hv::files::createDirectory(resources).ok());
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"},
                        {"CFBundleShortVersionString", "3.1.0"},
                        {"CFBundleIconFile", "AppIcon.icns"}};
    writeFile(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
    hv::Dictionary languages{{"DefaultLanguage", "ENU"},
                             {"LanguageMappings", hv::Dictionary{{"fr", "FRA"}, {"fr-CA", "FRC"}, {"de", "DEU"}}}};
    writeFile(resources + "/Languages.plist", hv::Value(languages).toXMLPropertyList());
    hv::Bundle::setMainBundlePath(bundle);

    auto fake = std::make_unique<FakeService>();
    service = fake.get();
    HVServiceInterface::setSharedInstance(std::move(fake));

    // Each callback reads a fixture field through this, so a test changes what the store sees by
    // assigning the field. TearDown replaces the host with an empty one before the fixture is
    // destroyed.
    HVSettingsHost host;
    host.arguments = [this] { return args; };
    host.isInternetActive = [this] { return internet; };
    host.checkInternetAvailability = [this](const std::string& h) { internetChecks.push_back(h); };
    host.accessibilityLockdownOn = [this] { return lockdown; };
    host.runningProcesses = [this] { return running; };
    host.messageForKey = [this](const std::string& key) -> std::optional<std::string> {
      auto it = messages.find(key);
      return it == messages.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    host.systemUUID = [] { return std::optional<std::string>("5D1C2A3B-0000-4000-8000-00000000ABCD"); };
    host.preferredLanguages = [] { return std::vector<std::string>{"fr-CA"}; };
    host.applicationPathForBundleID = [this](const std::string&) { return launcherPath; };
    host.isValidURL = [](const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; };
    host.isHostAccessible = [](const std::string& url) { return url.find("reachable") != std::string::npos; };
    HVSettings::setHost(std::move(host));

    // An empty name and a null sender subscribe to all notifications; only these three names are
    // kept.
    observer = hv::NotificationCenter::defaultCenter().addObserver("", nullptr, [this](const hv::Notification& n) {
      if (n.name == kHVSettingsExternalConfigFailed || n.name == kHVSettingsServerError ||
          n.name == kSecureConnectionFailed)
        posted.push_back({n.name, n.userInfo});
    });
  }

  void TearDown() override {
    // Removed first, since the callback captures this fixture.
    hv::NotificationCenter::defaultCenter().removeObserver(observer);
    HVSettings::setHost({});
    HVServiceInterface::resetSharedInstance();
    hv::Bundle::setMainBundlePath("");
  }

  static void writeFile(const std::string& path, std::string_view text) {
    ASSERT_TRUE(hv::files::writeFile(path, text, {.mode = 0644, .atomic = false, .createParents = true}).ok());
  }

  void writeSettings(const hv::Dictionary& settings) {
    writeFile(resources + "/Settings.plist", hv::Value(settings).toXMLPropertyList());
  }

  // Splits the key into characters 0–9, 10–29 and 30 onward, so a 46-character key gives pieces of
  // 10, 20 and 16. A key shorter than 30 characters makes substr throw std::out_of_range.
  void writeKeyResource(std::string_view key) {
    hv::Dictionary pieces{{"Piece1", std::string(key.substr(0, 10))},
                          {"Piece2", std::string(key.substr(10, 20))},
                          {"Piece3", std::string(key.substr(30))}};
    writeFile(resources + "/SettingsKey.plist", hv::Value(pieces).toXMLPropertyList());
  }

  // Enciphers the binary property list with RC4 under the Base64-decoded key and writes the raw
  // bytes over Settings.plist. The key defaults to kTestKey, and a test may pass another.
  void writeEncipheredSettings(const hv::Dictionary& settings, std::string_view key = kTestKey) {
    hv::Data plain = hv::Value(settings).toBinaryPropertyList();
    std::optional<hv::Data> cipher = hv::crypto::rc4(plain, hv::crypto::base64DecodeLenient(key));
    ASSERT_TRUE(cipher);
    ASSERT_TRUE(hv::files::writeFile(resources + "/Settings.plist", *cipher).ok());
  }

  // The identity is stored in an extended attribute of the bundle folder, not in a file.
  void setIdentity(std::string_view text) {
    hv::Data bytes(text.begin(), text.end());
    ASSERT_TRUE(hv::files::setXattr(bundle, "com.apple.application-instance", bytes).ok());
  }

  // A store whose local file names a configuration service, with an identity, that
  // receives `config` from the service while online.
  std::unique_ptr<HVSettings> loadRemote(hv::Dictionary config, hv::Dictionary local = {}) {
    // Only absent keys are filled, so a test can supply its own URL or secret.
    if (!local.contains("RemoteConfigURL")) local.set("RemoteConfigURL", "https://config.example.test/cfg");
    if (!local.contains("ServiceSharedSecret")) local.set("ServiceSharedSecret", kShippedSecret);
    writeSettings(local);
    setIdentity("PRG-ENV-INST-CAND");
    service->config = std::move(config);
    // Each call builds a new store, separate from the shared one.
    return std::make_unique<HVSettings>();
  }

  // The shared store goes online with an identity and takes `config` from the service in
  // place of the local settings.
  void useRemoteSettings(hv::Dictionary config) {
    // The local file names only the service URL. The service is scripted before resetSettings, so
    // the shared store's load takes this config; the assert ends the test if the store did not
    // come online.
    writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}});
    setIdentity("PRG-ENV-INST-CAND");
    service->config = std::move(config);
    HVSettings::resetSettings();
    ASSERT_TRUE(HVSettings::settings().isOnline());
  }

  std::vector<std::string> postedNames() const {
    // Names in the order they were posted.
    std::vector<std::string> names;
    for (const Posted& p : posted) names.push_back(p.name);
    return names;
  }

 private:
  hv::NotificationCenter::ObserverId observer = 0;
};

}  // namespace settingstest
