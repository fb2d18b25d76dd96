// The watcher: waits in one-second steps until the browser's executable exists inside the
// bundle named by -browserPath, then starts it with the watcher's own argument list and
// stays with it. It logs to "~/Library/Logs/<name of -hvWatcherPath>.log".
#pragma once

#include <optional>
#include <string>
#include <vector>

class HVWatcher {
 public:
  explicit HVWatcher(std::vector<std::string> arguments);

  // The whole program; answers the exit status.
  int run();

  std::optional<std::string> getWatcherPath() const;
  std::optional<std::string> getBrowserPath() const;
  // "~/Library/Logs/<watcher name without extension>.log", nullopt without -hvWatcherPath.
  std::optional<std::string> logFilePath() const;
  void logToFile(const std::string& message);

  // How long the executable is waited for before the watcher gives up.
  static constexpr double kExecutableWait = 3600;

 private:
  int runBeforeCatalina(const std::string& browserPath);
  // Stays while the started browser runs (the watcher is its parent).
  void stayWithBrowser(int pid);

  std::vector<std::string> arguments_;
  std::optional<std::string> logPath_;
};
