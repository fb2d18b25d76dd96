// The log-line formatter of the companion programs: the browser's line without its
// leading level letter, " <yyyy-MM-dd HH:mm:ss.SSS> | <file> : <function> : <line> - <message>".
#pragma once

#include <string>

#include "hv/rolling_file_logger.h"

class TestFormatter : public hv::LogFormatter {
 public:
  std::string formatLogMessage(const hv::LogMessage& message) override;
  // "yyyy-MM-dd HH:mm:ss.SSS" in local time.
  std::string stringFromDate(double secondsSince1970);
};
