// A bundle with the settings the page services read, a temporary home and system root,
// and the loopback fake of the provider's service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "fixtures/fake_service/fake_data_files.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/paths.h"
#include "hv/sim/desktop.h"
#include "services/DataFileSyncState.h"
#include "services/HVPageSession.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"

namespace servicestest {

// The values the bundle ships.
inline constexpr const char* kSharedSecret = "Rk6lNg6PsC9hOi4FlX8hSf4UxS1gEy9OcK2pUb1PbZw7TlGc7H";
// This salt is set both on the fake's data files and as the settings' StringHashSalt.
inline constexpr const char* kRequestSalt =
    "Vq7#mLp2&Xr9$Tz4^Kd8%Nw3%Hs6#Jb1&Yc5$Fg0^Ue7#Ri2%Oa9#Wl4&Mn8$Qe3^Zt6&Pk1%Gh5#Dv0&Sx7$Cy2^Bu9$Lf4%Ij8";

// Files are written with mode 0644, not atomically, and missing folders are created. On failure
// the ASSERT ends only this helper, not the calling test.
inline void writeText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(hv::files::writeFile(path, text, {.mode = 0644, .atomic = false, .createParents = true}).ok()) << path;
}

// A missing or unreadable file reads as a marker text, so a comparison fails showing that marker
// rather than an empty string.
inline std::string readText(const std::string& path) {
  hv::Result<std::string> text = hv::files::readText(path);
  return text ? *text : std::string("<unreadable>");
}

class ServicesFixture : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  hvtest::TempDir dir;
  std::string bundle;
  std::string systemRoot;
  std::unique_ptr<hvtest::FakeProviderService> fake;

  void SetUp() override {
    // The static's initializer runs once per process, so the test CA is added to the shared HTTP
    // client only once.
    static const bool trusted = [] {
      hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
      return true;
    }();
    (void)trusted;
    // The simulated desktop is reset so that alerts from earlier tests are not counted.
    hv::SimDesktop::shared().reset();
    systemRoot = (dir / "root").string();
    hv::Paths::setSystemRoot(systemRoot);
    bundle = (dir / "Halvane.app").string();
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"}, {"CFBundleShortVersionString", "3.1.0"}};
    writeText(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList());
    // The settings file is written before the bundle becomes the main bundle, and the settings and
    // service singletons are rebuilt after that.
    writeSettings(hv::Dictionary());
    hv::Bundle::setMainBundlePath(bundle);
    HVSettings::resetSettings();
    HVServiceInterface::resetSharedInstance();
    HVDisplayableTextMessages::setSharedTextMessages(nullptr);
    // The fake shares the bundle's secret.
    fake = std::make_unique<hvtest::FakeProviderService>(
        hvtest::FakeProviderService::Secrets{kSharedSecret, "cep", "salt"});
    fake->dataFiles().setSalt(kRequestSalt);
    // The page session outlives each test, so its sync state is cleared here.
    resetSyncState();
  }

  void TearDown() override {
    // The fake is stopped before the bundle path, the settings and the system root are undone.
    fake->stop();
    hv::Bundle::setMainBundlePath("");
    HVSettings::resetSettings();
    HVServiceInterface::resetSharedInstance();
    hv::Paths::setSystemRoot("");
  }

  // The bundle's settings file: the shipped secrets, an identity, and `extra` on top.
  void writeSettings(const hv::Dictionary& extra) {
    hv::Dictionary settings{{"ServiceSharedSecret", kSharedSecret},
                            {"StringHashSalt", kRequestSalt},
                            {"Environment", "QAT"},
                            {"Programid", "PRG1"},
                            {"Institutionid", "INST"},
                            {"Candidateid", "CAND"},
                            {"Language", "ENU"}};
    // Entries in extra replace base entries that have the same key.
    for (const auto& [key, value] : extra) settings.set(key, value);
    writeText(bundle + "/Contents/Resources/Settings.plist", hv::Value(settings).toXMLPropertyList());
  }

  // Rewrites the settings file and rebuilds the store from it.
  void useSettings(const hv::Dictionary& extra) {
    writeSettings(extra);
    // The store is rebuilt so that the rewritten file takes effect.
    HVSettings::resetSettings();
  }

  static void resetSyncState() {
    DataFileSyncState& state = HVPageSession::current().dataFiles;
    state.folder.clear();
    state.destinationPath.clear();
    state.folderGuid.reset();
    state.fileGuid.clear();
    state.directTransfer = false;
    state.downloadRef.reset();
    state.partialDownload.clear();
    state.partialPass = false;
    state.failed = false;
    state.finished = false;
    state.succeeded = false;
    state.testName.clear();
    state.pageBaseUrl.reset();
  }

  // Every regular file below the temporary folder but outside the system root's exam
  // files and the home: what a sync must never write.
  std::string examFiles() const { return systemRoot + "/Users/Shared/ORN/Exam Files"; }
  // The fake's address is joined with the configuration page's path.
  std::string baseUrl() const { return fake->baseUrl() + "/Mac/GetConfiguration.aspx"; }
};

}  // namespace servicestest
