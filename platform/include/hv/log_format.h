// A log message formatted no further than a log line holds. Values from outside (a peer's
// message, a page's text) may be megabytes long: formatting them whole only to cut them
// afterwards took seconds of the calling thread, the main loop's too.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "hv/strings.h"

namespace hv {

struct BoundedLogMessage {
  std::string text;     // the message's first kMaxLogMessageBytes bytes at most
  size_t fullSize = 0;  // the whole message's size (for the note of a cut: escapedForLogLine)
};

template <typename... Args>
BoundedLogMessage formatForLogLine(fmt::format_string<Args...> format, Args&&... args) {
  BoundedLogMessage message;
  const auto written =
      fmt::format_to_n(std::back_inserter(message.text), kMaxLogMessageBytes, format, std::forward<Args>(args)...);
  message.fullSize = written.size;
  return message;
}

}  // namespace hv
