// The service client's shared instance. The requests (signing, transport, fallback
// chain) are in HVServiceInterfaceRequests.cpp, the reports in
// HVServiceInterfaceReports.cpp.
#include "core/HVServiceInterface.h"

#include "core/MLog.h"

namespace {

std::unique_ptr<HVServiceInterface>& serviceInterfaceSlot() {
  static std::unique_ptr<HVServiceInterface> slot;
  return slot;
}

}  // namespace

HVServiceInterface& HVServiceInterface::sharedInstance() {
  std::unique_ptr<HVServiceInterface>& slot = serviceInterfaceSlot();
  if (!slot) slot = std::make_unique<HVServiceInterface>();
  return *slot;
}

void HVServiceInterface::setSharedInstance(std::unique_ptr<HVServiceInterface> instance) {
  serviceInterfaceSlot() = std::move(instance);
}

void HVServiceInterface::resetSharedInstance() { serviceInterfaceSlot().reset(); }

HVServiceInterface::HVServiceInterface() = default;
HVServiceInterface::~HVServiceInterface() = default;
