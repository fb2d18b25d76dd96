// Facts of the machine and its devices for the page. What Linux knows is read from the
// host; the device catalogue comes from the platform's capture-device interface.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "core/HVServiceInterface.h"
#include "core/MLog.h"
#include "hv/host_info.h"
#include "hv/http_client.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "services/HVSystemPageServices.h"

namespace {

// Microphones and speakers are always judged by this; cameras only from macOS 14 on.
bool isBuiltInOrUSB(const hv::CaptureDevice& d) {
  return d.transportType == hv::kTransportBuiltIn || d.transportType == hv::kTransportUSB;
}

// Before macOS 14 the transport type was not reliable: the built-in camera, anything on
// USB and any modelled camera that is not a virtual one count.
bool isRealCameraBeforeSonoma(const hv::CaptureDevice& camera) {
  if (camera.deviceType == "BuiltInWideAngleCamera") return true;
  // Only "usb" or "USB" in the id counts, so a mixed-case "Usb" does not.
  if (camera.uniqueID.find("usb") != std::string::npos || camera.uniqueID.find("USB") != std::string::npos) return true;
  // A camera without a model id never counts here, and one with a model id counts unless its name
  // contains "Virtual".
  return !camera.modelID.empty() && camera.name.find("Virtual") == std::string::npos;
}

std::vector<std::string> cameraNames() {
  // For example, version 13 falls back to the name rules and version 14 uses the transport type.
  const bool transportDecides = hv::HostInfo::shared().operatingSystemVersion().major >= 14;
  std::vector<std::string> names;
  for (const hv::CaptureDevice& camera : hv::CaptureDevices::shared().cameras()) {
    if (transportDecides)
      HVLOG_INFO("Camera: {}, transportType = {},DeviceType: {}", camera.name, camera.transportType, camera.deviceType);
    else
      HVLOG_INFO("Camera: {}, transportType = {}", camera.name, camera.transportType);
    if (!(transportDecides ? isBuiltInOrUSB(camera) : isRealCameraBeforeSonoma(camera))) continue;
    names.push_back(camera.name);
    HVLOG_INFO("Name: {}, UniqueID: {}", camera.name, camera.uniqueID);
  }
  return names;
}

std::vector<std::string> microphoneNames() {
  std::vector<std::string> names;
  for (const hv::CaptureDevice& mic : hv::CaptureDevices::shared().microphones()) {
    HVLOG_INFO("Mic: {}, transportType = {},DeviceType: {}", mic.name, mic.transportType, mic.deviceType);
    if (!isBuiltInOrUSB(mic)) continue;
    HVLOG_INFO("Name: {}, UniqueID: {}", mic.name, mic.uniqueID);
    names.push_back(mic.name);
    // Logs the whole list gathered so far after each added name.
    HVLOG_INFO("micNames - {}", fmt::join(names, ", "));
  }
  return names;
}

std::vector<std::string> speakerNames() {
  std::vector<std::string> names;
  for (const hv::CaptureDevice& speaker : hv::CaptureDevices::shared().speakers()) {
    // A speaker needs an output as well as a built-in or USB transport.
    if (!speaker.hasOutput || !isBuiltInOrUSB(speaker)) continue;
    HVLOG_INFO("Speaker: {}, TransportType: {}", speaker.name, speaker.transportType);
    names.push_back(speaker.name);
  }
  return names;
}

// Empty pieces are kept: "a||b" gives "a", "", "b", a trailing bar gives a trailing "" and ""
// gives one "".
std::vector<std::string> splitAtBars(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
    pieces.push_back(text.substr(start, bar - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::optional<std::string> HVSystemPageServices::getActiveIPAddress() {
  return hv::HostInfo::shared().activeIPv4Address();
}

std::optional<std::string> HVSystemPageServices::getNetworkType() {
  const hv::HostInfo& host = hv::HostInfo::shared();
  std::optional<std::string> primary = host.primaryInterfaceName();
  if (!primary) return std::nullopt;
  // Only the interface named as primary is described, labelled by its wireless flag; with no such
  // interface the answer is nothing.
  for (const hv::NetworkInterface& interface : host.networkInterfaces())
    if (interface.name == *primary)
      return fmt::format("{} ({})", interface.name, interface.wireless ? "Wi-Fi" : "Ethernet");
  return std::nullopt;
}

bool HVSystemPageServices::isWireless() {
  std::optional<std::string> type = getNetworkType();
  // Lowering makes the search case-blind, so "en0 (Wi-Fi)" counts as wireless.
  return type && hv::lowered(*type).find("wi-fi") != std::string::npos;
}

void HVSystemPageServices::checkFirewallUsingURL(const std::string& url, std::function<void(int64_t code)> answer) {
  hv::HttpRequest request = hv::HttpRequest::post(url, std::string_view("TEST"), "application/octet-stream", 10);
  // The page waits in its call while the loop goes on; the answer comes within the time-out.
  (void)hv::HttpClient::shared().sendAsync(std::move(request), hv::RunLoop::main(),
                                           [answer = std::move(answer)](hv::Result<hv::HttpResponse> response) {
                                             // A failed request or any status but 200 answers 1,
                                             // e.g. 404 gives 1 and 200 gives 0.
                                             answer(response.ok() && response->status == 200 ? 0 : 1);
                                           });
}

std::optional<std::string> HVSystemPageServices::platformName(int major, int minor) {
  // Version 10.15 gives "MacOSX 10.15", while 14.2 gives "MacOS 14" without its minor number, and
  // anything below 10 gives nothing.
  if (major == 10) return fmt::format("MacOSX {}.{}", major, minor);
  if (major >= 11) return fmt::format("MacOS {}", major);
  return std::nullopt;
}

std::optional<std::string> HVSystemPageServices::getPlatform() {
  hv::OSVersion version = hv::HostInfo::shared().operatingSystemVersion();
  std::optional<std::string> platform = platformName(version.major, version.minor);
  // With no name, "(null)" is logged.
  HVLOG_INFO("GetOSPlatform called: {}", platform.value_or("(null)"));
  return platform;
}

std::optional<std::string> HVSystemPageServices::getDisplayAdapters() {
  hv::Array displays = HVServiceInterface::sharedInstance().getDisplaysArray();
  return hv::Value(std::move(displays)).toJSON(false);
}

std::optional<std::string> HVSystemPageServices::verifyDevices(const hv::Value& devices) {
  HVLOG_INFO("verifyDevices called");
  const hv::CaptureDevices& platform = hv::CaptureDevices::shared();
  std::vector<std::string> cameras, microphones;
  // Without the camera permission the camera list stays empty, and the same holds below for
  // microphones.
  if (platform.authorizationStatus(hv::PrivacyService::Camera) == hv::kAuthorizationAuthorized) cameras = cameraNames();
  if (platform.authorizationStatus(hv::PrivacyService::Microphone) == hv::kAuthorizationAuthorized)
    microphones = microphoneNames();
  std::vector<std::string> speakers = speakerNames();
  // Each list is bar-joined and the three are bar-joined again, so an empty list leaves an empty
  // piece, e.g. "Cam||Spk" with no microphones.
  const std::string present =
      fmt::format("{}|{}|{}", fmt::join(cameras, "|"), fmt::join(microphones, "|"), fmt::join(speakers, "|"));
  std::set<std::string> attached;
  for (std::string& name : splitAtBars(present)) attached.insert(std::move(name));

  // The bridge hands the whole argument list; its texts are the names.
  std::string asked;
  // From a list only the string elements are kept; a single string is used as it is, and any other
  // value by its description.
  if (const hv::Array* list = devices.asArray()) {
    std::vector<std::string> texts;
    for (const hv::Value& v : *list)
      if (v.isString()) texts.push_back(*v.asString());
    asked = fmt::format("{}", fmt::join(texts, "|"));
  } else {
    asked = devices.isString() ? *devices.asString() : devices.description();
  }
  // The set orders the matches and keeps each once, e.g. asking "Mic|Cam|Cam" with both attached
  // gives "Cam|Mic".
  std::set<std::string> both;
  for (std::string& name : splitAtBars(asked))
    if (attached.count(name)) both.insert(std::move(name));
  // When nothing matches, the answer is an empty text, not nothing.
  if (both.empty()) return std::string();
  std::string result = fmt::format("{}", fmt::join(both, "|"));
  HVLOG_INFO("Resulting Devices: {}", result);
  return result;
}

int32_t HVSystemPageServices::numberOfMillisecondsSinceReboot() {
  // Seconds are made milliseconds and rounded, e.g. 12.3456 s gives 12346, then narrowed to 32
  // bits.
  return static_cast<int32_t>(std::llround(hv::HostInfo::shared().secondsSinceBoot() * 1000));
}

hv::Value HVSystemPageServices::getTickCount() {
  // The same rounded milliseconds, kept as a double without narrowing.
  return hv::Value(static_cast<double>(std::llround(hv::HostInfo::shared().secondsSinceBoot() * 1000)));
}

bool HVSystemPageServices::isQualityValid(uint64_t quality, uint64_t type) {
  static constexpr uint64_t kLimits[] = {36, 50, 28, 41, 41, 41, 18, 41};
  // The type picks the limit from the table, and types 8 and above use 41; the quality must be
  // strictly below it, e.g. type 6 allows 0 to 17.
  return quality < (type < 8 ? kLimits[type] : 41);
}

std::vector<std::string> HVSystemPageServices::arrayFromPipeDelimitedString(const std::string& text) {
  std::vector<std::string> pieces = splitAtBars(text);
  // For example, " a | b |" gives "a", "b" and "".
  for (std::string& piece : pieces) piece = hv::trimmed(piece);
  return pieces;
}
