// Facts about the machine: what a Mac would answer about itself (model, serial number,
// hardware UUID, system version, computer name) comes from the simulation; what Linux
// knows the same way (network interfaces and their addresses, memory, processor, the
// machine identifier, the login name) is read from the real host.
//
// The simulated facts that the desktop simulation does not hold (serial number, hardware
// UUID, computer name) have stable defaults derived from this host, can be set by tests,
// and are read from the desktop simulation's JSON file (HV_SIM_DESKTOP) when it names them:
//
//   { "serialNumber": "C02XK1ZYJGH5", "hardwareUUID": "8E1C...", "computerName": "Lab Mac 12",
//     "firmwareVersion": "2069.0.0.0.0" }
//
// Every fact is read again on each call. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/desktop_services.h"
#include "hv/error.h"

namespace hv {

struct NetworkInterface {
  std::string name;                       // "eth0"
  std::optional<std::string> macAddress;  // "aa:bb:cc:dd:ee:ff"; none without a link address
  std::vector<std::string> ipv4Addresses;
  std::vector<std::string> ipv6Addresses;
  bool up = false;
  bool loopback = false;
  bool wireless = false;
};

class HostInfo {
 public:
  static HostInfo& shared();

  // ---- simulated Mac facts ------------------------------------------------------------
  // The desktop simulation's system version.
  OSVersion operatingSystemVersion() const;
  // As the system's process information writes it: "Version 14.2.1".
  std::string operatingSystemVersionString() const;
  // The desktop simulation's model ("MacBookPro18,3").
  std::string modelName() const;
  // Default: "HV" and ten upper-case hex digits of the machine identifier.
  std::optional<std::string> serialNumber() const;
  // Default: the machine identifier as an upper-case 8-4-4-4-12 UUID.
  std::optional<std::string> hardwareUUID() const;
  // Default: the host name.
  std::optional<std::string> computerName() const;
  // The firmware version a Mac's hardware overview gives ("System Firmware Version"):
  // digits and points on real hardware. Default: "2000.0.0.0.0"; "" stands for an empty
  // answer.
  std::string firmwareVersion() const;

  // nullopt goes back to the default.
  void setSerialNumber(std::optional<std::string> serial);
  void setHardwareUUID(std::optional<std::string> uuid);
  void setComputerName(std::optional<std::string> name);
  void setFirmwareVersion(std::optional<std::string> version);
  void resetSimulatedFacts();
  // Reads the keys above from a JSON object; other keys are ignored.
  Status loadSimulatedFactsFromJSON(std::string_view json);
  // Reads the file named by HV_SIM_DESKTOP when set (success when it is not set).
  Status loadSimulatedFactsFromEnvironment();

  // ---- facts of the real host ----------------------------------------------------------
  // /etc/machine-id (32 lower-case hex digits), else /var/lib/dbus/machine-id.
  std::optional<std::string> machineID() const;
  // All interfaces, in the order the system lists them.
  std::vector<NetworkInterface> networkInterfaces() const;
  // The interface of the default IPv4 route (lowest metric), or nothing.
  std::optional<std::string> primaryInterfaceName() const;
  // The link address of the first interface that is not a loopback and has a non-zero
  // link address; "" when there is none.
  std::string primaryMACAddress() const;
  // The primary interface's link address, or nothing.
  std::optional<std::string> activeMACAddress() const;
  // The primary interface's first IPv4 address, or nothing.
  std::optional<std::string> activeIPv4Address() const;
  // Whether the primary interface is a wireless one (nothing when there is none).
  std::optional<bool> primaryInterfaceIsWireless() const;
  // The received signal level of a wireless interface in dBm ("/proc/net/wireless"),
  // nothing when the interface is not listed there.
  std::optional<int> wirelessSignalDbm(const std::string& interfaceName) const;
  // Whole MiB of memory ("MemTotal"); 0 when unknown.
  uint32_t physicalMemoryMB() const;
  // The processor's brand text, trimmed; nothing when the system does not give one.
  std::optional<std::string> processorBrand() const;
  // The processor's clock in Hz (current, else the maximum); nothing when unknown.
  std::optional<uint64_t> processorFrequencyHz() const;
  // The login name of the current user.
  std::string userName() const;
  // Seconds since the system started ("/proc/uptime"); 0 when unknown.
  double secondsSinceBoot() const;
  // When the system started, whole seconds since 1970 ("btime" of /proc/stat).
  std::optional<int64_t> bootTime() const;
  // The processors the system has configured, 0 when unknown.
  int32_t processorCount() const;
  // The processor family as the desktop numbers it (7 x86, 18 PowerPC, 12 ARM; the 64-bit
  // variants with 0x01000000 added); 0 when unknown.
  int32_t processorTypeCode() const;
  static int32_t processorTypeCodeForMachine(std::string_view machine);

  // ---- readers of the system's texts (also used by the tests) --------------------------
  static std::optional<uint64_t> parseMemTotalKiB(std::string_view meminfo);
  static std::optional<std::string> parseProcessorBrand(std::string_view cpuinfo);
  static std::optional<uint64_t> parseProcessorFrequencyHz(std::string_view cpuinfo);
  static std::optional<std::string> parseDefaultRouteInterface(std::string_view procNetRoute);
  static std::optional<int64_t> parseBootTime(std::string_view procStat);
  static std::optional<int> parseWirelessSignalDbm(std::string_view procNetWireless, std::string_view interfaceName);
  // 32 hex digits (spaces and a line end around them allowed) as an upper-case UUID.
  static std::optional<std::string> uuidFromMachineID(std::string_view machineID);
  // Lower-case "%02x" bytes joined by ":".
  static std::string formatMACAddress(const uint8_t* bytes, size_t length);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> serial_;
  std::optional<std::string> uuid_;
  std::optional<std::string> computerName_;
  std::optional<std::string> firmwareVersion_;
};

}  // namespace hv
