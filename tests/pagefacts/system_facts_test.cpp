/*
 * Tests the system facts that HVSystemPageServices gives the page: verifyDevices against fake
 * device lists, platform names, audio quality limits, pipe lists, network facts, tick count and
 * the firewall check against a loopback HTTP server. The fixture fills the shared CaptureDevices
 * with two cameras, two microphones and two speakers, and authorises camera and microphone.
 * TearDown resets the shared devices so other tests see empty lists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hv/capture_devices.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/sim/desktop.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "support/later_answer.h"
#include "support/loopback_http_server.h"

namespace {

// The unique identifier is derived as name + "-id"; the transport is given by the caller.
hv::CaptureDevice device(std::string name, uint32_t transport) {
  hv::CaptureDevice d;
  d.name = std::move(name);
  d.uniqueID = d.name + "-id";
  d.transportType = transport;
  return d;
}

class SystemFactsTest : public ::testing::Test {
 protected:
  HVSystemPageServices facts{HVPageSession::current()};
  hv::CaptureDevices& devices = hv::CaptureDevices::shared();

  void SetUp() override {
    devices.reset();
    // Transport 0 is neither built-in nor USB, so the second camera never qualifies.
    devices.setCameras({device("FaceTime HD Camera", hv::kTransportBuiltIn), device("Screen Share Cam", 0)});
    devices.setMicrophones(
        {device("MacBook Pro Microphone", hv::kTransportBuiltIn), device("USB Mic", hv::kTransportUSB)});
    // Built in, but with no output, so it does not count as a speaker.
    hv::CaptureDevice silent = device("HDMI Sink", hv::kTransportBuiltIn);
    silent.hasOutput = false;
    devices.setSpeakers({device("MacBook Pro Speakers", hv::kTransportBuiltIn), silent});
    devices.setAuthorizationStatus(hv::PrivacyService::Camera, hv::kAuthorizationAuthorized);
    devices.setAuthorizationStatus(hv::PrivacyService::Microphone, hv::kAuthorizationAuthorized);
  }
  void TearDown() override { devices.reset(); }

  // Turns a missing answer into "<nil>", so it cannot be mistaken for an empty result.
  std::string verify(const std::string& names) { return facts.verifyDevices(hv::Value(names)).value_or("<nil>"); }
};

TEST_F(SystemFactsTest, VerifyDevicesAnswersTheNamedDevicesThatAreAttachedOnce) {
  struct Case {
    const char* asked;
    const char* answer;
  } cases[] = {
      {"USB Mic|FaceTime HD Camera", "FaceTime HD Camera|USB Mic"},
      {"USB Mic|USB Mic", "USB Mic"},
      {"Nothing Here|Other", ""},
      {"Screen Share Cam|HDMI Sink", ""},                           // neither built-in/USB nor an output device
      {"  USB Mic |MacBook Pro Speakers", "MacBook Pro Speakers"},  // names are not trimmed
      {"", ""},
      {"|||", ""},  // nothing attached has an empty name while every list has a member
  };
  // Answers come out sorted by name and once each; for example, "USB Mic|FaceTime HD Camera" gives
  // "FaceTime HD Camera|USB Mic".
  for (const Case& c : cases) EXPECT_EQ(verify(c.asked), c.answer) << c.asked;
}

TEST_F(SystemFactsTest, VerifyDevicesListsNoCameraWithoutPermissionAndEmptyListsAddAnEmptyName) {
  // Status 1 is not authorised, so no camera is listed and only the microphone matches.
  devices.setAuthorizationStatus(hv::PrivacyService::Camera, 1);
  EXPECT_EQ(verify("FaceTime HD Camera|USB Mic"), "USB Mic");
  // Without any camera the joined text has an empty member, so an empty asked name matches.
  EXPECT_EQ(verify("USB Mic||"), "|USB Mic");
}

// Before macOS 14 a camera counts by its kind, its identifier or its model, not by its
// transport.
TEST_F(SystemFactsTest, VerifyDevicesBeforeMacOS14JudgesCamerasByKindIdentifierAndModel) {
  // A camera with no transport, judged only by its kind, unique identifier and model.
  auto camera = [](std::string name, std::string type, std::string uniqueID, std::string model) {
    hv::CaptureDevice d = device(std::move(name), 0);
    d.deviceType = std::move(type);
    d.uniqueID = std::move(uniqueID);
    d.modelID = std::move(model);
    return d;
  };
  devices.setCameras({camera("Built In", "BuiltInWideAngleCamera", "a", ""),
                      camera("Stick", "External", "0x14-USB-1", ""), camera("Logi Cam", "External", "b", "UVC 1"),
                      camera("OBS Virtual Camera", "External", "c", "OBS"), camera("No Model", "External", "d", "")});
  const std::string all = "Built In|Stick|Logi Cam|OBS Virtual Camera|No Model";
  hv::SimDesktop::shared().setOSVersion({13, 6, 0});
  // Built In counts by its kind, Stick by the USB mark in its identifier, and Logi Cam by its UVC
  // model; OBS and No Model do not count.
  EXPECT_EQ(verify(all), "Built In|Logi Cam|Stick");
  hv::SimDesktop::shared().setOSVersion({14, 0, 0});
  EXPECT_EQ(verify(all), "");  // none of them is built-in or on USB by transport
  // Restores the default desktop, so later tests do not run on the 14.0 version.
  hv::SimDesktop::shared().reset();
}

TEST_F(SystemFactsTest, VerifyDevicesOnTheBridgeTakesTheArgumentListAsNames) {
  // Non-string members of the list, such as the 5, match nothing.
  EXPECT_EQ(facts.verifyDevices(hv::Value(hv::Array{"USB Mic", 5, "FaceTime HD Camera"})),
            "FaceTime HD Camera|USB Mic");
}

TEST_F(SystemFactsTest, PlatformNameFollowsTheSystemVersion) {
  // Version 10 gives "MacOSX" with the minor version, 11 and later give "MacOS" with the major
  // version only, and anything below 10 gives no name.
  EXPECT_EQ(HVSystemPageServices::platformName(10, 15), "MacOSX 10.15");
  EXPECT_EQ(HVSystemPageServices::platformName(14, 2), "MacOS 14");
  EXPECT_EQ(HVSystemPageServices::platformName(11, 0), "MacOS 11");
  EXPECT_EQ(HVSystemPageServices::platformName(9, 8), std::nullopt);
}

TEST_F(SystemFactsTest, QualityLimitsPerAudioType) {
  struct Case {
    uint64_t quality, type;
    bool valid;
  } cases[] = {{35, 0, true},  {36, 0, false}, {49, 1, true},  {50, 1, false},       {17, 6, true},
               {18, 6, false}, {40, 9, true},  {41, 9, false}, {0, UINT64_MAX, true}};
  for (const Case& c : cases)
    EXPECT_EQ(HVSystemPageServices::isQualityValid(c.quality, c.type), c.valid) << c.quality << "/" << c.type;
}

TEST_F(SystemFactsTest, PipeListsKeepEmptyPiecesAndTrimTheOthers) {
  // Spaces, newlines and tabs are trimmed from each piece, and an empty piece between two pipes is
  // kept.
  EXPECT_EQ(HVSystemPageServices::arrayFromPipeDelimitedString(" a |b\n||\tc"),
            (std::vector<std::string>{"a", "b", "", "c"}));
  // An empty string still gives one empty piece.
  EXPECT_EQ(HVSystemPageServices::arrayFromPipeDelimitedString(""), (std::vector<std::string>{""}));
}

TEST_F(SystemFactsTest, NetworkFactsComeFromThePrimaryInterface) {
  const hv::HostInfo& host = hv::HostInfo::shared();
  EXPECT_EQ(facts.getActiveIPAddress(), host.activeIPv4Address());
  std::optional<std::string> primary = host.primaryInterfaceName();
  std::optional<std::string> type = facts.getNetworkType();
  // With no primary interface there is no type, and wireless is false.
  if (!primary) {
    EXPECT_EQ(type, std::nullopt);
    EXPECT_FALSE(facts.isWireless());
    return;
  }
  ASSERT_TRUE(type);
  // The type must start with the interface name followed by " (".
  EXPECT_EQ(type->rfind(*primary + " (", 0), 0u) << *type;
  EXPECT_EQ(facts.isWireless(), host.primaryInterfaceIsWireless().value_or(false));
}

TEST_F(SystemFactsTest, TickCountIsTheUptimeInWholeMilliseconds) {
  auto uptime = hv::files::readText("/proc/uptime");
  ASSERT_TRUE(uptime.ok());
  // /proc/uptime begins with seconds, so ×1000 gives milliseconds; reading it first means the
  // ticks can be at most 1 ms below it.
  const double before = std::strtod(uptime->c_str(), nullptr) * 1000;
  const double ticks = facts.getTickCount().doubleValue();
  EXPECT_GE(ticks, before - 1);
  EXPECT_LT(ticks, before + 60000);
  // The tick count must be a whole number of milliseconds.
  EXPECT_EQ(ticks, static_cast<double>(static_cast<int64_t>(ticks)));
}

TEST_F(SystemFactsTest, FirewallCheckIsBlockedUnlessThePostAnswers200) {
  hvtest::LoopbackHttpServer server;
  server.route("/ok", hvtest::LoopbackResponse::text(200, "fine"));
  server.route("/missing", hvtest::LoopbackResponse::text(404, "no"));
  // Answered on the main loop once the request has ended.
  auto check = [&](const std::string& url) {
    hvtest::LaterAnswer<int64_t> code;
    facts.checkFirewallUsingURL(url, code.handler());
    EXPECT_FALSE(code.given()) << url << " answered in the call";
    return code.await();
  };
  // A 200 answer gives 0 (not blocked); a 404, a malformed URL and a stopped server each give 1.
  EXPECT_EQ(check(server.url("/ok")), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "TEST");
  EXPECT_EQ(check(server.url("/missing")), 1);
  EXPECT_EQ(check("not a url"), 1);
  server.stop();
  EXPECT_EQ(check(server.url("/ok")), 1);
}

}  // namespace
