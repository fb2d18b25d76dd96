// Switches the logging between its phases: the initial log file until the settings are
// known, then one direct log file, or the system log and rolling files.
#pragma once

#include <atomic>
#include <optional>
#include <string>

class HVLoggingManager {
 public:
  // The shared instance, created on first call.
  static HVLoggingManager& logManager();

  // The start of the run: opens the initial log file, registers the user default
  // "MLogMinLevel" as "7" and takes the minimum level from it.
  static void setUpInitialLogging();

  bool loggingEnabled() const { return loggingEnabled_.load(); }
  void enableInitialLogging();
  void disableInitialLogging();
  // Logging as the settings ask: one direct log file, or several rolling files.
  void enableLogging();
  void disableLogging();
  // Empties the direct log file while logging is on; deletes it while logging is off.
  void clearLogFile();
  // The direct log file's contents, or nothing when it cannot be read.
  std::optional<std::string> logFileContents();
  // "~/Library/Logs/<application name>.log".
  std::string logFilePath() const;

  // The minimum level for a log level of the settings.
  static int32_t minimumLevelForSettingsLevel(int64_t settingsLevel);

 private:
  std::atomic<bool> loggingEnabled_{false};
};
