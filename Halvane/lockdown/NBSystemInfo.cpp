/*
 * Gathers host hardware facts: processor details, memory, identifiers, network addresses, boot
 * time, and a virtual-machine guess from the firmware version. Text facts come through
 * hardwareOverviewField, which maps a small set of labels to host queries and trims the result.
 * The Take2 readers try those labels first, and the numeric Take1 readers are the fallback when
 * the text comes back blank.
 */
#include "lockdown/NBSystemInfo.h"

#include <fmt/format.h>

#include <cmath>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/host_info.h"
#include "hv/strings.h"

namespace NBSystemInfo {

namespace {

constexpr double kReferenceDateSince1970 = 978307200;

// The first query, and the second only when the first gave nothing.
std::optional<std::string> firstNonEmpty(const char* first, const char* second) {
  // Never gives nullopt: when both queries are empty, the answer is an empty string.
  std::string answer = hardwareOverviewField(first);
  if (answer.empty()) answer = hardwareOverviewField(second);
  return answer;
}

}  // namespace

std::string hardwareOverviewField(const std::string& label) {
  hv::HostInfo& host = hv::HostInfo::shared();
  std::optional<std::string> value;
  // Labels match exactly, and any label not listed gives an empty string.
  if (label == "Processor Name")
    value = host.processorBrand();
  else if (label == "Processor Speed") {
    // Whole megahertz by integer division: 2,399,999,999 Hz gives 2399 MHz, which is shown as
    // "2.40 GHz".
    if (std::optional<uint64_t> hz = host.processorFrequencyHz()) value = userReadableClockSpeedForMHz(*hz / 1000000);
  } else if (label == "Serial Number")
    value = host.serialNumber();
  else if (label == "Hardware UUID")
    value = host.hardwareUUID();
  else if (label == "System Firmware Version")
    value = host.firmwareVersion();
  // "CPU Type" and "CPU Speed" are the older machines' names: nothing here has them.
  return hv::trimmed(value.value_or(""));
}

// 0 when the frequency is unknown, which userReadableClockSpeedForMHz shows as "0 MHz".
uint64_t processorClockSpeed() { return hv::HostInfo::shared().processorFrequencyHz().value_or(0) / 1000000; }
uint64_t processorClockSpeedInMHz() { return processorClockSpeed(); }

std::string userReadableClockSpeedForMHz(uint64_t mhz) {
  // Above 999 MHz, shows gigahertz with two decimals: 3200 gives "3.20 GHz", while 999 gives "999
  // MHz".
  if (mhz > 999) return fmt::format("{:2.2f} GHz", static_cast<float>(mhz) / 1000.0f);
  return fmt::format("{} MHz", mhz);
}

std::string userReadableClockSpeed() {
  std::optional<std::string> speed = processorSpeedTake2();
  // Whitespace-only text counts as empty and falls through to the numeric speed.
  if (speed && !hv::trimmed(*speed).empty()) return *speed;
  return userReadableClockSpeedForMHz(processorClockSpeedInMHz());
}

int32_t processorCount() { return hv::HostInfo::shared().processorCount(); }

std::string processorTypeName(int32_t type) {
  switch (type) {
    case 7: return "Intel";
    case 16777223: return "Intel/64";
    case 18: return "PowerPC";
    default: return "unknown";
  }
}

std::string processorTypeTake1() { return processorTypeName(hv::HostInfo::shared().processorTypeCode()); }

std::optional<std::string> processorTypeTake2() { return firstNonEmpty("CPU Type", "Processor Name"); }
std::optional<std::string> processorSpeedTake2() { return firstNonEmpty("CPU Speed", "Processor Speed"); }

std::string processorType() {
  std::optional<std::string> type = processorTypeTake2();
  // Falls back to the type-code name when no processor name is known.
  if (type && !hv::trimmed(*type).empty()) return *type;
  return processorTypeTake1();
}

uint32_t physicalRAMSizeInMB() { return hv::HostInfo::shared().physicalMemoryMB(); }
std::optional<std::string> serialNumber() { return hardwareOverviewField("Serial Number"); }

std::optional<std::string> modelName() {
  std::string model = hv::HostInfo::shared().modelName();
  if (model.empty()) return std::nullopt;
  return model;
}

std::optional<std::string> getMACAddress() {
  std::vector<hv::NetworkInterface> interfaces = hv::HostInfo::shared().networkInterfaces();
  if (interfaces.empty()) return std::nullopt;
  // Takes the first interface in the order the host gives, with no check of its state.
  return interfaces.front().macAddress;
}

std::optional<std::string> getActiveMACAddress() { return hv::HostInfo::shared().activeMACAddress(); }
std::string primaryMACAddress() { return hv::HostInfo::shared().primaryMACAddress(); }
std::optional<std::string> computerName() { return hv::HostInfo::shared().computerName(); }
std::optional<std::string> getSystenUUID() { return hardwareOverviewField("Hardware UUID"); }

double secondsSinceReboot() {
  std::optional<int64_t> boot = hv::HostInfo::shared().bootTime();
  if (!boot) return 0.0;
  // Counts whole seconds: now is floored, the boot time is subtracted, and the absolute value
  // means a clock set behind the boot time still gives a positive count. An unknown boot time
  // gives 0.
  return std::fabs(std::floor(hv::Clock::shared().now()) - static_cast<double>(*boot));
}

double bootTimeTimeIntervalSinceReferenceDate() {
  std::optional<int64_t> boot = hv::HostInfo::shared().bootTime();
  // Shifts the boot time from a count since 1970 to a count since the reference date; an unknown
  // boot time gives 0.
  return boot ? static_cast<double>(*boot) - kReferenceDateSince1970 : 0.0;
}

bool VMCheckUsingFirmware(std::string* firmwareVersion) {
  const std::string version = hardwareOverviewField("System Firmware Version");
  // The out-parameter receives the version even when it is empty.
  if (firmwareVersion) *firmwareVersion = version;
  HVLOG_INFO("FirmWare Version from script: {}", version);
  // Any character other than digits and dots returns true: "1.0.2" gives false and "1.0-vm" gives
  // true.
  if (!version.empty()) return version.find_first_not_of("1234567890.") != std::string::npos;
  // With no version, a configured error URL gets a report, and the check still answers false.
  std::optional<std::string> url = HVSettings::settings().errorURL().stringValue();
  if (url && !url->empty()) {
    HVServiceInterface& client = HVServiceInterface::sharedInstance();
    client.setErrorURL(*url);
    (void)client.reportError("VMCF", "0", "2", false, hv::Dictionary{});  // sent; the answer is not used
  }
  return false;
}

}  // namespace NBSystemInfo
