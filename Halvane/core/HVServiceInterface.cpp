// The service client's shared instance and its launch identity. The requests
// themselves (signing, transport, fallback chain) are built on top of this.
#include "core/HVServiceInterface.h"

#include "core/MLog.h"

namespace {

std::unique_ptr<HVServiceInterface>& sharedSlot() {
  static std::unique_ptr<HVServiceInterface> slot;
  return slot;
}

}  // namespace

HVServiceInterface& HVServiceInterface::sharedInstance() {
  std::unique_ptr<HVServiceInterface>& slot = sharedSlot();
  if (!slot) slot = std::make_unique<HVServiceInterface>();
  return *slot;
}

void HVServiceInterface::setSharedInstance(std::unique_ptr<HVServiceInterface> instance) {
  sharedSlot() = std::move(instance);
}

void HVServiceInterface::resetSharedInstance() { sharedSlot().reset(); }

HVServiceInterface::HVServiceInterface() = default;
HVServiceInterface::~HVServiceInterface() = default;

std::optional<hv::Dictionary> HVServiceInterface::getConfiguration() {
  HVLOG_INFO("getConfiguration called");
  // No transport yet: the fetch fails as an unreachable service would.
  HVLOG_INFO("No network: the configuration was not requested");
  return std::nullopt;
}
