#include "lockdown/NBSystemInfo.h"

#include <fmt/format.h>

#include "hv/host_info.h"

namespace NBSystemInfo {

uint64_t processorClockSpeed() { return hv::HostInfo::shared().processorFrequencyHz().value_or(0) / 1000000; }
uint64_t processorClockSpeedInMHz() { return processorClockSpeed(); }

std::string userReadableClockSpeedForMHz(uint64_t mhz) {
  if (mhz > 999) return fmt::format("{:2.2f} GHz", static_cast<float>(mhz) / 1000.0f);
  return fmt::format("{} MHz", mhz);
}

std::string userReadableClockSpeed() { return userReadableClockSpeedForMHz(processorClockSpeedInMHz()); }

std::string processorType() { return hv::HostInfo::shared().processorBrand().value_or("unknown"); }
uint32_t physicalRAMSizeInMB() { return hv::HostInfo::shared().physicalMemoryMB(); }
std::optional<std::string> serialNumber() { return hv::HostInfo::shared().serialNumber(); }

std::optional<std::string> modelName() {
  std::string model = hv::HostInfo::shared().modelName();
  if (model.empty()) return std::nullopt;
  return model;
}

std::optional<std::string> getMACAddress() {
  std::vector<hv::NetworkInterface> interfaces = hv::HostInfo::shared().networkInterfaces();
  if (interfaces.empty()) return std::nullopt;
  return interfaces.front().macAddress;
}

std::optional<std::string> getActiveMACAddress() { return hv::HostInfo::shared().activeMACAddress(); }
std::string primaryMACAddress() { return hv::HostInfo::shared().primaryMACAddress(); }
std::optional<std::string> computerName() { return hv::HostInfo::shared().computerName(); }
std::optional<std::string> getSystenUUID() { return hv::HostInfo::shared().hardwareUUID(); }

}  // namespace NBSystemInfo
