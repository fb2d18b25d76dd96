#include "app/HVLockdownWatchers.h"

#include <memory>

#include "lockdown/DockManager.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/HVErrorWatchers.h"
#include "lockdown/HVLidCloseDetection.h"
#include "lockdown/NetworkInfo.h"
#include "scripting/HVPageServices.h"

namespace {

class LockdownEventSources : public HVPageEventSources {
 public:
  void startErrorWatchers() override { HVErrorWatchers::startAll(); }
  std::optional<hv::Value> startRegisterNetworkCallBack() override {
    return hv::Value(NetworkInfo::sharedInstance().startRegisterNetworkCallBack());
  }
  std::optional<hv::Value> registerBatteryNotifications() override {
    return DockManager::sharedInstance()->registerBatteryNotifications();
  }
};

}  // namespace

void HVInstallLockdownWatchers() {
  LidCloseDetection::setFactory([] { return std::make_shared<HVLidCloseDetection>(); });
  DockManager::setShared(std::make_shared<HVDockPanel>());
  HVPageEventSources::setShared(std::make_shared<LockdownEventSources>());
}
