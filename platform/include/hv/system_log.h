// The system log: the desktop's plain logging call, distinct from the program's
// own log files. Each line goes to "~/Library/Logs/system.log" (under the home of
// the moment) as "yyyy-MM-dd HH:mm:ss.SSS <process>[<pid>] <message>", and is kept
// in memory for tests. Thread-safe; lines are buffered (LogWriteBuffer) and each
// write(2) carries whole lines, so several processes can share the file.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/log_format.h"

namespace hv {

class SystemLog {
 public:
  // `urgent` (an error): written to the file at once.
  static void write(std::string_view message, bool urgent = false);
  // The same for a message that hv::escapedForLogLine has already made safe (the
  // program's logger escapes each message once for all of its writers).
  static void writeEscaped(std::string_view escapedMessage, bool urgent = false);

  // Never pass outside text as the format: SystemLog::log("{}", text).
  template <typename... Args>
  static void log(fmt::format_string<Args...> format, Args&&... args) {
    const BoundedLogMessage message = formatForLogLine(format, std::forward<Args>(args)...);
    writeEscaped(escapedForLogLine(message.text, kMaxLogMessageBytes, message.fullSize));
  }

  // "~/Library/Logs/system.log" for the current home.
  static std::string path();
  // Also copies each line to standard error (off by default; programs run by
  // hand may turn it on).
  static void setMirrorToStandardError(bool on);

  // The messages written in this process (without the line prefix), oldest first;
  // the last 10000 are kept.
  static std::vector<std::string> captured();
  static void clearCaptured();
  // Whether a captured message contains `text`.
  static bool capturedContains(std::string_view text);
};

}  // namespace hv
