// The logging front of the companion programs (the monitor and the updater): each message
// goes to the system log and, once set up, to the program's rolling log files in
// "~/Library/Logs/<program>" with TestFormatter lines. Messages are never read as formats:
// CLOG_INFO("{}", text).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hv/rolling_file_logger.h"

namespace CompanionLog {

// Adds the system-log logger and a rolling file logger (seconds, bytes, files kept).
void setUp(double rollingFrequency, uint64_t maximumFileSize, size_t maximumNumberOfLogFiles);
void log(const char* file, int line, const char* function, hv::LogFlag flag, std::string_view message);
// The rolling file being written, once a message went to it.
std::optional<std::string> currentLogFilePath();
// Drops the loggers (tests).
void tearDown();

template <typename... Args>
void logFormat(const char* file, int line, const char* function, hv::LogFlag flag, fmt::format_string<Args...> format,
               Args&&... args) {
  log(file, line, function, flag, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace CompanionLog

#define CLOG(flag, ...) ::CompanionLog::logFormat(__FILE__, __LINE__, __func__, (flag), __VA_ARGS__)
#define CLOG_ERROR(...) CLOG(::hv::LogFlagError, __VA_ARGS__)
#define CLOG_WARNING(...) CLOG(::hv::LogFlagWarning, __VA_ARGS__)
#define CLOG_INFO(...) CLOG(::hv::LogFlagInfo, __VA_ARGS__)
#define CLOG_DEBUG(...) CLOG(::hv::LogFlagDebug, __VA_ARGS__)
