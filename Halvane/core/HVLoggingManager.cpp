/*
 * Moves MLog between its phases: setUpInitialLogging points it at the initial log file with a
 * level from user defaults, enableLogging switches to the file mode, path and level from the
 * settings, and disableLogging clears the file path and sets the Verbose level. The
 * loggingEnabled_ flag is set first by both enable and disable, and it decides whether
 * clearLogFile empties the file through MLog or deletes it directly.
 */
#include "core/HVLoggingManager.h"

#include <cstdio>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/paths.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"

HVLoggingManager& HVLoggingManager::logManager() {
  // The manager is allocated once and never destroyed, so it stays usable while other objects are
  // torn down at exit.
  static auto* manager = new HVLoggingManager;
  return *manager;
}

void HVLoggingManager::setUpInitialLogging() {
  logManager().enableInitialLogging();
  hv::UserDefaults& defaults = hv::UserDefaults::standard();
  // Registered defaults apply only when no value is stored, so a stored "MLogMinLevel" wins over
  // "7".
  defaults.registerDefaults(hv::Dictionary{{"MLogMinLevel", hv::Value("7")}});
  MLog::setLogMinLevel(static_cast<int32_t>(defaults.integerForKey("MLogMinLevel")));
}

void HVLoggingManager::enableInitialLogging() { MLog::setInitialLogPath(); }

void HVLoggingManager::disableInitialLogging() { MLog::disableInitialLogging(); }

std::string HVLoggingManager::logFilePath() const {
  return hv::Paths::join(hv::Paths::logs(), HVSettings::settings().realAppName() + ".log");
}

// Worked example: a settings level of 5 maps to Info, 2 to Warning, and any unlisted value such as
// 7 or -1 to Verbose.
int32_t HVLoggingManager::minimumLevelForSettingsLevel(int64_t settingsLevel) {
  switch (settingsLevel) {
    case 0: return MLogLevelDebug;
    case 1:
    case 4:
    case 5:
    case 6: return MLogLevelInfo;
    case 2: return MLogLevelWarning;
    case 3: return MLogLevelError;
    default: return MLogLevelVerbose;
  }
}

void HVLoggingManager::enableLogging() {
  loggingEnabled_.store(true);
  HVSettings& settings = HVSettings::settings();
  const std::string path = logFilePath();
  if (settings.getLogWriteMultipleLogFiles()) {
    MLog::setMultipleLogFiles();
    MLog::init(settings.getRollingFrequency(), settings.getMaximumFileSize(), settings.getMaximumNumberOfLogFiles(),
               settings.getLogFileZipping());
  } else {
    const std::string folder = hv::Paths::logs();
    hv::Status ready = hv::files::createDirectory(folder, 0755, true);
    // The directory is made first; the empty append then creates the file with mode 0644 only when
    // it is missing, so an existing log is not truncated.
    if (ready && !hv::files::existsNoFollow(path)) ready = hv::files::appendToFile(path, "", 0644);
    if (!ready) {
      // Nothing can be logged to a file that cannot be made: say why where it is seen.
      std::string text = "Cannot create the log file " + path + ": " + ready.error().description;
      hv::SystemLog::write(text);
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
  // Both modes end with the same direct path and the level from the settings.
  MLog::setLogFilePath(path);
  MLog::setLogMinLevel(minimumLevelForSettingsLevel(settings.getLogLevel()));
}

void HVLoggingManager::disableLogging() {
  loggingEnabled_.store(false);
  MLog::setLogFilePath(std::nullopt);
  MLog::setLogMinLevel(MLogLevelVerbose);
}

void HVLoggingManager::clearLogFile() {
  if (loggingEnabled()) {
    MLog::clearLogFile();
    return;
  }
  const std::string path = logFilePath();
  if (!hv::files::existsNoFollow(path)) return;
  // Only a regular file or a symlink is deleted; a directory or any other kind at that path leads
  // to the warning.
  bool removable = hv::files::isRegularFile(path) || hv::files::isSymlink(path);
  if (!removable || !hv::files::remove(path)) HVLOG_WARNING("Failed to delete log file at path: '{}'", path);
}

std::optional<std::string> HVLoggingManager::logFileContents() {
  hv::LogWriteBuffer::flushAll();  // the lines logged so far, not only those on disk
  hv::Result<std::string> text = hv::files::readText(logFilePath(), hv::files::kMaxLogFileBytes);
  if (!text) {
    HVLOG_WARNING("Failed to read the log file contents: '{}'", text.error().description);
    return std::nullopt;
  }
  return std::move(text.value());
}
