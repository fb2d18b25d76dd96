/*
 * Tests for hv::HostInfo, the shared source of machine facts. A fixture clears the simulated facts
 * and the shared SimDesktop before and after each test, so overrides cannot leak between tests.
 * The tests cover values set by hand, from JSON text or a file named in the environment, defaults
 * derived from the machine identifier, pure parsers for memory, processor and route texts, and the
 * host's live interfaces and memory.
 */
#include "hv/host_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "hv/files.h"
#include "hv/sim/desktop.h"
#include "support/temp_home.h"

namespace {

class HostInfoTest : public ::testing::Test {
 protected:
  // Both singletons are reset because facts can come from either, and an earlier test may have set
  // them.
  void SetUp() override {
    info.resetSimulatedFacts();
    hv::SimDesktop::shared().reset();
  }
  void TearDown() override {
    info.resetSimulatedFacts();
    hv::SimDesktop::shared().reset();
  }
  hv::HostInfo& info = hv::HostInfo::shared();
};

TEST_F(HostInfoTest, MacFactsComeFromTheSimulation) {
  hv::SimDesktop::shared().setOSVersion({13, 6, 1});
  hv::SimDesktop::shared().setMachineModel("Mac14,2");
  EXPECT_EQ(info.operatingSystemVersionString(), "Version 13.6.1");
  EXPECT_EQ(info.modelName(), "Mac14,2");

  info.setSerialNumber("C02XK1ZYJGH5");
  info.setHardwareUUID("8E1C0D6A-1111-4222-8333-444455556666");
  info.setComputerName("Lab Mac 12");
  EXPECT_EQ(info.serialNumber(), "C02XK1ZYJGH5");
  EXPECT_EQ(info.hardwareUUID(), "8E1C0D6A-1111-4222-8333-444455556666");
  EXPECT_EQ(info.computerName(), "Lab Mac 12");

  // With the override cleared, the hardware UUID falls back to the one derived from the machine
  // identifier, when the host has one.
  info.setHardwareUUID(std::nullopt);
  if (std::optional<std::string> id = info.machineID()) {
    EXPECT_EQ(info.hardwareUUID(), hv::HostInfo::uuidFromMachineID(*id));
  }
}

TEST_F(HostInfoTest, DefaultsAreStableAndShapedLikeTheMacValues) {
  std::optional<std::string> id = info.machineID();
  if (!id) GTEST_SKIP() << "this host has no machine identifier";
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));
  std::optional<std::string> uuid = info.hardwareUUID();
  ASSERT_TRUE(uuid);
  // The derived UUID is uppercase hex grouped 8-4-4-4-12, and a second read returns the same
  // value.
  EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(info.hardwareUUID(), uuid);
  std::optional<std::string> serial = info.serialNumber();
  ASSERT_TRUE(serial);
  // The default serial is "HV" followed by ten uppercase hex digits.
  EXPECT_TRUE(std::regex_match(*serial, std::regex("HV[0-9A-F]{10}")));
}

TEST_F(HostInfoTest, SimulationFileNamesTheFactsAndRefusesWrongTypes) {
  ASSERT_TRUE(
      info.loadSimulatedFactsFromJSON(
              R"({"osVersion": "14.2", "serialNumber": "SER1", "hardwareUUID": "U-1", "computerName": "Room 3"})")
          .ok());
  EXPECT_EQ(info.serialNumber(), "SER1");
  EXPECT_EQ(info.hardwareUUID(), "U-1");
  EXPECT_EQ(info.computerName(), "Room 3");

  // A wrongly typed field, a non-object top level and invalid text are each refused, and the
  // serial still holds SER1 from the earlier load.
  EXPECT_FALSE(info.loadSimulatedFactsFromJSON(R"({"serialNumber": 12})").ok());
  EXPECT_FALSE(info.loadSimulatedFactsFromJSON("[1, 2]").ok());
  EXPECT_FALSE(info.loadSimulatedFactsFromJSON("not json").ok());
  EXPECT_EQ(info.serialNumber(), "SER1");

  hvtest::TempDir dir;
  std::string file = (dir / "desktop.json").string();
  ASSERT_TRUE(hv::files::writeFile(file, std::string_view(R"({"computerName": "From File"})")).ok());
  ::setenv("HV_SIM_DESKTOP", file.c_str(), 1);
  // The variable is unset before any assertion, so a failure cannot leave it set for later tests.
  hv::Status loaded = info.loadSimulatedFactsFromEnvironment();
  ::unsetenv("HV_SIM_DESKTOP");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(info.computerName(), "From File");
}

TEST_F(HostInfoTest, ReadsMemoryProcessorAndRouteTexts) {
  EXPECT_EQ(hv::HostInfo::parseMemTotalKiB("MemFree:  100 kB\nMemTotal:       16318396 kB\n"), 16318396u);
  // Without a MemTotal line the result is empty, not zero.
  EXPECT_EQ(hv::HostInfo::parseMemTotalKiB("MemFree: 1 kB\n"), std::nullopt);

  const char* x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
      "cpu MHz\t\t: 2200.156\n\nprocessor\t: 1\nmodel name\t: other\n";
  // The first processor's model name is taken, with its trailing spaces trimmed.
  EXPECT_EQ(hv::HostInfo::parseProcessorBrand(x86), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // 2200.156 MHz times one million gives 2200156000 Hz.
  EXPECT_EQ(hv::HostInfo::parseProcessorFrequencyHz(x86), 2200156000u);
  EXPECT_EQ(hv::HostInfo::parseProcessorBrand("processor\t: 0\nBogoMIPS\t: 50.00\n"), std::nullopt);
  EXPECT_EQ(hv::HostInfo::parseProcessorFrequencyHz("processor\t: 0\n"), std::nullopt);

  const char* routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // down
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // eth0 is expected although wlan0 comes first: its default route has metric 100 against wlan0's
  // 600. eth1's row, flagged 0002, is passed over.
  EXPECT_EQ(hv::HostInfo::parseDefaultRouteInterface(routes), "eth0");
  EXPECT_EQ(hv::HostInfo::parseDefaultRouteInterface("Iface\tDestination\n"), std::nullopt);

  // The trailing newline is dropped, and the 32 hex digits are uppercased and split 8-4-4-4-12;
  // too few or non-hex digits give nothing.
  EXPECT_EQ(hv::HostInfo::uuidFromMachineID("3d1219c7c4c5404aaa1f6d2a48adfda4\n"),
            "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  EXPECT_EQ(hv::HostInfo::uuidFromMachineID("3d1219c7"), std::nullopt);
  EXPECT_EQ(hv::HostInfo::uuidFromMachineID("zz1219c7c4c5404aaa1f6d2a48adfda4"), std::nullopt);
  const uint8_t mac[] = {0x0a, 0xBC, 0x00, 0x01, 0xff, 0x10};
  // Each byte becomes two lowercase hex digits, zero-padded, joined by colons.
  EXPECT_EQ(hv::HostInfo::formatMACAddress(mac, 6), "0a:bc:00:01:ff:10");
}

TEST_F(HostInfoTest, RealInterfacesAndMemoryAreRead) {
  std::vector<hv::NetworkInterface> interfaces = info.networkInterfaces();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.loopback; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_NE(std::find(lo->ipv4Addresses.begin(), lo->ipv4Addresses.end(), "127.0.0.1"), lo->ipv4Addresses.end());

  std::string primary = info.primaryMACAddress();
  // An empty result is allowed; otherwise the address must be lowercase and not all zeros.
  if (!primary.empty()) {
    EXPECT_TRUE(std::regex_match(primary, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
    EXPECT_NE(primary, "00:00:00:00:00:00");
  }
  // The active address must match the interface named as primary, and be empty when there is none.
  if (std::optional<std::string> active = info.primaryInterfaceName()) {
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == *active; });
    ASSERT_NE(it, interfaces.end());
    EXPECT_EQ(info.activeMACAddress(), it->macAddress);
  } else {
    EXPECT_EQ(info.activeMACAddress(), std::nullopt);
  }

  EXPECT_GT(info.physicalMemoryMB(), 0u);
  EXPECT_FALSE(info.userName().empty());
}

}  // namespace
