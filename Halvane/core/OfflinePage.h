// The offline page store. While online it keeps the configuration's offline page
// (Base64 text), enciphered, in one file per program, environment and language under
// "~/Library/Application Support/ORN"; an offline start asks it for that page, and a
// 10-second timer watches for the configuration host to come back, then re-runs the
// start-up. It also answers for the whole program whether the internet is active.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/error.h"
#include "hv/value.h"

namespace hv {
class Timer;
}
class HVPage;

class OfflinePage {
 public:
  // What the store asks of its neighbours; members left empty use the defaults.
  struct Hooks {
    // The network information's internet flag and its synchronous test of a host. The
    // default keeps its own flag, set by a HEAD request for
    // "https://<host>/halvane/networkcheck.aspx" answered with 200 within 5 seconds
    // (nothing is sent while the simulated desktop's network is unreachable); any other
    // outcome leaves the flag as it was.
    std::function<bool()> isInternetAvailable;
    std::function<void(const std::string& host)> checkInternetAvailability;
    // The application delegate's initialisation, run again once the network is back.
    std::function<void()> performApplicationInitialization;
  };

  static constexpr const char* kErrorDomain = "HVOfflinePageErrorDomain";
  static constexpr double kRestorationInterval = 10.0;
  static constexpr double kNetworkCheckTimeout = 5.0;
  static constexpr double kAbortDelay = 3.0;

  // The shared store, created on first use; it becomes the settings' internet provider.
  static OfflinePage& sharedInstance();

  explicit OfflinePage(Hooks hooks = {});
  ~OfflinePage();
  OfflinePage(const OfflinePage&) = delete;
  OfflinePage& operator=(const OfflinePage&) = delete;

  void setPerformApplicationInitialization(std::function<void()> hook);
  // Makes this store the settings store's internet flag and host test (the store must
  // outlive that, as the shared one does).
  void attachToSettings();

  // Set by the restoration timer before it runs the initialisation again; the start-up
  // reads it to skip what only the first run does.
  static bool internetRestored();
  static void setInternetRestored(bool restored);

  // 64 lower-case hex digits of the SHA-256 of the bytes; nothing for no data.
  static std::optional<std::string> sha256HexForData(const std::optional<hv::Data>& data);

  bool isInternetActive() const;
  void checkInternetAvailability(const std::string& host);
  // The same check off the calling thread, which goes on: `done` runs on the main loop once
  // it has ended (a test's hook answers in the call).
  void checkInternetAvailabilityInBackground(const std::string& host, std::function<void()> done);
  // What the network check asks for a service URL or bare domain: its host, with the
  // port when the URL names one (the service answers there, not on 443).
  static std::string checkHostOf(const std::string& urlOrDomain);

  void startInternetRestorationMonitor();
  void stopInternetRestorationMonitor();
  bool isRestorationMonitorRunning() const;
  const std::string& monitorDomain() const { return monitorDomain_; }
  // A tick: checks the monitored domain off the main loop (a tick while a check is under way
  // does nothing), then goes on in restorationCheckEnded.
  void checkInternetRestorationTimerFired();

  // Stores the configuration's offline page when it differs from the stored one.
  void handleInternetActive();
  // The stored page's HTML for an offline start, or nothing. Without any stored page
  // it shows the "No Internet" alert and ends the run with exit code 1.
  std::optional<std::string> handleNoInternet(const std::optional<std::string>& programID,
                                              const std::optional<std::string>& environment,
                                              const std::optional<std::string>& language);
  void presentNoInternetAlertAndAbort();

  // The blob folder and file; nothing when a component would not stay one folder name.
  std::optional<std::string> offlineBlobPath(const std::optional<std::string>& programID,
                                             const std::optional<std::string>& environment,
                                             const std::optional<std::string>& language) const;
  std::optional<std::string> offlineBlobFilePath(const std::optional<std::string>& programID,
                                                 const std::optional<std::string>& environment,
                                                 const std::optional<std::string>& language) const;
  bool ensureOfflineDirectoryExists(const std::optional<std::string>& programID,
                                    const std::optional<std::string>& environment,
                                    const std::optional<std::string>& language, hv::Error* error);
  bool encryptb64OfflinePage(const std::string& base64, const std::optional<std::string>& programID,
                             const std::optional<std::string>& environment, const std::optional<std::string>& language,
                             hv::Error* error);
  // The deciphered Base64 text's bytes, or nothing (missing, unreadable, not deciphered).
  std::optional<hv::Data> decryptOfflinePageForHash(const std::string& path, hv::Error* error);
  // The page's HTML, or nothing when any step fails.
  std::optional<std::string> decryptOfflinePage(const std::string& path, hv::Error* error);

  // Kept for the store's users; the store does not read it.
  std::shared_ptr<HVPage> browserJavaScriptObject;

 private:
  std::optional<hv::Data> cipherKey(hv::Error* error) const;
  void defaultCheckInternetAvailability(const std::string& host);
  void restorationCheckEnded();

  Hooks hooks_;
  std::atomic<bool> internetAvailable_{false};
  std::shared_ptr<hv::Timer> internetMonitorTimer_;
  std::string monitorDomain_;
  bool restorationCheckUnderWay_ = false;
  // Gone with the store: a check that ends later finds it so.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
