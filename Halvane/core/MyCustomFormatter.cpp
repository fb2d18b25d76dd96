#include "core/MyCustomFormatter.h"

#include <fmt/format.h>

#include "hv/date_format.h"

// A date formatter for the rolling lines: "yyyy-MM-dd HH:mm:ss.SSS", local time.
class LogDateFormatter {
 public:
  std::string stringFromDate(double secondsSince1970) const {
    return pattern_.format(secondsSince1970, hv::TimeZone::Local);
  }

 private:
  const hv::DatePattern pattern_{"yyyy-MM-dd HH:mm:ss.SSS"};
};

namespace {

const char* letterForLevel(int32_t level) {
  switch (level) {
    case 1: return "E";
    case 3: return "W";
    case 7: return "I";
    case 15: return "D";
    case 31: return "V";
    default: return "F";
  }
}

}  // namespace

MyCustomFormatter::MyCustomFormatter() = default;
MyCustomFormatter::~MyCustomFormatter() = default;

std::string MyCustomFormatter::stringFromDate(double secondsSince1970) {
  if (atomicLoggerCounter_.load() <= 1) {
    std::call_once(formatterOnce_, [this] { threadUnsafeDateFormatter_ = std::make_unique<LogDateFormatter>(); });
    return threadUnsafeDateFormatter_->stringFromDate(secondsSince1970);
  }
  // Serving several loggers: one formatter per thread, never one per line.
  thread_local std::unique_ptr<LogDateFormatter> perThread;
  if (!perThread) perThread = std::make_unique<LogDateFormatter>();
  return perThread->stringFromDate(secondsSince1970);
}

std::string MyCustomFormatter::formatLogMessage(const hv::LogMessage& message) {
  return fmt::format("{} {} | {} : {} : {} - {}", letterForLevel(message.level), stringFromDate(message.timestamp),
                     message.file, message.function, message.line, message.message);
}
