/*
 * Sends every message through one dispatcher in process-wide state: after setUp it reaches a
 * system-log logger, which marks error flags, and a rolling file logger; after tearDown the
 * loggers are removed again. The mutex guards only the file logger pointer that currentLogFilePath
 * reads.
 */
#include "core/CompanionLog.h"

#include <memory>
#include <mutex>

#include "core/TestFormatter.h"
#include "hv/clock.h"
#include "hv/system_log.h"

namespace CompanionLog {
namespace {

class SystemLogLogger final : public hv::Logger {
 public:
  void logMessage(const hv::LogMessage& message) override {
    hv::SystemLog::write(message.message, message.flag == hv::LogFlagError);
  }
};

int32_t levelOf(hv::LogFlag flag) {
  // Each level includes the bits of the ones above it: 1, 3 (1|2), 7, 15, and 31 for any other
  // flag.
  switch (flag) {
    case hv::LogFlagError: return 1;
    case hv::LogFlagWarning: return 3;
    case hv::LogFlagInfo: return 7;
    case hv::LogFlagDebug: return 15;
    default: return 31;
  }
}

struct State {
  std::mutex mutex;
  hv::LogDispatcher dispatcher;
  std::shared_ptr<hv::RollingFileLogger> fileLogger;
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static auto* s = new State;
  return *s;
}

}  // namespace

void setUp(double rollingFrequency, uint64_t maximumFileSize, size_t maximumNumberOfLogFiles) {
  State& s = state();
  auto manager = std::make_shared<hv::LogFileManager>();
  manager->setMaximumNumberOfLogFiles(maximumNumberOfLogFiles);
  auto fileLogger = std::make_shared<hv::RollingFileLogger>(manager);
  fileLogger->setFormatter(std::make_shared<TestFormatter>());
  fileLogger->setRollingFrequency(rollingFrequency);
  fileLogger->setMaximumFileSize(maximumFileSize);
  s.dispatcher.addLogger(std::make_shared<SystemLogLogger>());
  s.dispatcher.addLogger(fileLogger);
  std::lock_guard lock(s.mutex);
  s.fileLogger = fileLogger;
}

void log(const char* file, int line, const char* function, hv::LogFlag flag, std::string_view message) {
  hv::LogMessage logged;
  logged.message = std::string(message);
  logged.level = levelOf(flag);
  logged.flag = flag;
  logged.timestamp = hv::Clock::shared().now();
  logged.file = hv::logFileNameFromSourcePath(file ? file : "");
  logged.function = function ? function : "";
  // A negative line number is stored as 0, and a null file or function as empty text.
  logged.line = line < 0 ? 0 : static_cast<unsigned long>(line);
  state().dispatcher.log(logged);
}

std::optional<std::string> currentLogFilePath() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // After tearDown, or before any setUp, there is no file logger and the answer is nullopt.
  return s.fileLogger ? s.fileLogger->currentLogFilePath() : std::nullopt;
}

void tearDown() {
  State& s = state();
  s.dispatcher.removeAllLoggers();
  std::lock_guard lock(s.mutex);
  s.fileLogger.reset();
}

}  // namespace CompanionLog
