// A small logging framework: a dispatcher that hands each message to its loggers,
// and a file logger that writes formatted lines into rolling files (rolled by age
// and size, a bounded number of archived files kept, listed newest first).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/log_write_buffer.h"

namespace hv {

class QueueTimer;

// Flags of a message; a level is the mask of its flag and every more severe one
// (error 1, warning 3, info 7, debug 15, verbose 31).
enum LogFlag : uint32_t {
  LogFlagError = 1,
  LogFlagWarning = 2,
  LogFlagInfo = 4,
  LogFlagDebug = 8,
  LogFlagVerbose = 16,
};

// One message as the loggers receive it.
struct LogMessage {
  std::string message;   // the text, never read as a format
  int32_t level = 0;     // the level value (1, 3, 7, 15 or 31)
  uint32_t flag = 0;     // one LogFlag
  double timestamp = 0;  // wall-clock seconds since 1970 (hv::Clock)
  std::string file;      // source file name without folder and extension
  std::string function;
  unsigned long line = 0;
  int context = 0;  // which part of the program logged it (0: the program itself)
};

// The source file name without folder and extension, as LogMessage::file holds it.
std::string logFileNameFromSourcePath(std::string_view sourcePath);

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  // The line for a message, without the line break.
  virtual std::string formatLogMessage(const LogMessage& message) = 0;
  // Appends that line to `out` (a formatter may do it without a string of its own).
  virtual void appendLogMessage(const LogMessage& message, std::string& out) { out += formatLogMessage(message); }
  virtual void didAddToLogger() {}
  virtual void willRemoveFromLogger() {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void logMessage(const LogMessage& message) = 0;
  // Called when the dispatcher drops the logger.
  virtual void didRemoveFromDispatcher() {}
};

// Hands every message to each of its loggers, synchronously, on the calling thread.
// Loggers may be added and removed from any thread; a logger may log through the
// dispatcher from inside its own logMessage without deadlock.
class LogDispatcher {
 public:
  LogDispatcher();
  ~LogDispatcher();
  LogDispatcher(const LogDispatcher&) = delete;
  LogDispatcher& operator=(const LogDispatcher&) = delete;

  void addLogger(std::shared_ptr<Logger> logger);
  void removeLogger(const std::shared_ptr<Logger>& logger);
  // Without `notify` the loggers are dropped as they are (no file is archived).
  void removeAllLoggers(bool notify = true);
  std::vector<std::shared_ptr<Logger>> allLoggers() const;
  void log(const LogMessage& message);

 private:
  using Loggers = std::vector<std::shared_ptr<Logger>>;
  mutable std::mutex mutex_;
  // Replaced, never changed in place: a message takes the current list without copying it.
  std::shared_ptr<const Loggers> loggers_ = std::make_shared<const Loggers>();
};

// A file of a log folder.
struct LogFileInfo {
  std::string filePath;
  bool isArchived = false;  // closed: no logger writes into it any more
  uint64_t fileSize = 0;

  std::string fileName() const;
  // The record of a path as it is now on disk.
  static LogFileInfo logFileWithPath(const std::string& path);
};

// Names, lists, creates and prunes the files of one log folder.
class LogFileManager : public std::enable_shared_from_this<LogFileManager> {
 public:
  // No folder: defaultLogsDirectory().
  explicit LogFileManager(std::optional<std::string> logsDirectory = std::nullopt);
  virtual ~LogFileManager();
  LogFileManager(const LogFileManager&) = delete;
  LogFileManager& operator=(const LogFileManager&) = delete;

  // "$HOME/Library/Logs/" plus the process name.
  static std::string defaultLogsDirectory();
  // The short name of the running program.
  static std::string processName();

  const std::string& logsDirectory() const { return logsDirectory_; }
  // Archived files kept; 0 keeps every file.
  size_t maximumNumberOfLogFiles() const;
  void setMaximumNumberOfLogFiles(size_t count);

  // Log files of the folder (".log" files and their ".log.zip" archives named
  // after the process), newest first.
  std::vector<LogFileInfo> sortedLogFileInfos() const;
  bool isLogFile(std::string_view fileName) const;

  // Creates a new empty log file (0644) in the folder, creating the folder (0755)
  // when missing, and answers its path. The file counts as active from then on.
  virtual Result<std::string> createNewLogFile();
  // A logger closed a file; wasRolled is true when it was rolled by age or size.
  virtual void didArchiveLogFile(const std::string& path, bool wasRolled) {}

  // Deletes the oldest archived files beyond the maximum.
  void deleteOldLogFiles();

  // Whether some logger of this process writes into the file now.
  static bool isActiveLogFile(const std::string& path);
  // Marks a file as written (or no longer written) by a logger of this process.
  static void setActiveLogFile(const std::string& path, bool active);

 private:
  std::string logsDirectory_;
  std::string prefix_;
  mutable std::mutex mutex_;
  size_t maximumNumberOfLogFiles_ = 5;
};

// Writes formatted lines into the current file of its manager, opening a new file on
// the first message after a roll. Thread-safe; lines are buffered (LogWriteBuffer), error
// lines written at once.
class RollingFileLogger : public Logger, public std::enable_shared_from_this<RollingFileLogger> {
 public:
  explicit RollingFileLogger(std::shared_ptr<LogFileManager> manager);
  ~RollingFileLogger() override;  // closes the file without archiving it
  RollingFileLogger(const RollingFileLogger&) = delete;
  RollingFileLogger& operator=(const RollingFileLogger&) = delete;

  void setFormatter(std::shared_ptr<LogFormatter> formatter);
  // Seconds a file is written to before it is rolled; 0 or less never rolls by age.
  void setRollingFrequency(double seconds);
  double rollingFrequency() const;
  // Bytes after which a file is rolled; 0 never rolls by size.
  void setMaximumFileSize(uint64_t bytes);
  uint64_t maximumFileSize() const;
  const std::shared_ptr<LogFileManager>& logFileManager() const { return manager_; }

  void logMessage(const LogMessage& message) override;
  // Closes the current file now and archives it (wasRolled true); the next message
  // opens a new file.
  void rollLogFile();
  // Closes the current file and archives it (wasRolled false).
  void didRemoveFromDispatcher() override;
  std::optional<std::string> currentLogFilePath() const;

 private:
  void writeLocked(const LogMessage& message);
  void drainPendingLocked();
  bool openFileLocked();
  void closeFileLocked(bool archive, bool wasRolled);
  void armAgeTimerLocked();
  void onAgeTimer();

  std::shared_ptr<LogFileManager> manager_;
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<LogFormatter> formatter_;
  double rollingFrequency_ = 24 * 60 * 60;
  uint64_t maximumFileSize_ = 1024 * 1024;
  int fd_ = -1;
  LogWriteBuffer buffer_;
  std::string path_;
  uint64_t size_ = 0;
  double openedAt_ = 0;  // monotonic clock time
  std::shared_ptr<QueueTimer> ageTimer_;
  std::vector<LogMessage> pending_;  // logged from inside a callback of this logger
  std::string line_;                 // the line being written; keeps its capacity
  bool lastOpenFailed_ = false;
};

// A log file opened for update and positioned at its end (the direct log file).
class AppendFile {
 public:
  // nullptr when the file does not exist or cannot be opened; never creates it and
  // never opens anything but a regular file (a fifo would block every writer).
  static std::unique_ptr<AppendFile> open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends whole lines through a LogWriteBuffer (`urgent`: written now); safe from
  // several threads, lines never interleave.
  bool write(std::string_view bytes, bool urgent = false);
  // Cuts the file to length 0 and flushes it to disk.
  bool truncate();
  const std::string& path() const { return path_; }

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buffer_.attach(fd_); }
  int fd_;
  LogWriteBuffer buffer_;
  std::string path_;
};

}  // namespace hv
