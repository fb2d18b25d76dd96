#include "core/MyCustomFormatter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "hv/date_format.h"

// A date formatter for the rolling lines: "yyyy-MM-dd HH:mm:ss.SSS", local time. Lines come
// many to a second: the text up to the second is worked out once per second (and zone) and
// thread, so a formatter stays safe to share.
class LogDateFormatter {
 public:
  std::string stringFromDate(double secondsSince1970) const {
    std::string out;
    appendDate(secondsSince1970, out);
    return out;
  }

  void appendDate(double secondsSince1970, std::string& out) const {
    // Split as hv::DatePattern does: whole microseconds, then the second they fall in.
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > kMaxSeconds) {
      out += fullPattern_.format(secondsSince1970, hv::TimeZone::Local);
      return;
    }
    const int64_t micros = std::llround(secondsSince1970 * 1e6);
    const int64_t second = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    const int millis = static_cast<int>((micros - second * 1000000) / 1000);
    const char* tz = std::getenv("TZ");
    const std::string_view zone = tz ? std::string_view(tz) : std::string_view("\x01unset");
    struct Cached {
      int64_t second = INT64_MIN;
      std::string zone;
      std::string date;
    };
    thread_local Cached cached;
    if (second != cached.second || zone != cached.zone) {
      cached.date = secondPattern_.format(static_cast<double>(second), hv::TimeZone::Local);
      cached.second = second;
      cached.zone = zone;
    }
    out += cached.date;
    const char fraction[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10)};
    out.append(fraction, sizeof fraction);
  }

 private:
  // Beyond this the split above could overflow; such dates take the slow road.
  static constexpr double kMaxSeconds = 1e11;
  const hv::DatePattern fullPattern_{"yyyy-MM-dd HH:mm:ss.SSS"};
  const hv::DatePattern secondPattern_{"yyyy-MM-dd HH:mm:ss"};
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

LogDateFormatter& MyCustomFormatter::dateFormatter() {
  if (atomicLoggerCounter_.load() <= 1) {
    // One logger formats one line at a time: one formatter serves it.
    std::call_once(formatterOnce_, [this] { threadUnsafeDateFormatter_ = std::make_unique<LogDateFormatter>(); });
    return *threadUnsafeDateFormatter_;
  }
  // Serving several loggers: one formatter per thread, never one per line.
  thread_local std::unique_ptr<LogDateFormatter> perThread;
  if (!perThread) perThread = std::make_unique<LogDateFormatter>();
  return *perThread;
}

std::string MyCustomFormatter::stringFromDate(double secondsSince1970) {
  return dateFormatter().stringFromDate(secondsSince1970);
}

std::string MyCustomFormatter::formatLogMessage(const hv::LogMessage& message) {
  std::string line;
  appendLogMessage(message, line);
  return line;
}

void MyCustomFormatter::appendLogMessage(const hv::LogMessage& message, std::string& out) {
  out += letterForLevel(message.level);
  out += ' ';
  dateFormatter().appendDate(message.timestamp, out);
  fmt::format_to(std::back_inserter(out), " | {} : {} : {} - {}", message.file, message.function, message.line,
                 message.message);
}
