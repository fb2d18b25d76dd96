/*
 * Tracks the primary connection's kind, name, Wi-Fi signal strength and internet reachability in
 * one process-wide instance, and pushes changes to the current page. startRegisterNetworkCallBack
 * installs one change watch and one repeating 30-second timer on the current run loop. The watch
 * calls handleNetworkChange and the timer calls checkSignalStrength. Each compares fresh readings
 * with last-seen values held under mutex_ and, only on a difference, rebuilds the dictionary in
 * registerNetworkCallbackJson and hands it to the page. getNetworkType must run before the name
 * and strength readers, because it sets isWifi_, which they branch on.
 */
#include "lockdown/NetworkInfo.h"

#include <algorithm>
#include <cctype>

#include "core/HVChildProcesses.h"
#include "core/HVPage.h"
#include "core/MLog.h"
#include "hv/command_runner.h"
#include "hv/host_info.h"
#include "hv/http_client.h"
#include "hv/network_watch.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "lockdown/DockManager.h"

namespace {

// Both the mutex and the slot are allocated once and never deleted, so they stay usable even after
// other statics have been destroyed.
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unique_ptr<NetworkInfo>& sharedSlot() {
  static auto* s = new std::unique_ptr<NetworkInfo>;
  return *s;
}

}  // namespace

// The instance is built lazily under the lock, so concurrent first calls create only one. A
// reference taken before resetSharedInstance must not be used after it, because the reset destroys
// the object.
NetworkInfo& NetworkInfo::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = std::make_unique<NetworkInfo>();
  return *sharedSlot();
}

void NetworkInfo::resetSharedInstance() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
}

// The Wi-Fi name is read when first asked for: there is no slow profiler to start early.
NetworkInfo::NetworkInfo() = default;

// The timer's callback captures this, so the timer is invalidated before the object goes away.
NetworkInfo::~NetworkInfo() {
  if (signalTimer_) signalTimer_->invalidate();
}

// Maps dBm linearly and clamps the result to 0..100. For example, -60 dBm gives (-6000+9000)/60 =
// 50; -29 dBm gives 6100, which is at least 6060, so 100; -91 dBm gives -100, so 0. A reading of 0
// (unknown) gives 9000, so 100.
int NetworkInfo::signalStrengthForDbm(int dbm) {
  int scaled = 100 * dbm + 9000;
  if (scaled >= 6060) return 100;
  if (scaled <= -60) return 0;
  return scaled / 60;
}

hv::Dictionary NetworkInfo::startRegisterNetworkCallBack() {
  hv::SystemLog::write("inside startRegisterNetworkCallBack");
  // One watch and one signal timer, however often this is called.
  if (!watch_) {
    watch_ = hv::NetworkChangeWatch::start(hv::RunLoop::current(), [this] { handleNetworkChange(); });
    if (!watch_) hv::SystemLog::write("Failed to create network reachability reference");
  }
  // getNetworkType sets isWifi_, which the name choice two lines below depends on.
  std::string type = getNetworkType();
  int strength = getSignalStrength();
  // On a repeated call over Wi-Fi, the name already held is reused instead of being read again.
  std::string name = (lastName_ && isWifi_) ? currentWifiName_ : getNetworkName();
  {
    std::lock_guard lock(mutex_);
    lastType_ = type;
    lastNoticedSignalStrength_ = strength;
    lastName_ = name;
  }
  // Passing true returns the dictionary to the caller without pushing it to the page.
  hv::Dictionary dictionary = registerNetworkCallbackJson(true);
  // The timer is created only once; later calls keep the existing one.
  if (!signalTimer_)
    signalTimer_ = hv::RunLoop::current().scheduleTimer(30.0, true, [this](hv::Timer&) { checkSignalStrength(); });
  return dictionary;
}

void NetworkInfo::handleNetworkChange() {
  std::string type = getNetworkType();
  bool internet = isInternetAvailable();
  std::string name;
  if (isWifi_) {
    // A name containing "redacted" is stored back as "Wi-Fi", so later readers of currentWifiName_
    // also see the generic name.
    if (currentWifiName_.find("redacted") != std::string::npos) currentWifiName_ = "Wi-Fi";
    name = currentWifiName_;
  } else {
    name = getLanNetworkName();
  }
  hv::SystemLog::write("inside handleNetworkChange method");
  {
    std::lock_guard lock(mutex_);
    // lastInternet_ starts empty and startRegisterNetworkCallBack never sets it, so the first
    // change event always passes this check.
    if (lastType_ == type && lastName_ == name && lastInternet_ == internet) return;
    lastType_ = type;
    lastName_ = name;
    lastInternet_ = internet;
  }
  // The page is updated before the three notifications are posted.
  registerNetworkCallbackJson(false);
  hv::NotificationCenter& center = hv::NotificationCenter::defaultCenter();
  hv::Value typeValue(type), nameValue(name), internetValue(internet);
  center.post("NetworkTypeChanged", nullptr, typeValue);
  center.post("NetworkNameChanged", nullptr, nameValue);
  center.post("InternetAvailabilityChanged", nullptr, internetValue);
}

std::string NetworkInfo::getNetworkType() {
  hv::HostInfo& host = hv::HostInfo::shared();
  std::optional<std::string> primary = host.primaryInterfaceName();
  // With no primary interface, isWifi_ keeps its previous value.
  if (!primary) return "Unknown";
  std::optional<bool> wireless = host.primaryInterfaceIsWireless();
  // An unknown wireless answer counts as wired.
  if (wireless.value_or(false)) {
    getSignalStrength();
    isWifi_ = true;
    return "Wi-Fi";
  }
  isWifi_ = false;
  currentSignalStrength_ = 100;
  return "Ethernet/LAN";
}

bool NetworkInfo::isWifiConnection() {
  // True only when the type contains "Wi-Fi"; "Unknown" yields false.
  isWifi_ = getNetworkType().find("Wi-Fi") != std::string::npos;
  return isWifi_;
}

int NetworkInfo::getSignalStrengthInDbm() {
  hv::HostInfo& host = hv::HostInfo::shared();
  std::optional<std::string> primary = host.primaryInterfaceName();
  // Returns 0 when there is no interface or no reading, and signalStrengthForDbm turns 0 into 100.
  return primary ? host.wirelessSignalDbm(*primary).value_or(0) : 0;
}

int NetworkInfo::getSignalStrength() {
  currentSignalStrength_ = signalStrengthForDbm(getSignalStrengthInDbm());
  return currentSignalStrength_;
}

void NetworkInfo::checkSignalStrength() {
  // Wired connections are skipped; their strength is pinned to 100 elsewhere.
  if (!isWifi_) return;
  int strength = getSignalStrength();
  {
    std::lock_guard lock(mutex_);
    // lastNoticedSignalStrength_ starts at -1, so the first tick before
    // startRegisterNetworkCallBack always reports.
    if (strength == lastNoticedSignalStrength_) return;
    // The pending value is consumed once by registerNetworkCallbackJson, which overrides
    // currentSignalStrength_ with it.
    pendingSignalStrength_ = strength;
    lastNoticedSignalStrength_ = strength;
  }
  HVLOG_INFO("Signal strength changed to : {}", strength);
  hv::SystemLog::log("Signal strength changed to : {}", strength);
  DockManager::sharedInstance()->updateNetworkIcon();
  registerNetworkCallbackJson(false);
}

std::string NetworkInfo::getNetworkName() {
  if (!isWifi_) return getLanNetworkName();
  currentWifiName_ = getWifiSssid();
  return currentWifiName_;
}

std::string NetworkInfo::runWifiNameCommand() {
  // The 5-second timeout bounds how long this synchronous read can hold the caller.
  hv::Command command("iwgetid", {"-r"});
  command.timeout = 5;
  hv::Result<hv::CommandResult> result = HVChildProcesses::runServingTheLoop(command);
  if (!result.ok()) {
    hv::SystemLog::log("Error executing AppleScript: {}", result.error().description);
    // Failures come back as "Error: ..." text, which callers then treat as the network name.
    return "Error: " + result.error().description;
  }
  if (!result->succeeded()) return "Error: " + hv::trimmed(result->standardError);
  std::string out = hv::trimmed(result->standardOutput);
  std::string first = out.substr(0, out.find('\n'));
  // Only the first output line is kept. Empty output yields "Wi-Fi".
  return first.empty() ? "Wi-Fi" : hv::trimmed(first);
}

std::string NetworkInfo::getWifiSssid() {
  // Nothing here clears cachedWifiSSID_, so the first answer, including an error text, is reused
  // for the instance's lifetime.
  if (cachedWifiSSID_) return *cachedWifiSSID_;
  cachedWifiSSID_ = runWifiNameCommand();
  currentWifiName_ = *cachedWifiSSID_;
  return *cachedWifiSSID_;
}

std::string NetworkInfo::getLanNetworkName() {
  // The wired service's name: the primary interface's, letters and digits only.
  std::string name = hv::HostInfo::shared().primaryInterfaceName().value_or("");
  // For example, "wlan-0" becomes "wlan0".
  std::erase_if(name, [](unsigned char c) { return !std::isalnum(c); });
  return name;
}

std::string NetworkInfo::networkNameDuringInterval() {
  if (!isWifi_) return getLanNetworkName();
  // This reads the stored name without running iwgetid.
  return currentWifiName_.find("redacted") != std::string::npos ? "Wi-Fi" : currentWifiName_;
}

hv::Dictionary NetworkInfo::registerNetworkCallbackJson(bool initial) {
  bool internet = isInternetAvailable();
  std::string name = networkNameDuringInterval();
  int strength;
  {
    std::lock_guard lock(mutex_);
    // A pending strength wins even over the wired 100, since it is applied afterwards.
    if (!isWifi_) currentSignalStrength_ = 100;
    if (pendingSignalStrength_) {
      currentSignalStrength_ = *pendingSignalStrength_;
      pendingSignalStrength_.reset();
    }
    strength = currentSignalStrength_;
  }
  hv::Dictionary dictionary{{"name", name},
                            {"is-wifi", isWifi_},
                            {"signal-strength", static_cast<int64_t>(strength)},
                            {"internet-available", internet}};
  // The dictionary is pushed only when a page is current; it is returned either way.
  if (!initial)
    if (std::shared_ptr<HVPage> page = HVPage::current()) page->makeRegisterNetworkCallback(hv::Value(dictionary));
  return dictionary;
}

// Only ever sets hasInternet_ to true. A failed or non-200 response leaves the earlier value
// unchanged.
void NetworkInfo::checkInternetAvailability(const std::string& host) {
  hv::HttpRequest request = hv::HttpRequest::head("https://" + host + "/halvane/networkcheck.aspx", 5.0);
  hv::Result<hv::HttpResponse> response = hv::HttpClient::shared().send(request);
  if (response.ok() && response->status == 200) hasInternet_ = true;
}
