// Device and system facts behind the page names: the page asks for them, and the browser
// window hands them to the service client, which sends them with its reports.
#pragma once

#include <optional>
#include <string>

struct HVPageDeviceFacts {
  static std::string getOSVersion();
  static std::optional<std::string> getModel();
  static std::optional<std::string> getSerial();
  // Whole MB, in decimal.
  static std::string getSystemMemory();
  static std::optional<std::string> getProcessor();
  // The processor clock as "%.2f GHz", "" when unknown (only logged).
  static std::string getProcessorSpeed();
  // The primary Ethernet address, "" when there is none.
  static std::string getMACAddress();
  static std::optional<std::string> getActiveMACAddress();
  static std::optional<std::string> getNetworkName();
  // The login name of the current user.
  static std::string getNetworkUser();
  // The settings' system UUID; the machine ID and the fingerprint are the same value.
  static std::optional<std::string> getUUID();
  static std::optional<std::string> getMachineID();
  static std::optional<std::string> getFingerprint();
  static std::string getHalvaneType();
  static std::string getHalvaneVersion();
};
