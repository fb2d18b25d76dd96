/*
 * Answers the page's questions about the machine from host info, the system info helpers, the
 * settings and the main bundle. Each getter logs what it answers, with absent values written as
 * "(null)". The machine ID and the fingerprint both come from the UUID lookup, which prefers a
 * hook in the settings' host over the hardware UUID.
 */
#include "services/HVPageDeviceFacts.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/host_info.h"
#include "hv/system_log.h"
#include "lockdown/NBSystemInfo.h"

namespace {

// Used only for logging, so an absent value shows as "(null)" in the log line.
std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

}  // namespace

std::string HVPageDeviceFacts::getOSVersion() {
  std::string version = hv::HostInfo::shared().operatingSystemVersionString();
  HVLOG_INFO("GetOSVersion called: {}", version);
  return version;
}

std::optional<std::string> HVPageDeviceFacts::getModel() {
  std::optional<std::string> model = NBSystemInfo::modelName();
  // The model is written to the system log as well as the program's own log.
  hv::SystemLog::log("Model Name from js - {}", orNull(model));
  HVLOG_INFO("GetModel called: {}", orNull(model));
  return model;
}

std::optional<std::string> HVPageDeviceFacts::getSerial() {
  std::optional<std::string> serial = NBSystemInfo::serialNumber();
  HVLOG_INFO("GetSerial called: {}", orNull(serial));
  return serial;
}

std::string HVPageDeviceFacts::getSystemMemory() {
  uint32_t megabytes = NBSystemInfo::physicalRAMSizeInMB();
  HVLOG_INFO("GetSystemMemory called: {} (MB)", megabytes);
  // Whole megabytes as a decimal string, for example 8192 for 8 GB.
  return std::to_string(megabytes);
}

std::string HVPageDeviceFacts::getProcessorSpeed() {
  std::optional<uint64_t> hz = hv::HostInfo::shared().processorFrequencyHz();
  // A clock of 3,200,000,000 Hz becomes "3.20 GHz"; an absent or zero frequency gives "".
  std::string speed = hz && *hz > 0 ? fmt::format("{:.2f} GHz", static_cast<double>(*hz) / 1e9) : std::string();
  HVLOG_INFO("GetProcessorSpeed called: {}", speed.empty() ? std::string("unavailable") : speed);
  return speed;
}

std::optional<std::string> HVPageDeviceFacts::getProcessor() {
  std::optional<std::string> brand = hv::HostInfo::shared().processorBrand();
  // Called only for its log line; the processor speed it returns is dropped.
  getProcessorSpeed();
  HVLOG_INFO("GetProcessor called: {}", orNull(brand));
  return brand;
}

std::string HVPageDeviceFacts::getMACAddress() {
  std::string mac = NBSystemInfo::primaryMACAddress();
  HVLOG_INFO("GetMACAddress called: {}", mac);
  return mac;
}

std::optional<std::string> HVPageDeviceFacts::getActiveMACAddress() {
  std::optional<std::string> mac = NBSystemInfo::getActiveMACAddress();
  HVLOG_INFO("GetActiveMACAddress called: {}", orNull(mac));
  return mac;
}

std::optional<std::string> HVPageDeviceFacts::getNetworkName() {
  std::optional<std::string> name = NBSystemInfo::computerName();
  HVLOG_INFO("GetNetworkName called: {}", orNull(name));
  return name;
}

std::string HVPageDeviceFacts::getNetworkUser() {
  std::string user = hv::HostInfo::shared().userName();
  HVLOG_INFO("GetNetworkUser called: {}", user);
  return user;
}

std::optional<std::string> HVPageDeviceFacts::getUUID() {
  // The settings' system UUID; until the settings are given a source, the host's own.
  const auto& hook = HVSettings::host().systemUUID;
  // A hook that is set but answers nothing still falls back to the host's hardware UUID.
  if (hook)
    if (std::optional<std::string> uuid = hook()) return uuid;
  return hv::HostInfo::shared().hardwareUUID();
}

// The same value as `getUUID`, and `getFingerprint` in turn returns this one.
std::optional<std::string> HVPageDeviceFacts::getMachineID() { return getUUID(); }

std::optional<std::string> HVPageDeviceFacts::getFingerprint() { return getMachineID(); }

std::string HVPageDeviceFacts::getHalvaneType() {
  HVLOG_INFO("GetHalvaneType called: MacOSXHV");
  // A fixed type name, the same on every call.
  return "MacOSXHV";
}

std::string HVPageDeviceFacts::getHalvaneVersion() {
  // "" when the bundle has no short version string.
  std::string version = hv::Bundle::main().shortVersionString().value_or("");
  HVLOG_INFO("GetHalvaneVersion called: {}", version);
  return version;
}
