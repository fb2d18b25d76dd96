/*
 * Builds each log line from the message's timestamp, file, function, line and text, with the date
 * in local time to the millisecond.
 */
#include "core/TestFormatter.h"

#include <fmt/format.h>

#include "hv/date_format.h"

std::string TestFormatter::stringFromDate(double secondsSince1970) {
  return hv::formatDate("yyyy-MM-dd HH:mm:ss.SSS", secondsSince1970, hv::TimeZone::Local);
}

std::string TestFormatter::formatLogMessage(const hv::LogMessage& message) {
  return fmt::format(" {} | {} : {} : {} - {}", stringFromDate(message.timestamp), message.file, message.function,
                     message.line, message.message);
}
