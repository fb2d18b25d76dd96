#include "core/MLog.h"

#include <cstdio>

// Until the logging manager is in place every line goes to standard error.
void MLog::logFile(const char* file, int line, const char* function, int32_t level,
                   std::string_view message) {
  std::fprintf(stderr, "[%d] %s:%d %s: %.*s\n", level, file, line, function,
               static_cast<int>(message.size()), message.data());
}
