// Log lines of the local servers (the HTTP and the WebSocket stack). They keep their own
// context number so that the loggers can tell them apart from the program's own lines.
#pragma once

#include "core/MLog.h"

namespace hvhttp {
inline constexpr int kHTTPLogContext = 80;
}

#define HTTP_LOG(level, ...) \
  ::MLog::logFormatInContext(::hvhttp::kHTTPLogContext, __FILE__, __LINE__, __func__, (level), __VA_ARGS__)
#define HTTPLogError(...) HTTP_LOG(MLogLevelError, __VA_ARGS__)
#define HTTPLogWarn(...) HTTP_LOG(MLogLevelWarning, __VA_ARGS__)
#define HTTPLogInfo(...) HTTP_LOG(MLogLevelInfo, __VA_ARGS__)
#define HTTPLogVerbose(...) HTTP_LOG(MLogLevelVerbose, __VA_ARGS__)
