// The one logging call of the program. Every call site passes its source file,
// line and function; the logging manager decides where the line goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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
  static void logFile(const char* file, int line, const char* function, int32_t level,
                      std::string_view message);

  template <typename... Args>
  static void logFormat(const char* file, int line, const char* function, int32_t level,
                        fmt::format_string<Args...> format, Args&&... args) {
    logFile(file, line, function, level, fmt::format(format, std::forward<Args>(args)...));
  }
};

#define HVLOG(level, ...) ::MLog::logFormat(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)
#define HVLOG_ERROR(...) HVLOG(MLogLevelError, __VA_ARGS__)
#define HVLOG_WARNING(...) HVLOG(MLogLevelWarning, __VA_ARGS__)
#define HVLOG_INFO(...) HVLOG(MLogLevelInfo, __VA_ARGS__)
#define HVLOG_DEBUG(...) HVLOG(MLogLevelDebug, __VA_ARGS__)
#define HVLOG_VERBOSE(...) HVLOG(MLogLevelVerbose, __VA_ARGS__)
