// A bundle, a settings store, the fake provider service as the error-report peer, a
// virtual clock, a fresh simulated desktop and real child processes with chosen names.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/HVSettings.h"
#include "core/service_fixture.h"
#include "hv/clock.h"
#include "hv/notification_center.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/NBProcessInfo.h"
#include "lockdown/named_processes.h"

namespace lockdowntest {

struct Posted {
  std::string name;
  hv::Value userInfo;
};

class ProcessManagerFixture : public servicetest::ServiceFixture {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::unique_ptr<hv::ScopedClock> scopedClock;
  NamedProcesses children;
  std::shared_ptr<HVProcessManager> manager;
  std::vector<Posted> posted;
  std::vector<std::shared_ptr<hv::Window>> windows;

  void SetUp() override {
    scopedClock = std::make_unique<hv::ScopedClock>(clock);
    ServiceFixture::SetUp();
    goOnline();
    NBProcessInfo::setShared(nullptr);
    // The settings' name rules see the real process list, as in the program.
    HVSettings::host().runningProcesses = [] {
      std::vector<HVRunningProcess> running;
      for (const NBProcess& p : NBProcessInfo::sharedProcessInfo().allProcesses())
        running.push_back({p.pid, p.appName});
      return running;
    };
    // This test program stands where the browser's own executable would.
    setting("PermittedApplications", list({"lockdown_tests"}));
    manager = std::make_shared<HVProcessManager>();
    observer =
        hv::NotificationCenter::defaultCenter().addObserver("", manager.get(), [this](const hv::Notification& n) {
          posted.push_back({n.name, n.userInfo});
        });
  }

  void TearDown() override {
    hv::NotificationCenter::defaultCenter().removeObserver(observer);
    if (manager) manager->stopProcessManager();
    manager.reset();
    for (auto& w : windows) w->close();
    HVSettings::setHost({});
    HVServiceInterface::resetSharedInstance();
    ServiceFixture::TearDown();
    hv::SimDesktop::shared().reset();
    scopedClock.reset();
  }

  // A store that loaded its configuration from the fake service, so the rules that are
  // off without internet are in force.
  void goOnline() {
    hv::Dictionary local{{"RemoteConfigURL", fake->configurationUrl()},
                         {"Enc", "1"},
                         {"hashSalt", servicetest::kSalt},
                         {"ServiceSharedSecret", servicetest::kSharedSecret},
                         {"ServiceCEPSecret", servicetest::kCEPSecret}};
    servicetest::writeText(bundle + "/Contents/Resources/Settings.plist", hv::Value(local).toXMLPropertyList());
    std::string identity = "PRG-ENV-INST-CAND";
    ASSERT_TRUE(
        hv::files::setXattr(bundle, "com.apple.application-instance", hv::Data(identity.begin(), identity.end())).ok());
    HVSettings::setInternetAvailableProvider([] { return true; });
    HVServiceInterface::setSharedInstance(makeClient());
    HVSettings::resetSettings();
    HVServiceInterface::setSharedInstance(makeClient());
  }

  void setting(const std::string& key, hv::Value value) {
    HVSettings::settings().mutableDictionary().set(key, std::move(value));
  }

  // A name no parallel run of these tests uses: test processes run side by side.
  static std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

  static hv::Value list(std::vector<std::string> names) {
    hv::Array a;
    for (auto& n : names) a.emplace_back(n);
    return hv::Value(std::move(a));
  }

  // A real child shown on the desktop as a foreground application.
  pid_t startApplication(const std::string& name) {
    pid_t pid = children.start(name);
    hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{name, "com.example." + name, pid});
    return pid;
  }

  // The browser's full-screen window, as the window controller shows it.
  void showBrowserWindow(int level = 0) {
    auto w = hv::Window::create("Halvane", hv::Rect{0, 0, 1512, 982});
    w->setLevel(level);
    w->makeKeyAndOrderFront();
    windows.push_back(w);
  }

  std::vector<std::string> postedNames() const {
    std::vector<std::string> names;
    for (const Posted& p : posted) names.push_back(p.name);
    return names;
  }

  // A record equal to every record of that pid.
  static NBProcess byPid(pid_t pid) {
    NBProcess p;
    p.pid = pid;
    return p;
  }

  static std::optional<NBProcess> find(const std::vector<NBProcess>& list, pid_t pid) {
    for (const NBProcess& p : list)
      if (p.pid == pid) return p;
    return std::nullopt;
  }

 private:
  hv::NotificationCenter::ObserverId observer = 0;
};

}  // namespace lockdowntest
