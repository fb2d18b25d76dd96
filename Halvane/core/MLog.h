// The one logging call of the program. Every call site passes its source file,
// line and function; the logging manager decides where the line goes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hv/log_format.h"

enum MLogLevel : int32_t {
  MLogLevelError = 1,
  MLogLevelWarning = 3,
  MLogLevelInfo = 7,
  MLogLevelDebug = 15,
  MLogLevelVerbose = 31,
};

class MLog {
 public:
  // Logs an already formatted message. Never use outside text as a format string:
  // pass it as an argument of HVLOG_*("{}", text).
  // `fullSize`, when larger than the message, is the size of the message it is the start of.
  static void logFile(const char* file, int line, const char* function, int32_t level, std::string_view message,
                      int context = 0, size_t fullSize = 0);

  // Formats no further than a log line holds (hv/log_format.h).
  template <typename... Args>
  static void logFormat(const char* file, int line, const char* function, int32_t level,
                        fmt::format_string<Args...> format, Args&&... args) {
    logFormatInContext(0, file, line, function, level, format, std::forward<Args>(args)...);
  }
  // The same for a part of the program that keeps its own log context.
  template <typename... Args>
  static void logFormatInContext(int context, const char* file, int line, const char* function, int32_t level,
                                 fmt::format_string<Args...> format, Args&&... args) {
    const hv::BoundedLogMessage message = hv::formatForLogLine(format, std::forward<Args>(args)...);
    logFile(file, line, function, level, message.text, context, message.fullSize);
  }

  // Opens the initial log file ("~/Library/Logs/ORN HV Init.log", created when missing)
  // as the direct log file and answers its path.
  static std::string setInitialLogPath();
  // The initial log file's path once set.
  static std::optional<std::string> initFilePath();
  // Closes the direct log file.
  static void disableInitialLogging();
  // Switches the direct log file to an existing file (none: no direct file).
  static void setLogFilePath(const std::optional<std::string>& path);
  static std::optional<std::string> logFilePath();
  // Messages above this level are dropped in rolling mode.
  static void setLogMinLevel(int32_t level);
  static int32_t logMinLevel();
  // Cuts the direct log file to length 0.
  static void clearLogFile();
  // From now on messages go to the system log and to rolling files.
  static void setMultipleLogFiles();
  static bool multipleLogFiles();
  // Sets up the system log and the rolling files (seconds, bytes and count; 0 or less:
  // no limit), zipping rolled files when `compress`.
  static void init(int32_t rollingFrequency, int32_t maximumFileSize, int32_t maximumNumberOfLogFiles, bool compress);
  static void enableNSLog() {}
  static void disableNSLog() {}

  // Back to the state at start: no file, level 0, rolling mode off, no loggers (tests).
  static void resetForTesting();
};

#define HVLOG(level, ...) ::MLog::logFormat(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)
#define HVLOG_ERROR(...) HVLOG(MLogLevelError, __VA_ARGS__)
#define HVLOG_WARNING(...) HVLOG(MLogLevelWarning, __VA_ARGS__)
#define HVLOG_INFO(...) HVLOG(MLogLevelInfo, __VA_ARGS__)
#define HVLOG_DEBUG(...) HVLOG(MLogLevelDebug, __VA_ARGS__)
#define HVLOG_VERBOSE(...) HVLOG(MLogLevelVerbose, __VA_ARGS__)
