// A home with the prerequisites, the fake provider service, and a command runner of the
// test's own (its "osascript" answers the version scripts).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/service_fixture.h"
#include "hv/command_runner.h"
#include "services/HVLaunchScripts.h"

namespace extapptest {

class ExtAppFixture : public servicetest::ServiceFixture {
 protected:
  std::shared_ptr<hv::CommandRunner> runner = std::make_shared<hv::CommandRunner>();
  std::string installedVersion = "10.10";

  void SetUp() override {
    ServiceFixture::SetUp();
    hv::CommandRunner::setShared(runner);
    runner->registerSimulated("osascript", [this](const hv::SimulatedInvocation&) {
      hv::CommandResult result;
      result.standardOutput = installedVersion + "\n";
      return result;
    });
    HVSettings::settings().mutableDictionary().set("RemoteCEPErrorURL", fake->cepReportUrl());
  }
  hv::Dictionary settingsFile() const override {
    hv::Dictionary file = ServiceFixture::settingsFile();
    file.set("BackupPasswordConstant", kBackupConstant);
    return file;
  }
  static constexpr const char* kBackupConstant = "fifteen-chars!!";

  void TearDown() override {
    hv::CommandRunner::setShared(nullptr);
    ServiceFixture::TearDown();
  }

  // A script file in `folder`, mode 0755 unless given.
  static void writeScript(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
    servicetest::writeText(path.string(), "#!/bin/bash\n" + body + "\n");
    ::chmod(path.c_str(), mode);
  }

  HVScriptContext contextFor(const std::filesystem::path& folder) {
    HVScriptContext context;
    context.configurationFolder = folder.string() + "/";
    context.language = "ENU";
    context.applicationVersion = "2024";
    context.environment = "PROD";
    context.appName = "ExtApp";
    context.resultId = "R1";
    context.cepErrorURL = fake->cepReportUrl();
    context.serviceClient = client.get();
    context.timeout = hvtest::kHangGuardSeconds;  // a hang guard: a loaded machine starts bash slowly
    return context;
  }
};

}  // namespace extapptest
