/*
 * Checks that the page's scripting object reports system facts. The OS version and model come from
 * the simulated desktop, and the serial and computer name come from the shared host info. The
 * UUID, machine ID and fingerprint all come from the settings' system UUID, or from the host's
 * hardware UUID when the settings give none. The fixture resets both shared simulators before and
 * after each test, so facts set in one test never reach another.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "core/HVSettings.h"
#include "core/settings_fixture.h"
#include "hv/host_info.h"
#include "hv/sim/desktop.h"
#include "hv/system_log.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

class PageSystemFactsTest : public settingstest::SettingsFixture {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  void SetUp() override {
    SettingsFixture::SetUp();
    hv::SimDesktop::shared().reset();
    hv::HostInfo::shared().resetSimulatedFacts();
  }
  void TearDown() override {
    hv::SimDesktop::shared().reset();
    hv::HostInfo::shared().resetSimulatedFacts();
    SettingsFixture::TearDown();
  }
};

TEST_F(PageSystemFactsTest, FactsComeFromTheHostAndTheSimulatedMac) {
  hv::SimDesktop::shared().setOSVersion({14, 2, 1});
  hv::SimDesktop::shared().setMachineModel("Mac14,2");
  hv::HostInfo::shared().setSerialNumber("C02XK1ZYJGH5");
  hv::HostInfo::shared().setComputerName("Lab Mac 12");

  EXPECT_EQ(page->getOSVersion(), "Version 14.2.1");
  // Cleared just before getModel, so the log check below can only pass on a line that getModel
  // itself wrote.
  hv::SystemLog::clearCaptured();
  EXPECT_EQ(page->getModel(), "Mac14,2");
  EXPECT_TRUE(hv::SystemLog::capturedContains("Model Name from js - Mac14,2"));
  EXPECT_EQ(page->getSerial(), "C02XK1ZYJGH5");
  EXPECT_EQ(page->getNetworkName(), "Lab Mac 12");
  EXPECT_EQ(page->getHalvaneType(), "MacOSXHV");
  EXPECT_EQ(page->getHalvaneVersion(), "3.1.0");
  // Memory is not simulated here, so only its form is checked: a positive decimal number with no
  // leading zero.
  EXPECT_TRUE(std::regex_match(page->getSystemMemory(), std::regex("[1-9][0-9]*")));
  std::string speed = page->getProcessorSpeed();
  // Speed may be missing; otherwise it has two decimals and a unit, for example "3.20 GHz".
  EXPECT_TRUE(speed.empty() || std::regex_match(speed, std::regex("[0-9]+\\.[0-9]{2} GHz"))) << speed;
  EXPECT_EQ(page->getMACAddress(), hv::HostInfo::shared().primaryMACAddress());
  EXPECT_EQ(page->getActiveMACAddress(), hv::HostInfo::shared().activeMACAddress());
}

TEST_F(PageSystemFactsTest, UUIDMachineIDAndFingerprintAreTheSettingsSystemUUID) {
  // The fixture's settings answer a fixed platform UUID.
  EXPECT_EQ(page->getUUID(), "5D1C2A3B-0000-4000-8000-00000000ABCD");
  EXPECT_EQ(page->getMachineID(), page->getUUID());
  EXPECT_EQ(page->getFingerprint(), page->getUUID());

  // Without a source in the settings, the host's hardware UUID.
  HVSettings::host().systemUUID = [] { return std::optional<std::string>(); };
  hv::HostInfo::shared().setHardwareUUID("8E1C0D6A-1111-4222-8333-444455556666");
  EXPECT_EQ(page->getFingerprint(), "8E1C0D6A-1111-4222-8333-444455556666");
}

}  // namespace
