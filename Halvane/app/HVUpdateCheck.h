// The update check against the provider's feed and the hand-off to the updater: when the
// feed says this version may not run, the updater and the watcher are staged in a private
// folder, the updater is started with the browser's command line for the relaunch, exit
// code 14 is recorded and the program quits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HVAppDelegate;

class HVUpdateCheck {
 public:
  explicit HVUpdateCheck(HVAppDelegate& delegate);
  virtual ~HVUpdateCheck() = default;

  // The whole check; on hand-off the application terminates with exit code 14.
  virtual void performUpdateChecks();

  // The download URL when an update is due, else nullopt (also when the feed failed).
  std::optional<std::string> checkForUpdateAndGetDownloadURL();
  // The signed feed URL text (nullopt when the bundle names no feed).
  std::optional<std::string> generateUpdateUrl(const std::string& localVersion);
  // Starts the feed request; its answer lands in the context's responseString.
  void checkForUpdate(const std::string& url);

  // The text after the first `start` up to the next `end`; nullopt when either is missing.
  static std::optional<std::string> slice(const std::string& text, const std::string& start, const std::string& end);
  // True when minimum <= current <= version (both bounds present).
  static bool verifyVersion(const std::optional<std::string>& minimum, const std::optional<std::string>& version,
                            const std::string& current);
  // <0, 0, >0 with digit runs compared as numbers ("10.2" > "9.10").
  static int compareVersions(const std::string& lhs, const std::string& rhs);

  // The staging folder (created private when missing), or nullopt.
  std::optional<std::string> setupUpdateEnvironment();
  std::optional<std::string> copyUpdaterAppTo(const std::string& folder);
  std::optional<std::string> copyWatcherAppTo(const std::string& folder);
  void removeQuarantineAttributeFrom(const std::string& path);
  // Builds the command line, waits for the updater's executable and starts it. Answers
  // whether it started.
  bool launchUpdaterWithPath(const std::string& updaterPath, const std::string& watcherPath,
                             const std::string& downloadURL);
  // The updater's arguments, in the order the updater expects.
  std::vector<std::string> updaterArguments(const std::string& watcherPath, const std::string& downloadURL);

  // Seconds (real time on the network) the feed may take before the check gives up.
  static constexpr double kFeedTimeout = 30;
  static void setFeedTimeout(double seconds);
  // How many 1-second waits the hand-off spends on the updater's executable at most.
  static constexpr int kExecutableWaits = 30;

  // The updater's process once started.
  std::optional<pid_t> launchedUpdaterPid() const { return updaterPid_; }

 protected:
  HVAppDelegate& delegate_;
  std::optional<pid_t> updaterPid_;
};
