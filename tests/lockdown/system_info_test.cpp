// The machine facts: what Linux knows is read from the host, the Mac-only facts from the
// desktop's facts; the firmware rule decides the virtual-machine answer.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "hv/clock.h"
#include "hv/host_info.h"
#include "hv/strings.h"
#include "lockdown/NBSystemInfo.h"
#include "lockdown/process_manager_fixture.h"

namespace lockdowntest {
namespace {

TEST(SystemInfoTest, BootTimeIsReadFromTheKernelsStatistics) {
  EXPECT_EQ(hv::HostInfo::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000);
  for (const char* odd : {"cpu 1\n", "btime \n", "btime 12x\n", "xbtime 5\n", ""})
    EXPECT_EQ(hv::HostInfo::parseBootTime(odd), std::nullopt) << odd;

  // Against this host: the boot moment agrees with the uptime, in whole seconds.
  const double since = NBSystemInfo::secondsSinceReboot();
  EXPECT_EQ(since, std::floor(since));
  EXPECT_NEAR(since, hv::HostInfo::shared().secondsSinceBoot(), 2.0);
  EXPECT_NEAR(NBSystemInfo::bootTimeTimeIntervalSinceReferenceDate() + 978307200 + since, hv::Clock::shared().now(),
              2.0);
}

TEST(SystemInfoTest, ProcessorFactsComeFromTheHost) {
  // Every configured processor, also those offline.
  EXPECT_GE(NBSystemInfo::processorCount(), static_cast<int32_t>(std::thread::hardware_concurrency()));
  // The overview's processor name when the host gives one, else the family.
  std::optional<std::string> brand = hv::HostInfo::shared().processorBrand();
  EXPECT_EQ(NBSystemInfo::processorType(), brand ? *brand : NBSystemInfo::processorTypeTake1());
  EXPECT_EQ(NBSystemInfo::hardwareOverviewField("CPU Type"), "");
  // The family by the desktop's number for the processor type.
  for (auto [type, name] :
       {std::pair{7, "Intel"}, {16777223, "Intel/64"}, {18, "PowerPC"}, {16777228, "unknown"}, {0, "unknown"}})
    EXPECT_EQ(NBSystemInfo::processorTypeName(type), name) << type;
  for (auto [machine, type] :
       {std::pair{"x86_64", 16777223}, {"i686", 7}, {"ppc", 18}, {"aarch64", 16777228}, {"riscv64", 0}})
    EXPECT_EQ(hv::HostInfo::processorTypeCodeForMachine(machine), type) << machine;
  struct Case {
    uint64_t mhz;
    const char* text;
  };
  for (const Case& c : {Case{1000, "1.00 GHz"}, Case{999, "999 MHz"}, Case{0, "0 MHz"}, Case{3400, "3.40 GHz"}})
    EXPECT_EQ(NBSystemInfo::userReadableClockSpeedForMHz(c.mhz), c.text);
}

using SystemInfoServiceTest = ProcessManagerFixture;

TEST_F(SystemInfoServiceTest, FirmwareVersionDecidesTheVirtualMachineAnswer) {
  struct Case {
    const char* version;
    bool virtualMachine;
  };
  setting("RemoteErrorURL", hv::Value(fake->errorReportUrl()));
  for (const Case& c : {Case{"1916.80.2.0.0", false}, Case{"VirtualBox 7", true}, Case{"1.16.2-debian", true},
                        Case{" 10151.1.1 \n", false}}) {
    hv::HostInfo::shared().setFirmwareVersion(c.version);
    std::string seen;
    EXPECT_EQ(NBSystemInfo::VMCheckUsingFirmware(&seen), c.virtualMachine) << c.version;
    EXPECT_EQ(seen, hv::trimmed(c.version));
  }
  EXPECT_TRUE(fake->sentErrorReports().empty());

  // An empty answer is not a virtual machine, but is reported.
  hv::HostInfo::shared().setFirmwareVersion("");
  EXPECT_FALSE(NBSystemInfo::VMCheckUsingFirmware());
  ASSERT_EQ(fake->sentErrorReports().size(), 1u);
  EXPECT_EQ(fake->sentErrorReports()[0].field("ProcessName"), "VMCF");
  EXPECT_EQ(fake->sentErrorReports()[0].param("ErrorList"), "0");
  EXPECT_EQ(fake->sentErrorReports()[0].param("ErrorType"), "2");
  EXPECT_EQ(fake->sentErrorReports()[0].param("Exited"), "0");
  hv::HostInfo::shared().resetSimulatedFacts();
  EXPECT_FALSE(NBSystemInfo::VMCheckUsingFirmware());  // the default looks like real hardware
}

}  // namespace
}  // namespace lockdowntest
