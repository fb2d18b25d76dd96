// Facts about the machine, read again on every call. What a Mac reads from its hardware
// overview comes from the matching Linux source (/proc, /sys) or, for the facts only a Mac
// has (serial number, hardware UUID, firmware version), from the desktop's facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace NBSystemInfo {

// The processor clock in whole MHz, 0 when unknown.
uint64_t processorClockSpeed();
uint64_t processorClockSpeedInMHz();
// The hardware overview's processor speed, else the clock in "%2.2f GHz" / "%ld MHz".
std::string userReadableClockSpeed();
// "%2.2f GHz" above 999 MHz, else "%ld MHz".
std::string userReadableClockSpeedForMHz(uint64_t mhz);
int32_t processorCount();
// The hardware overview's processor name, else the processor family.
std::string processorType();
// The name of the host's processor type.
std::string processorTypeTake1();
// 7 "Intel", 16777223 (x86 with the 64-bit flag) "Intel/64", 18 "PowerPC", else "unknown".
std::string processorTypeName(int32_t type);
std::optional<std::string> processorTypeTake2();
std::optional<std::string> processorSpeedTake2();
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
// Whole seconds between the system's start and now; 0.0 when unknown.
double secondsSinceReboot();
// When the system started, in seconds since 1 January 2001; 0.0 when unknown.
double bootTimeTimeIntervalSinceReferenceDate();
// YES when the firmware version holds anything but digits and points. An empty version
// is reported to the error service ("VMCF") and counts as NO.
bool VMCheckUsingFirmware(std::string* firmwareVersion = nullptr);

// One field of the hardware overview ("Processor Name", "Serial Number" ...), trimmed;
// "" when the machine has no such field.
std::string hardwareOverviewField(const std::string& label);

}  // namespace NBSystemInfo
