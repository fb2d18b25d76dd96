// Facts about the machine, read again on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace NBSystemInfo {

// The processor clock in whole MHz, 0 when unknown.
uint64_t processorClockSpeed();
uint64_t processorClockSpeedInMHz();
// "%2.2f GHz" above 999 MHz, else "%ld MHz".
std::string userReadableClockSpeed();
std::string userReadableClockSpeedForMHz(uint64_t mhz);
// The processor's brand text, "unknown" when the system gives none.
std::string processorType();
uint32_t physicalRAMSizeInMB();
std::optional<std::string> serialNumber();
std::optional<std::string> modelName();
// The first interface's link address; nothing without interfaces.
std::optional<std::string> getMACAddress();
std::optional<std::string> getActiveMACAddress();
// Lower-case "xx:xx:xx:xx:xx:xx", "" when there is none.
std::string primaryMACAddress();
std::optional<std::string> computerName();
std::optional<std::string> getSystenUUID();

}  // namespace NBSystemInfo
