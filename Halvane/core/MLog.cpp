/*
 * Holds the program's logging state in one never-destroyed LogState and routes each line through
 * one of two modes. In direct mode, the default, a line is escaped, stamped and appended to a
 * single file handle: the initial log file or a path set later. After setMultipleLogFiles(), lines
 * go to the dispatcher instead, which reaches only the loggers that init() added: the system
 * logger and a rolling file logger. The handle and the paths are guarded by the mutex, while the
 * level and the mode are atomics read without it.
 */
#include "core/MLog.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/CompressingLogFileManager.h"
#include "core/MyCustomFormatter.h"
#include "hv/clock.h"
#include "hv/date_format.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/rolling_file_logger.h"
#include "hv/strings.h"
#include "hv/system_log.h"

namespace {

// Hands messages to the system log.
class EscapedSystemLogLogger final : public hv::Logger {
 public:
  // The text arrives already escaped, so it goes to the system log as it is; error lines are
  // flagged as errors.
  void logMessage(const hv::LogMessage& message) override {
    // MLog::logFile escaped it already: escaping again would only cost time.
    hv::SystemLog::writeEscaped(message.message, message.flag == hv::LogFlagError);
  }
};

struct LogState {
  std::mutex mutex;
  std::optional<std::string> initialLogPath;
  std::shared_ptr<hv::AppendFile> directHandle;
  std::optional<std::string> currentLogPath;
  std::shared_ptr<hv::RollingFileLogger> fileLogger;
  std::shared_ptr<EscapedSystemLogLogger> systemLogger = std::make_shared<EscapedSystemLogLogger>();
  hv::LogDispatcher dispatcher;
  // A higher number is more verbose: in rolling mode a line passes while its level is at most this
  // value.
  std::atomic<int32_t> minLevel{0};
  std::atomic<bool> rollingMode{false};
};

// Never destroyed: threads may still log while the process exits.
LogState& logState() {
  static auto* s = new LogState;
  return *s;
}

// A failure of the log files themselves cannot go to the log: it goes to the system
// log and to standard error (the system log may sit in the same unwritable folder).
void reportLogFailure(const std::string& text) {
  hv::SystemLog::write(text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

uint32_t flagForLevel(int32_t level) {
  // Levels between the named ones take the next wider flag: 5 maps to Info, and 0 or a negative
  // level maps to Error.
  if (level <= MLogLevelError) return hv::LogFlagError;
  if (level <= MLogLevelWarning) return hv::LogFlagWarning;
  if (level <= MLogLevelInfo) return hv::LogFlagInfo;
  if (level <= MLogLevelDebug) return hv::LogFlagDebug;
  return hv::LogFlagVerbose;
}

// The date's standard description: "yyyy-MM-dd HH:mm:ss +0000" (UTC).
// Worked out once per second and thread: lines come in bursts.
const std::string& standardDateDescription(double secondsSince1970) {
  static const hv::DatePattern pattern("yyyy-MM-dd HH:mm:ss Z");
  // NaN equals no value, so the first call on each thread always formats.
  thread_local double cachedSecond = std::numeric_limits<double>::quiet_NaN();  // matches no second
  thread_local std::string cached;
  // Flooring lets 12.2 and 12.7 share the cached text for second 12.
  const double second = std::floor(secondsSince1970);
  if (second != cachedSecond) {
    cached = pattern.format(second, hv::TimeZone::UTC);
    cachedSecond = second;
  }
  return cached;
}

}  // namespace

void MLog::logFile(const char* file, int line, const char* function, int32_t level, std::string_view rawMessage,
                   int context, size_t fullSize) {
  LogState& s = logState();
  // In rolling mode with minLevel 1, a warning (3) is dropped here. In direct mode every level is
  // written.
  if (s.rollingMode.load() && level > s.minLevel.load()) return;
  // Values from outside are in the message: one line, no control bytes, bounded.
  std::string message = hv::escapedForLogLine(rawMessage, hv::kMaxLogMessageBytes, fullSize);
  if (!s.rollingMode.load()) {
    // The handle is copied under the lock and written outside it. A slow write then does not block
    // path changes, and the copy keeps the file open if the handle is replaced meanwhile.
    std::shared_ptr<hv::AppendFile> handle;
    {
      std::lock_guard lock(s.mutex);
      handle = s.directHandle;
    }
    // With no direct file the line is discarded.
    if (!handle) return;
    // The level is printed as its number, and only the last path component of the source file is
    // kept.
    std::string text = fmt::format("{} - {} {}:{} {}\n", standardDateDescription(hv::Clock::shared().now()), level,
                                   hv::lastPathComponent(file), line, message);
    (void)handle->write(text, level <= MLogLevelError);  // a full disk must not stop the program
    return;
  }
  hv::LogMessage logged;
  logged.message = std::move(message);
  logged.level = level;
  logged.flag = flagForLevel(level);
  logged.timestamp = hv::Clock::shared().now();
  logged.file = hv::logFileNameFromSourcePath(file ? file : "");
  logged.function = function ? function : "";
  // A negative line number is written as 0.
  logged.line = line < 0 ? 0 : static_cast<unsigned long>(line);
  logged.context = context;
  s.dispatcher.log(logged);
}

std::string MLog::setInitialLogPath() {
  LogState& s = logState();
  const std::string folder = hv::Paths::logs();
  const std::string path = hv::Paths::join(folder, "ORN HV Init.log");
  // A folder failure is reported, yet the open below is still tried.
  if (hv::Status made = hv::files::createDirectory(folder, 0755, true); !made)
    reportLogFailure("Cannot create the log folder: " + made.error().description);
  else if (!hv::files::existsNoFollow(path)) {
    if (hv::Status created = hv::files::appendToFile(path, "", 0644); !created)
      reportLogFailure("Cannot create the initial log file: " + created.error().description);
  }
  // The open runs outside the lock. If it fails, the handle is null and direct lines are then
  // dropped.
  std::shared_ptr<hv::AppendFile> handle = hv::AppendFile::open(path);
  std::lock_guard lock(s.mutex);
  s.directHandle = std::move(handle);
  s.initialLogPath = path;
  return path;
}

std::optional<std::string> MLog::initFilePath() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  return s.initialLogPath;
}

void MLog::disableInitialLogging() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.directHandle.reset();
}

void MLog::setLogFilePath(const std::optional<std::string>& path) {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  // Asking for no file when none was set leaves the current handle, such as the initial log file,
  // open.
  if (!path && !s.currentLogPath) return;
  s.directHandle.reset();
  s.currentLogPath = path;
  if (path) s.directHandle = hv::AppendFile::open(*path);
}

std::optional<std::string> MLog::logFilePath() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  return s.currentLogPath;
}

void MLog::setLogMinLevel(int32_t level) { logState().minLevel.store(level); }

int32_t MLog::logMinLevel() { return logState().minLevel.load(); }

void MLog::clearLogFile() {
  LogState& s = logState();
  std::shared_ptr<hv::AppendFile> handle;
  {
    std::lock_guard lock(s.mutex);
    handle = s.directHandle;
  }
  // With no direct handle there is nothing to clear and no report.
  if (handle && !handle->truncate()) reportLogFailure("Cannot clear the log file " + handle->path());
}

void MLog::setMultipleLogFiles() { logState().rollingMode.store(true); }

bool MLog::multipleLogFiles() { return logState().rollingMode.load(); }

void MLog::init(int32_t rollingFrequency, int32_t maximumFileSize, int32_t maximumNumberOfLogFiles, bool compress) {
  LogState& s = logState();
  std::shared_ptr<hv::LogFileManager> manager;
  if (compress)
    manager = CompressingLogFileManager::create();
  else
    manager = std::make_shared<hv::LogFileManager>();
  // A count of 0 or less becomes 0.
  manager->setMaximumNumberOfLogFiles(maximumNumberOfLogFiles > 0 ? static_cast<size_t>(maximumNumberOfLogFiles) : 0);

  auto logger = std::make_shared<hv::RollingFileLogger>(manager);
  logger->setFormatter(std::make_shared<MyCustomFormatter>());
  logger->setRollingFrequency(rollingFrequency);
  logger->setMaximumFileSize(maximumFileSize > 0 ? static_cast<uint64_t>(maximumFileSize) : 0);

  std::shared_ptr<hv::RollingFileLogger> previous;
  {
    std::lock_guard lock(s.mutex);
    // The swap happens under the lock; the dispatcher is changed after the lock is released.
    previous = std::exchange(s.fileLogger, logger);
  }
  s.dispatcher.addLogger(s.systemLogger);
  // A repeated set-up replaces the file logger: two loggers never share a folder.
  if (previous) s.dispatcher.removeLogger(previous);
  s.dispatcher.addLogger(logger);
  // After set-up, rolling mode passes only error lines until setLogMinLevel raises the limit.
  s.minLevel.store(MLogLevelError);
}

void MLog::resetForTesting() {
  LogState& s = logState();
  // The loggers are removed before the lock is taken.
  s.dispatcher.removeAllLoggers(false);  // nothing is archived or zipped behind the test's back
  std::lock_guard lock(s.mutex);
  s.fileLogger.reset();
  s.directHandle.reset();
  s.initialLogPath.reset();
  s.currentLogPath.reset();
  s.minLevel.store(0);
  s.rollingMode.store(false);
}
