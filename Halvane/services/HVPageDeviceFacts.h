// Device and system facts behind the page names: the page asks for them, and the browser
// window hands them to the service client, which sends them with its reports.
#pragma once

#include <optional>
#include <string>

#include "services/HVPageProcessList.h"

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

// The system family's device facts and process list, answered from the desktop, over `Base`
// (an HVPageSystemServices): the program's system family and the tests' stand-in share them.
template <typename Base>
class HVPageFactsFromDesktop : public Base {
 public:
  using Base::Base;
  std::string getOSVersion() override { return HVPageDeviceFacts::getOSVersion(); }
  std::optional<std::string> getModel() override { return HVPageDeviceFacts::getModel(); }
  std::optional<std::string> getSerial() override { return HVPageDeviceFacts::getSerial(); }
  std::string getSystemMemory() override { return HVPageDeviceFacts::getSystemMemory(); }
  std::optional<std::string> getProcessor() override { return HVPageDeviceFacts::getProcessor(); }
  std::string getProcessorSpeed() override { return HVPageDeviceFacts::getProcessorSpeed(); }
  std::string getMACAddress() override { return HVPageDeviceFacts::getMACAddress(); }
  std::optional<std::string> getActiveMACAddress() override { return HVPageDeviceFacts::getActiveMACAddress(); }
  std::optional<std::string> getNetworkName() override { return HVPageDeviceFacts::getNetworkName(); }
  std::string getNetworkUser() override { return HVPageDeviceFacts::getNetworkUser(); }
  std::optional<std::string> getUUID() override { return HVPageDeviceFacts::getUUID(); }
  std::optional<std::string> getMachineID() override { return HVPageDeviceFacts::getMachineID(); }
  std::optional<std::string> getFingerprint() override { return HVPageDeviceFacts::getFingerprint(); }
  std::string getHalvaneType() override { return HVPageDeviceFacts::getHalvaneType(); }
  std::string getHalvaneVersion() override { return HVPageDeviceFacts::getHalvaneVersion(); }
  std::string getProcessesAsXML() override { return HVPageProcessList::xml(); }
};
