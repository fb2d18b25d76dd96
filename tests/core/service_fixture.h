// A service client talking to the loopback fake of the provider's service over real
// sockets (https with the test certificates, and plain http on the same port).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/sim/desktop.h"
#include "hv/system_log.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace servicetest {

// The values the bundle ships.
inline constexpr const char* kSharedSecret = "Rk4vTq9WmZ2pXs7LcN3bHy8GdF5jQa1UeV6tKo0MwPr2SxYn4C";
inline constexpr const char* kCEPSecret = "Zc3Nw8Hq5Ty1Lm6Rb9Vx2Kd7Fp4Gs0Ja3Ue8Mi5Oh1Qn";
// A salt of the configuration hash that differs from the shared secret.
inline constexpr const char* kSalt = "salt-of-the-test-service";

// Every time: a test before may have cleared the shared client's files (adding is idempotent).
inline void trustTestCertificates() {
  hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
}

inline void writeText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(hv::files::writeFile(path, text, {.mode = 0644, .atomic = false, .createParents = true}).ok());
}

class ServiceFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::TempDir dir;
  std::string bundle;
  std::unique_ptr<hvtest::FakeProviderService> fake;
  std::unique_ptr<HVServiceInterface> client;
  std::vector<std::string> sessionTexts;

  void SetUp() override {
    trustTestCertificates();
    hv::SimDesktop::shared().reset();
    hv::SystemLog::clearCaptured();
    bundle = (dir / "Halvane.app").string();
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"}, {"CFBundleShortVersionString", "3.1.0"}};
    writeText(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
    writeText(bundle + "/Contents/Resources/Settings.plist", hv::Value(settingsFile()).toXMLPropertyList());
    hv::Bundle::setMainBundlePath(bundle);
    // A settings store without a configuration service: the reports read it.
    HVSettings::resetSettings();
    fake = std::make_unique<hvtest::FakeProviderService>(
        hvtest::FakeProviderService::Secrets{kSharedSecret, kCEPSecret, kSalt});
    fake->setConfiguration(hv::Dictionary{{"HomePage", "https://exam.test/start"}, {"LogLevel", 1}});
    client = makeClient();
  }

  void TearDown() override {
    fake->stop();
    hv::Bundle::setMainBundlePath("");
    HVSettings::resetSettings();
  }

  virtual hv::Dictionary settingsFile() const { return {{"ServiceSharedSecret", kSharedSecret}}; }

  // A client with a launch identity, pointed at the fake, whose fallback domain is
  // "localhost" (the same server under another host name).
  std::unique_ptr<HVServiceInterface> makeClient() {
    auto c = std::make_unique<HVServiceInterface>();
    c->setSecretSource([](std::string_view key) -> std::optional<std::string> {
      if (key == HVSettings::kSharedSecretKey) return std::string(kSharedSecret);
      if (key == HVSettings::kCEPSecretKey) return std::string(kCEPSecret);
      return std::nullopt;
    });
    c->setSalt(kSalt);
    c->setConfigURL(fake->configurationUrl());
    c->setErrorURL(fake->errorReportUrl());
    c->setCEPErrorURL(fake->cepReportUrl());
    c->setFallBackDomain("localhost");
    c->setAgentIdentifier("Halvane");
    c->setEnvironment("ENV");
    c->setProgram("PRG");
    c->setInstitution("INST");
    c->setCandidate("CAND");
    c->setLanguage("ENU");
    c->setVersion("3.1.0");
    c->setFingerPrint("FP-1");
    // The client's own time-out ends a request that hangs; on a loaded machine a TLS request to
    // the fake takes seconds. A test of the time-out sets a short one itself.
    c->setRequestTimeout(hvtest::kHangGuardSeconds);
    c->setSessionPropertiesHandler([this](const std::string& text) { sessionTexts.push_back(text); });
    return c;
  }

  std::string fakeHost() const { return "127.0.0.1:" + std::to_string(fake->port()); }
  std::string fallbackHost() const { return "localhost:" + std::to_string(fake->port()); }
};

}  // namespace servicetest
