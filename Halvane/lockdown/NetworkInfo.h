// The network facts: the primary connection's kind ("Wi-Fi" or "Ethernet/LAN"), its name,
// the Wi-Fi signal strength and whether the provider's service answered. Changes go to
// the page's network callbacks, the floating panel and the notifications
// "NetworkTypeChanged", "NetworkNameChanged" and "InternetAvailabilityChanged".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/command_runner.h"
#include "hv/value.h"

namespace hv {
class NetworkChangeWatch;
class Timer;
}  // namespace hv

class NetworkInfo {
 public:
  static NetworkInfo& sharedInstance();
  // A fresh shared instance (tests).
  static void resetSharedInstance();
  NetworkInfo();
  ~NetworkInfo();

  // Watches for changes (once) and answers the page network dictionary.
  hv::Dictionary startRegisterNetworkCallBack();
  void handleNetworkChange();
  std::string getNetworkType();
  bool isWifiConnection();
  int getSignalStrength();
  int getSignalStrengthInDbm();
  // The 30-second signal timer's tick.
  void checkSignalStrength();
  std::string getNetworkName();
  // The Wi-Fi network's name once asked (iwgetid, off the main thread): "Wi-Fi" until the
  // answer came, which then reaches the page's network callbacks when it changed the name.
  std::string getWifiSssid();
  std::string getLanNetworkName();
  std::string networkNameDuringInterval();
  hv::Dictionary registerNetworkCallbackJson(bool initial);
  bool isInternetAvailable() const { return hasInternet_; }
  // HEAD https://<host>/halvane/networkcheck.aspx; a 200 marks the internet as available.
  void checkInternetAvailability(const std::string& host);

  // The percent the page is told for a level in dBm.
  static int signalStrengthForDbm(int dbm);

 private:
  // Asks the Wi-Fi name off the main thread (once at a time).
  void askWifiName();
  static std::string wifiNameFrom(const hv::Result<hv::CommandResult>& result);

  std::atomic<bool> hasInternet_{false};
  std::mutex mutex_;
  std::optional<std::string> cachedWifiSSID_;
  std::string currentWifiName_;
  bool isWifi_ = false;
  int currentSignalStrength_ = 100;
  int lastNoticedSignalStrength_ = -1;
  std::optional<int> pendingSignalStrength_;
  std::optional<std::string> lastType_;
  std::optional<std::string> lastName_;
  std::optional<bool> lastInternet_;
  std::shared_ptr<hv::NetworkChangeWatch> watch_;
  std::shared_ptr<hv::Timer> signalTimer_;
  bool wifiNameAsked_ = false;
  // Gone with the object: an answer that comes later finds it so.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
