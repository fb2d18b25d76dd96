// Log lines of the local HTTP stack. They keep their own context number so that
// the logging manager can tell them apart, and go out through the one logging call.
#pragma once

#include "core/MLog.h"

namespace hvhttp {
inline constexpr int kHTTPLogContext = 80;
}

#define HTTP_LOG(level, ...) \
  ::MLog::logFormat(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)
#define HTTPLogError(...) HTTP_LOG(MLogLevelError, __VA_ARGS__)
#define HTTPLogWarn(...) HTTP_LOG(MLogLevelWarning, __VA_ARGS__)
#define HTTPLogInfo(...) HTTP_LOG(MLogLevelInfo, __VA_ARGS__)
#define HTTPLogVerbose(...) HTTP_LOG(MLogLevelVerbose, __VA_ARGS__)
