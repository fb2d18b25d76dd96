/*
 * Gathers facts about the running Linux host: machine ID, network interfaces, default route,
 * memory, processor, user, boot time and uptime, mostly by reading /proc and /sys text or calling
 * libc. Serial number, hardware UUID, computer name and firmware version can be overridden by
 * simulated values held under mutex_. These are loaded from the JSON file named by HV_SIM_DESKTOP
 * when shared() first runs, or set later, and each of those getters returns an override when
 * present and otherwise derives the value from real facts. The static parse functions take file
 * text, and the member functions feed them the live files.
 */
#include "hv/host_info.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hv/files.h"
#include "hv/strings.h"

namespace hv {
namespace {

// Upper bound passed to files::readText for /proc text and for the simulation file: 4 MiB.
constexpr uint64_t kMaxProcText = 4 * 1024 * 1024;

// Calls `line` for each line of `text` until it answers false.
template <typename F>
void forEachLine(std::string_view text, F line) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    // A false answer ends the walk early, as the MemTotal and cpuinfo readers do after their first
    // match; a last line needs no trailing newline.
    if (!line(current)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// "key<spaces/tabs>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::string_view> valueOfField(std::string_view line, std::string_view key) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The trimmed text before the first colon must equal the key exactly, so a longer key sharing
  // the same prefix does not match.
  if (trimmedView(line.substr(0, colon)) != key) return std::nullopt;
  return trimmedView(line.substr(colon + 1));
}

std::optional<std::string> readProcText(const char* path) {
  Result<std::string> text = files::readText(path, kMaxProcText);
  // Any read failure, including a missing file, becomes nullopt, which callers treat as an unknown
  // fact.
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and a size one byte short of it keep a terminator even if the name is
  // truncated. An empty name counts as unknown.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

bool isWirelessInterface(const std::string& name) {
  // Names that are not plain file names are refused before they become part of a /sys path. Either
  // sysfs entry marks the interface as wireless.
  if (!files::isPlainFileName(name)) return false;
  return files::exists("/sys/class/net/" + name + "/wireless") || files::exists("/sys/class/net/" + name + "/phy80211");
}

}  // namespace

HostInfo& HostInfo::shared() {
  // Built once and never destroyed. Simulated facts are loaded on first use, and a load error is
  // ignored, leaving the real facts.
  static auto* info = [] {
    auto* made = new HostInfo;
    (void)made->loadSimulatedFactsFromEnvironment();
    return made;
  }();
  return *info;
}

// ---- simulated facts ---------------------------------------------------------------------

OSVersion HostInfo::operatingSystemVersion() const { return SystemFacts::shared().osVersion(); }

std::string HostInfo::operatingSystemVersionString() const { return "Version " + operatingSystemVersion().string(); }

std::string HostInfo::modelName() const { return SystemFacts::shared().machineModel(); }

std::optional<std::string> HostInfo::serialNumber() const {
  {
    std::lock_guard lock(mutex_);
    // Only the override check holds the lock. The machine ID is then read without it, and a
    // derived serial is not stored.
    if (serial_) return serial_;
  }
  std::optional<std::string> id = machineID();
  // The serial is HV plus the first ten machine-ID characters upper-cased, so an ID starting
  // 0a1b2c3d4e gives HV0A1B2C3D4E.
  if (!id || id->size() < 10) return std::nullopt;
  std::string serial = "HV";
  for (char c : id->substr(0, 10)) serial += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return serial;
}

std::optional<std::string> HostInfo::hardwareUUID() const {
  {
    std::lock_guard lock(mutex_);
    if (uuid_) return uuid_;
  }
  std::optional<std::string> id = machineID();
  // Without an override, the UUID is the machine ID regrouped by uuidFromMachineID.
  return id ? uuidFromMachineID(*id) : std::nullopt;
}

std::optional<std::string> HostInfo::computerName() const {
  {
    std::lock_guard lock(mutex_);
    if (computerName_) return computerName_;
  }
  return hostName();
}

std::string HostInfo::firmwareVersion() const {
  std::lock_guard lock(mutex_);
  // Without an override, a fixed default string is returned, never an empty value.
  return firmwareVersion_.value_or("2000.0.0.0.0");
}

// Each setter replaces one override. Passing nullopt removes it, so the real fact shows again.
void HostInfo::setFirmwareVersion(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  firmwareVersion_ = std::move(version);
}

void HostInfo::setSerialNumber(std::optional<std::string> serial) {
  std::lock_guard lock(mutex_);
  serial_ = std::move(serial);
}

void HostInfo::setHardwareUUID(std::optional<std::string> uuid) {
  std::lock_guard lock(mutex_);
  uuid_ = std::move(uuid);
}

void HostInfo::setComputerName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  computerName_ = std::move(name);
}

void HostInfo::resetSimulatedFacts() {
  std::lock_guard lock(mutex_);
  serial_.reset();
  uuid_.reset();
  computerName_.reset();
  firmwareVersion_.reset();
}

Status HostInfo::loadSimulatedFactsFromJSON(std::string_view text) {
  // Parsed without exceptions. Malformed text yields a discarded value, which the next line turns
  // into error 1.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error{"HVHostInfo", 1, "the simulation file is not a JSON object"};
  std::optional<std::string> serial, uuid, name, firmware;
  // A missing key is allowed and leaves the current override. A present key holding anything but a
  // string fails the whole load with error 2.
  auto read = [&](const char* key, std::optional<std::string>& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!read("serialNumber", serial) || !read("hardwareUUID", uuid) || !read("computerName", name) ||
      !read("firmwareVersion", firmware))
    return Error{"HVHostInfo", 2, "serialNumber, hardwareUUID, computerName and firmwareVersion must be strings"};
  // All four values are checked before the lock is taken, so a failed load changes nothing. A load
  // can add or replace overrides but never clear one.
  std::lock_guard lock(mutex_);
  if (serial) serial_ = std::move(serial);
  if (uuid) uuid_ = std::move(uuid);
  if (name) computerName_ = std::move(name);
  if (firmware) firmwareVersion_ = std::move(firmware);
  return Status::success();
}

Status HostInfo::loadSimulatedFactsFromEnvironment() {
  const char* path = std::getenv("HV_SIM_DESKTOP");
  // An unset or empty variable means no simulation and is not an error.
  if (!path || !*path) return Status::success();
  Result<std::string> text = files::readText(path, kMaxProcText);
  if (!text.ok()) return text.error();
  return loadSimulatedFactsFromJSON(*text);
}

// ---- real facts ----------------------------------------------------------------------------

std::optional<std::string> HostInfo::machineID() const {
  // The first file holding exactly 32 hex digits after trimming wins. The result is lower-cased so
  // later derivations see one spelling.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::optional<std::string> text = readProcText(path);
    if (!text) continue;
    std::string_view id = trimmedView(*text);
    if (id.size() == 32 &&
        std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      std::string out(id);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }
  }
  return std::nullopt;
}

std::vector<NetworkInterface> HostInfo::networkInterfaces() const {
  std::vector<NetworkInterface> out;
  struct ifaddrs* list = nullptr;
  // A getifaddrs failure yields an empty list.
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs lists one entry per address, so entries are merged by name into one
  // NetworkInterface each, kept in first-seen order.
  auto entryFor = [&](const char* name) -> NetworkInterface& {
    for (NetworkInterface& i : out)
      if (i.name == name) return i;
    NetworkInterface made;
    made.name = name;
    out.push_back(std::move(made));
    return out.back();
  };
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetworkInterface& entry = entryFor(a->ifa_name);
    // Flags are ORed over all entries of a name, so a single up entry marks the interface up.
    entry.up = entry.up || (a->ifa_flags & IFF_UP) != 0;
    entry.loopback = entry.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        // The hardware address is formatted only when its length fits sll_addr.
        if (ll->sll_halen > 0 && ll->sll_halen <= sizeof ll->sll_addr)
          entry.macAddress = formatMACAddress(ll->sll_addr, ll->sll_halen);
        break;
      }
      case AF_INET: {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) entry.ipv4Addresses.emplace_back(text);
        break;
      }
      case AF_INET6: {
        char text[INET6_ADDRSTRLEN] = {};
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) entry.ipv6Addresses.emplace_back(text);
        break;
      }
      default: break;
    }
  }
  ::freeifaddrs(list);
  // Wireless detection reads sysfs for each interface after the address list has been freed.
  for (NetworkInterface& i : out) i.wireless = isWirelessInterface(i.name);
  return out;
}

std::optional<std::string> HostInfo::primaryInterfaceName() const {
  std::optional<std::string> route = readProcText("/proc/net/route");
  return route ? parseDefaultRouteInterface(*route) : std::nullopt;
}

std::string HostInfo::primaryMACAddress() const {
  for (const NetworkInterface& i : networkInterfaces()) {
    if (i.loopback || !i.macAddress) continue;
    // An all-zero address such as 00:00:00:00:00:00 is skipped. The first non-loopback interface
    // with any other address wins, in getifaddrs order; an empty string means none was found.
    bool allZero = std::all_of(i.macAddress->begin(), i.macAddress->end(), [](char c) { return c == '0' || c == ':'; });
    if (!allZero) return *i.macAddress;
  }
  return "";
}

std::optional<std::string> HostInfo::activeMACAddress() const {
  std::optional<std::string> primary = primaryInterfaceName();
  if (!primary) return std::nullopt;
  for (const NetworkInterface& i : networkInterfaces())
    if (i.name == *primary) return i.macAddress;
  return std::nullopt;
}

std::optional<std::string> HostInfo::activeIPv4Address() const {
  std::optional<std::string> primary = primaryInterfaceName();
  if (!primary) return std::nullopt;
  for (const NetworkInterface& i : networkInterfaces())
    if (i.name == *primary && !i.ipv4Addresses.empty()) return i.ipv4Addresses.front();
  return std::nullopt;
}

std::optional<bool> HostInfo::primaryInterfaceIsWireless() const {
  std::optional<std::string> primary = primaryInterfaceName();
  if (!primary) return std::nullopt;
  return isWirelessInterface(*primary);
}

uint32_t HostInfo::physicalMemoryMB() const {
  std::optional<std::string> text = readProcText("/proc/meminfo");
  if (!text) return 0;
  std::optional<uint64_t> kib = parseMemTotalKiB(*text);
  if (!kib) return 0;
  // Converts KiB to MiB by integer division, clamped to UINT32_MAX: MemTotal 16318480 kB gives
  // 15936. Unreadable or unparsable meminfo gives 0.
  return static_cast<uint32_t>(std::min<uint64_t>(*kib / 1024, UINT32_MAX));
}

std::optional<std::string> HostInfo::processorBrand() const {
  std::optional<std::string> text = readProcText("/proc/cpuinfo");
  return text ? parseProcessorBrand(*text) : std::nullopt;
}

std::optional<uint64_t> HostInfo::processorFrequencyHz() const {
  // The cpu MHz value from cpuinfo is tried first; the cpufreq maximum, given in kHz, is used only
  // when that yields nothing.
  if (std::optional<std::string> text = readProcText("/proc/cpuinfo"))
    if (std::optional<uint64_t> hz = parseProcessorFrequencyHz(*text)) return hz;
  // kHz
  if (std::optional<std::string> max = readProcText("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
    std::string_view digits = trimmedView(*max);
    uint64_t khz = 0;
    // At most 12 digits are accepted, so multiplying by 1000 cannot overflow. A non-digit or a
    // zero value gives nullopt; 3400000 kHz gives 3400000000 Hz.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      khz = khz * 10 + static_cast<uint64_t>(c - '0');
    }
    if (khz > 0) return khz * 1000;
  }
  return std::nullopt;
}

std::string HostInfo::userName() const {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r fills pw from this 16 KiB buffer. If it fails or finds no entry, the USER variable
  // is used, and then an empty string.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  const char* user = std::getenv("USER");
  return user ? user : "";
}

// ---- readers ---------------------------------------------------------------------------------

std::optional<uint64_t> HostInfo::parseMemTotalKiB(std::string_view meminfo) {
  std::optional<uint64_t> result;
  forEachLine(meminfo, [&](std::string_view line) {
    std::optional<std::string_view> value = valueOfField(line, "MemTotal");
    if (!value) return true;
    uint64_t n = 0;
    size_t i = 0;
    // Reads at most 19 leading digits of the first MemTotal value, so the uint64 cannot overflow:
    // "16318480 kB" gives 16318480.
    for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9' && i < 19; ++i)
      n = n * 10 + static_cast<uint64_t>((*value)[i] - '0');
    if (i > 0) result = n;
    // The walk stops at the first MemTotal line even when it held no digits, which leaves nullopt.
    return false;
  });
  return result;
}

// Each key is tried in order over the whole text. The first matching line ends that key's search,
// and an empty value moves on to the next key.
std::optional<std::string> HostInfo::parseProcessorBrand(std::string_view cpuinfo) {
  // x86 names it "model name"; some other architectures only "Processor" or "cpu model".
  for (std::string_view key : {"model name", "Processor", "cpu model", "Model Name"}) {
    std::optional<std::string> result;
    forEachLine(cpuinfo, [&](std::string_view line) {
      std::optional<std::string_view> value = valueOfField(line, key);
      if (!value) return true;
      if (!value->empty()) result = std::string(*value);
      return false;
    });
    if (result) return result;
  }
  return std::nullopt;
}

std::optional<uint64_t> HostInfo::parseProcessorFrequencyHz(std::string_view cpuinfo) {
  std::optional<uint64_t> result;
  forEachLine(cpuinfo, [&](std::string_view line) {
    std::optional<std::string_view> value = valueOfField(line, "cpu MHz");
    if (!value) return true;
    // "2419.200": whole MHz and up to six decimals.
    uint64_t whole = 0, fraction = 0;
    size_t i = 0, decimals = 0;
    // Whole MHz are capped at nine digits and decimals at six; any further digits are ignored.
    for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9' && i < 9; ++i)
      whole = whole * 10 + static_cast<uint64_t>((*value)[i] - '0');
    if (i == 0) return false;
    if (i < value->size() && (*value)[i] == '.') {
      for (++i; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9' && decimals < 6; ++i, ++decimals)
        fraction = fraction * 10 + static_cast<uint64_t>((*value)[i] - '0');
    }
    // Pads the fraction to six decimals, so millionths of a MHz are Hz: "2419.200" gives whole
    // 2419 and fraction 200000, which is 2419200000 Hz.
    while (decimals < 6) {
      fraction *= 10;
      ++decimals;
    }
    uint64_t hz = whole * 1000000 + fraction;
    // Only the first cpu MHz line is used. A value without leading digits, or one equal to zero,
    // gives nullopt.
    if (hz > 0) result = hz;
    return false;
  });
  return result;
}

std::optional<std::string> HostInfo::parseDefaultRouteInterface(std::string_view procNetRoute) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::optional<std::string> best;
  unsigned long bestMetric = ULONG_MAX;
  bool header = true;
  forEachLine(procNetRoute, [&](std::string_view line) {
    if (header) {
      header = false;
      return true;
    }
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 8) return true;
    // A default route has both destination and mask equal to 00000000; other routes are skipped.
    if (fields[1] != "00000000" || fields[7] != "00000000") return true;
    // Flags are hex text. A field that does not parse reads as 0, and the route is then skipped as
    // not up.
    unsigned long flags = std::strtoul(std::string(fields[3]).c_str(), nullptr, 16);
    if ((flags & 0x1) == 0) return true;  // RTF_UP
    unsigned long metric = std::strtoul(std::string(fields[6]).c_str(), nullptr, 10);
    // The lowest metric wins, and an equal metric keeps the earlier line: eth0 at 100 beats wlan0
    // at 600.
    if (!best || metric < bestMetric) {
      best = std::string(fields[0]);
      bestMetric = metric;
    }
    return true;
  });
  return best;
}

std::optional<std::string> HostInfo::uuidFromMachineID(std::string_view machineID) {
  std::string_view id = trimmedView(machineID);
  // Needs exactly 32 hex digits after trimming. They are upper-cased and split 8-4-4-4-12, so
  // 0a1b2c3d4e5f60718293a4b5c6d7e8f9 gives 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.
  if (id.size() != 32) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
  }
  return out;
}

std::string HostInfo::formatMACAddress(const uint8_t* bytes, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    if (i) out += ':';
    // Writes two lower-case hex digits per byte, joined by colons, like aa:bb:cc:dd:ee:ff. A zero
    // length gives an empty string.
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::optional<int> HostInfo::wirelessSignalDbm(const std::string& interfaceName) const {
  std::optional<std::string> text = readProcText("/proc/net/wireless");
  if (!text) return std::nullopt;
  return parseWirelessSignalDbm(*text, interfaceName);
}

std::optional<int> HostInfo::parseWirelessSignalDbm(std::string_view text, std::string_view interfaceName) {
  // " wlan0: 0000   54.  -56.  -256        0 ..." : status, link quality, level, noise.
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    std::string_view line =
        text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
    lineStart = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    // Leading spaces before the interface name are dropped so the name compares exactly.
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    if (name != interfaceName) continue;
    std::istringstream fields{std::string(line.substr(colon + 1))};
    std::string status, quality, level;
    // The third field after the colon is the level: "-56." parses as -56.0 and is truncated to
    // -56. Too few fields or an unparsable level on the matching line gives nullopt.
    if (!(fields >> status >> quality >> level)) return std::nullopt;
    try {
      return static_cast<int>(std::stod(level));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

double HostInfo::secondsSinceBoot() const {
  // The clock behind /proc/uptime, without opening and parsing a file (the page's clock asks
  // ten times a second).
  timespec now{};
  // CLOCK_BOOTTIME keeps counting through suspend. The first number in /proc/uptime is the
  // fallback, and unparsable or negative text gives 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0)
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  Result<std::string> text = files::readText("/proc/uptime", 4096);
  if (!text.ok()) return 0;
  char* end = nullptr;
  double seconds = std::strtod(text->c_str(), &end);
  return end == text->c_str() || seconds < 0 ? 0 : seconds;
}

std::optional<int64_t> HostInfo::parseBootTime(std::string_view procStat) {
  size_t at = 0;
  while (at < procStat.size()) {
    size_t end = procStat.find('\n', at);
    std::string_view line = procStat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Only a line starting with "btime " counts. Its value, boot time in seconds since the Unix
    // epoch, is capped at 18 digits to stay within int64.
    if (line.substr(0, 6) == "btime ") {
      std::string_view digits = trimmedView(line.substr(6));
      if (digits.empty() || digits.size() > 18) return std::nullopt;
      int64_t seconds = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
      }
      return seconds;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> HostInfo::bootTime() const {
  std::optional<std::string> text = readProcText("/proc/stat");
  return text ? parseBootTime(*text) : std::nullopt;
}

int32_t HostInfo::processorTypeCode() const {
  struct utsname name {};
  if (uname(&name) != 0) return 0;
  return processorTypeCodeForMachine(name.machine);
}

int32_t HostInfo::processorTypeCodeForMachine(std::string_view machine) {
  constexpr int32_t k64BitFlag = 0x01000000;
  // x86_64 takes the i?86 code with k64BitFlag set, and ppc64 and aarch64 or arm64 likewise take
  // their 32-bit codes with the flag. Unknown machine names give 0.
  if (machine == "x86_64") return 7 | k64BitFlag;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return 7;
  if (machine == "ppc") return 18;
  if (machine == "ppc64" || machine == "ppc64le") return 18 | k64BitFlag;
  if (machine == "aarch64" || machine == "arm64") return 12 | k64BitFlag;
  // Any other name starting with arm, such as armv7l, takes the 32-bit arm code.
  if (machine.rfind("arm", 0) == 0) return 12;
  return 0;
}

int32_t HostInfo::processorCount() const {
  // Counts configured processors, which may include offline ones. A failure gives 0.
  long count = sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? static_cast<int32_t>(count) : 0;
}

}  // namespace hv
