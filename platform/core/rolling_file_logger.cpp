/*
 * Writes log lines to files in one folder, starts a new file once the current one grows past a
 * size or an age, and removes the oldest closed files beyond a count. LogDispatcher hands each
 * message to every registered Logger. RollingFileLogger formats each message, asks its
 * LogFileManager for a newly made file when none is open, and appends through a write buffer. It
 * closes the file on size, age or request, after which the manager trims old files and is told of
 * the archived one. A process-wide set of open paths, shared by all managers and loggers, marks
 * the files that are active, so listing and deletion leave them alone. AppendFile is a smaller
 * append-only file with its own buffer.
 */
#include "hv/rolling_file_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "hv/clock.h"
#include "hv/dispatch.h"
#include "hv/strings.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

void reportFailure(const std::string& what, int err) {
  // Logging must never crash the program: a failure of the log files themselves
  // can only go to standard error.
  std::fprintf(stderr, "log files: %s: %s\n", what.c_str(), std::strerror(err));
}

// The home folder comes from $HOME when it is set and non-empty, else from the password entry of
// the real user, else the root folder is used.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Creates the folder and its parents (0755); false with errno set on failure.
bool makeFolders(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  std::string partial;
  size_t pos = 0;
  // Each prefix that ends before a '/' is made, then the whole path: for "/a/b" the calls go to
  // "/a" and "/a/b". EEXIST is accepted at every step, since a parent or a concurrent creator may
  // already have made it.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST also comes from a plain file of that name, so the final result is confirmed with stat.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Sort key of a log file name "<prefix> <stamp>[-<n>].log[.zip]": the stamp, then n.
std::tuple<std::string, long> sortKey(const std::string& name, size_t prefixLength) {
  // For prefix "app " and "app <stamp>-3.log.zip", the suffixes come off one at a time, leaving
  // "<stamp>-3", which gives (stamp, 3). A name without "-n" gives sequence 0, so the first file
  // of a millisecond ranks below its numbered siblings.
  std::string rest = name.substr(std::min(prefixLength, name.size()));
  if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, ".zip") == 0) rest.resize(rest.size() - 4);
  if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, ".log") == 0) rest.resize(rest.size() - 4);
  long sequence = 0;
  constexpr size_t kStampLength = 24;  // yyyy-MM-dd--HH-mm-ss-SSS
  // Only text after exactly 24 stamp characters and a dash is read as the sequence.
  if (rest.size() > kStampLength + 1 && rest[kStampLength] == '-') {
    sequence = std::strtol(rest.c_str() + kStampLength + 1, nullptr, 10);
    rest.resize(kStampLength);
  }
  return {rest, sequence};
}

// Stamps are UTC, fixed width and zero padded, so their string order is their time order.
std::string fileStamp(double wallSeconds) {
  double whole = std::floor(wallSeconds);
  auto seconds = static_cast<time_t>(whole);
  int millis = static_cast<int>((wallSeconds - whole) * 1000.0);
  // Keeps the field at three digits even if the product rounds up to 1000.
  if (millis > 999) millis = 999;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d--%02d-%02d-%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buffer;
}

// Both objects are allocated once and never deleted, so they stay usable from destructors that run
// while the program exits. Together they hold the paths of the open log files for every manager
// and logger in the process.
std::mutex& activeMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::set<std::string>& activeFiles() {
  static auto* s = new std::set<std::string>;
  return *s;
}

// The logger whose callbacks run on this thread (a message logged from inside them is
// kept and written afterwards instead of re-entering the logger).
thread_local const RollingFileLogger* tlsWritingLogger = nullptr;

}  // namespace

// Drops the folders and the last extension: "src/net/socket.cpp" gives "socket". A leading dot is
// kept, so ".profile" stays whole.
std::string logFileNameFromSourcePath(std::string_view sourcePath) {
  std::string name = lastPathComponent(sourcePath);
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// ---- LogDispatcher ----

LogDispatcher::LogDispatcher() = default;
LogDispatcher::~LogDispatcher() = default;

// The logger list is copy-on-write: each change builds a new vector and swaps the shared pointer
// under the mutex, so a list already taken by log() never changes underneath it. Null loggers and
// loggers already added are ignored.
void LogDispatcher::addLogger(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  std::lock_guard lock(mutex_);
  if (std::find(loggers_->begin(), loggers_->end(), logger) != loggers_->end()) return;
  auto more = std::make_shared<Loggers>(*loggers_);
  more->push_back(std::move(logger));
  loggers_ = std::move(more);
}

void LogDispatcher::removeLogger(const std::shared_ptr<Logger>& logger) {
  std::shared_ptr<Logger> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(loggers_->begin(), loggers_->end(), logger);
    if (it == loggers_->end()) return;
    removed = *it;
    auto fewer = std::make_shared<Loggers>(*loggers_);
    fewer->erase(fewer->begin() + (it - loggers_->begin()));
    loggers_ = std::move(fewer);
  }
  // The notification runs after the lock is released, so the logger may call back into the
  // dispatcher.
  removed->didRemoveFromDispatcher();
}

void LogDispatcher::removeAllLoggers(bool notify) {
  std::shared_ptr<const Loggers> removed;
  {
    std::lock_guard lock(mutex_);
    removed = std::exchange(loggers_, std::make_shared<const Loggers>());
  }
  // With notify false, the loggers are dropped without being told.
  if (notify)
    for (auto& logger : *removed) logger->didRemoveFromDispatcher();
}

std::vector<std::shared_ptr<Logger>> LogDispatcher::allLoggers() const {
  std::lock_guard lock(mutex_);
  return *loggers_;
}

void LogDispatcher::log(const LogMessage& message) {
  // A snapshot, so that a logger may log or change the loggers while it runs.
  std::shared_ptr<const Loggers> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = loggers_;
  }
  for (auto& logger : *snapshot) logger->logMessage(message);
}

// ---- LogFileInfo ----

std::string LogFileInfo::fileName() const { return lastPathComponent(filePath); }

// The size stays at its default when stat fails. A file counts as archived exactly when no logger
// in the process has it marked open.
LogFileInfo LogFileInfo::logFileWithPath(const std::string& path) {
  LogFileInfo info;
  info.filePath = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) info.fileSize = static_cast<uint64_t>(st.st_size);
  info.isArchived = !LogFileManager::isActiveLogFile(path);
  return info;
}

// ---- LogFileManager ----

LogFileManager::LogFileManager(std::optional<std::string> logsDirectory)
    : logsDirectory_(logsDirectory && !logsDirectory->empty() ? *logsDirectory : defaultLogsDirectory()),
      prefix_(processName() + " ") {
  while (logsDirectory_.size() > 1 && logsDirectory_.back() == '/') logsDirectory_.pop_back();
}

LogFileManager::~LogFileManager() = default;

// Returns the short name of the running program, or "process" when that name is empty; followed by
// a space, it begins every log file name.
std::string LogFileManager::processName() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  return name.empty() ? std::string("process") : name;
}

std::string LogFileManager::defaultLogsDirectory() {
  return (fs::path(homeFolder()) / "Library" / "Logs" / processName()).string();
}

size_t LogFileManager::maximumNumberOfLogFiles() const {
  std::lock_guard lock(mutex_);
  return maximumNumberOfLogFiles_;
}

// A new count takes effect at once by deleting the archived files beyond it.
void LogFileManager::setMaximumNumberOfLogFiles(size_t count) {
  {
    std::lock_guard lock(mutex_);
    maximumNumberOfLogFiles_ = count;
  }
  deleteOldLogFiles();
}

// A log file name starts with the prefix, has more after it, and ends in ".log" or ".log.zip". Any
// other entry in the folder is never listed or deleted.
bool LogFileManager::isLogFile(std::string_view name) const {
  if (name.size() <= prefix_.size() || name.substr(0, prefix_.size()) != prefix_) return false;
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return endsWith(".log") || endsWith(".log.zip");
}

std::vector<LogFileInfo> LogFileManager::sortedLogFileInfos() const {
  std::vector<LogFileInfo> infos;
  std::error_code ec;
  // A folder that cannot be read, or an error partway through, ends the walk with the files found
  // so far, possibly none.
  for (fs::directory_iterator it(logsDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isLogFile(name)) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    infos.push_back(LogFileInfo::logFileWithPath(it->path().string()));
  }
  const size_t prefixLength = prefix_.size();
  // Newest first: the tuples compare stamp, then sequence, in descending order.
  std::sort(infos.begin(), infos.end(), [prefixLength](const LogFileInfo& a, const LogFileInfo& b) {
    auto ka = sortKey(a.fileName(), prefixLength);
    auto kb = sortKey(b.fileName(), prefixLength);
    if (ka != kb) return ka > kb;
    return a.fileName() > b.fileName();  // "x.log.zip" before "x.log"
  });
  return infos;
}

// Makes the folder when needed, then creates an empty file under a name no other file has and
// marks it active before returning its path. Failures are reported to standard error and also
// returned as an Error.
Result<std::string> LogFileManager::createNewLogFile() {
  if (!makeFolders(logsDirectory_)) {
    int err = errno;
    reportFailure("cannot create the folder " + logsDirectory_, err);
    return Error{"hv.log", err, "cannot create the log folder " + logsDirectory_ + ": " + std::strerror(err)};
  }
  std::string stamp = fileStamp(Clock::shared().now());
  // Files made within one millisecond get rising sequence numbers, never a freed lower
  // one, so that names keep sorting in the order the files were made.
  long next = 0;
  std::error_code ec;
  for (fs::directory_iterator it(logsDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string existing = it->path().filename().string();
    if (!isLogFile(existing)) continue;
    auto [existingStamp, sequence] = sortKey(existing, prefix_.size());
    // With "<stamp>.log" and "<stamp>-1.log" present, next becomes 2. With neither present, next
    // stays 0 and the name gets no "-n".
    if (existingStamp == stamp) next = std::max(next, sequence + 1);
  }
  for (long attempt = next; attempt < next + 1000; ++attempt) {
    std::string name = prefix_ + stamp + (attempt ? "-" + std::to_string(attempt) : std::string()) + ".log";
    std::string path = logsDirectory_ + "/" + name;
    // O_EXCL makes the open fail with EEXIST when the name is taken, even by another process at
    // the same moment, and the loop then tries the next number.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      // Active from its first moment: a concurrent search must not take it for a
      // rolled file.
      setActiveLogFile(path, true);
      return path;
    }
    if (errno != EEXIST) {
      int err = errno;
      reportFailure("cannot create " + path, err);
      return Error{"hv.log", err, "cannot create the log file " + path + ": " + std::strerror(err)};
    }
  }
  // A thousand taken names in a row end the search.
  return Error{"hv.log", EEXIST, "no free log file name in " + logsDirectory_};
}

// Keeps the newest `keep` archived files and deletes the rest. Active files are neither counted
// nor deleted, a count of 0 means no limit, and a file that is already gone counts as deleted.
void LogFileManager::deleteOldLogFiles() {
  size_t keep = maximumNumberOfLogFiles();
  if (keep == 0) return;
  size_t archived = 0;
  for (const auto& info : sortedLogFileInfos()) {
    if (!info.isArchived) continue;
    if (++archived <= keep) continue;
    if (::unlink(info.filePath.c_str()) != 0 && errno != ENOENT) reportFailure("cannot delete " + info.filePath, errno);
  }
}

bool LogFileManager::isActiveLogFile(const std::string& path) {
  std::lock_guard lock(activeMutex());
  return activeFiles().count(path) != 0;
}

void LogFileManager::setActiveLogFile(const std::string& path, bool active) {
  std::lock_guard lock(activeMutex());
  if (active)
    activeFiles().insert(path);
  else
    activeFiles().erase(path);
}

// ---- RollingFileLogger ----

RollingFileLogger::RollingFileLogger(std::shared_ptr<LogFileManager> manager)
    : manager_(manager ? std::move(manager) : std::make_shared<LogFileManager>()) {}

// The destructor closes the file without archiving it: old files are not trimmed and the manager
// is not told.
RollingFileLogger::~RollingFileLogger() {
  if (ageTimer_) ageTimer_->cancel();
  if (formatter_) formatter_->willRemoveFromLogger();
  if (fd_ >= 0) {
    buffer_.detach();
    ::close(fd_);
    LogFileManager::setActiveLogFile(path_, false);
  }
}

// The old formatter hears of its removal before the new one hears of its addition. Setting the
// same formatter again triggers neither call.
void RollingFileLogger::setFormatter(std::shared_ptr<LogFormatter> formatter) {
  std::lock_guard lock(mutex_);
  if (formatter_ == formatter) return;
  if (formatter_) formatter_->willRemoveFromLogger();
  formatter_ = std::move(formatter);
  if (formatter_) formatter_->didAddToLogger();
}

// An open file gets a timer for the new age at once, counted from when that file was opened.
void RollingFileLogger::setRollingFrequency(double seconds) {
  std::lock_guard lock(mutex_);
  rollingFrequency_ = seconds;
  if (fd_ >= 0) armAgeTimerLocked();
}

double RollingFileLogger::rollingFrequency() const {
  std::lock_guard lock(mutex_);
  return rollingFrequency_;
}

void RollingFileLogger::setMaximumFileSize(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  maximumFileSize_ = bytes;
}

uint64_t RollingFileLogger::maximumFileSize() const {
  std::lock_guard lock(mutex_);
  return maximumFileSize_;
}

std::optional<std::string> RollingFileLogger::currentLogFilePath() const {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return std::nullopt;
  return path_;
}

void RollingFileLogger::logMessage(const LogMessage& message) {
  std::lock_guard lock(mutex_);
  if (tlsWritingLogger == this) {
    // Logged by a callback of this logger (the manager making a file, a formatter):
    // written once the current message is done.
    pending_.push_back(message);
    return;
  }
  // The thread-local marker is set while this logger writes, so a callback that logs on this
  // thread reaches the queue above instead of writing in the middle of a line. Restoring the
  // previous marker lets nested writes through other loggers unwind correctly.
  const RollingFileLogger* previous = tlsWritingLogger;
  tlsWritingLogger = this;
  writeLocked(message);
  drainPendingLocked();
  tlsWritingLogger = previous;
}

// Writing a queued message can queue more, so the loop repeats until a pass queues nothing.
void RollingFileLogger::drainPendingLocked() {
  while (!pending_.empty()) {
    std::vector<LogMessage> more;
    more.swap(pending_);
    for (const auto& m : more) writeLocked(m);
  }
}

// Each message goes through these steps in order: roll the file if it is too old, open one if none
// is open, format, append, then roll if the size limit is reached. Because the size check comes
// after the write, a file can pass the limit by one line: with a limit of 1000, a size of 990 and
// a 20-byte line, 1010 bytes are written before the file closes.
void RollingFileLogger::writeLocked(const LogMessage& message) {
  if (fd_ >= 0 && rollingFrequency_ > 0 && Clock::shared().monotonic() - openedAt_ >= rollingFrequency_)
    closeFileLocked(true, true);
  // When no file can be had, the message is dropped.
  if (fd_ < 0 && !openFileLocked()) return;
  std::string& line = line_;
  line.clear();
  if (formatter_)
    formatter_->appendLogMessage(message, line);
  else
    line = message.message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Messages with the error flag are appended as urgent.
  if (!buffer_.append(line, message.flag == LogFlagError)) {
    reportFailure("cannot write to " + path_, errno);
    return;
  }
  size_ += line.size();
  if (maximumFileSize_ > 0 && size_ >= maximumFileSize_) closeFileLocked(true, true);
}

// The manager makes the file and marks it active, and it is reopened here for appending. Old files
// are trimmed only after the new file is marked active, which keeps it out of the deletion count.
bool RollingFileLogger::openFileLocked() {
  auto created = manager_->createNewLogFile();
  if (!created) {
    // Reported once per failure streak, not once per message.
    if (!lastOpenFailed_) std::fprintf(stderr, "log files: %s\n", created.error().description.c_str());
    lastOpenFailed_ = true;
    return false;
  }
  const std::string& path = created.value();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Clearing the mark that the manager set lets the file be listed and trimmed like any closed
    // file.
    LogFileManager::setActiveLogFile(path, false);
    if (!lastOpenFailed_) reportFailure("cannot open " + path, err);
    lastOpenFailed_ = true;
    return false;
  }
  lastOpenFailed_ = false;
  struct stat st {};
  // The byte count starts from the file's actual length, or 0 when fstat fails.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  fd_ = fd;
  buffer_.attach(fd_);
  path_ = path;
  openedAt_ = Clock::shared().monotonic();
  LogFileManager::setActiveLogFile(path_, true);
  manager_->deleteOldLogFiles();
  armAgeTimerLocked();
  return true;
}

// archive decides whether old files are trimmed and the manager told. wasRolled tells the manager
// whether the close came from a roll (size, age or request) or from removal from the dispatcher.
// The timer is stopped even when no file is open.
void RollingFileLogger::closeFileLocked(bool archive, bool wasRolled) {
  if (ageTimer_) {
    ageTimer_->cancel();
    ageTimer_.reset();
  }
  if (fd_ < 0) return;
  buffer_.detach();
  ::close(fd_);
  fd_ = -1;
  std::string closed = std::move(path_);
  path_.clear();
  LogFileManager::setActiveLogFile(closed, false);
  if (!archive) return;
  manager_->deleteOldLogFiles();
  const RollingFileLogger* previous = tlsWritingLogger;
  // The manager's callback runs with this logger marked as writing, so anything it logs is queued
  // in pending_ and then written by the caller's drain into the next file.
  tlsWritingLogger = this;
  manager_->didArchiveLogFile(closed, wasRolled);
  tlsWritingLogger = previous;
}

// The timer fires once, when the file reaches its age: with a frequency of 60 seconds, a file
// opened at monotonic time 100 and the time now 130, it fires in 30 seconds. It holds only a weak
// pointer, so it neither keeps the logger alive nor calls a logger that is gone.
void RollingFileLogger::armAgeTimerLocked() {
  if (ageTimer_) {
    ageTimer_->cancel();
    ageTimer_.reset();
  }
  if (rollingFrequency_ <= 0 || fd_ < 0) return;
  std::weak_ptr<RollingFileLogger> weak = weak_from_this();
  if (weak.expired()) return;  // not owned by a shared pointer: rolled on writes only
  double remaining = std::max(0.0, openedAt_ + rollingFrequency_ - Clock::shared().monotonic());
  // One serial queue, made on first use and never freed, runs the timers of every logger.
  static auto* queue = new std::shared_ptr<DispatchQueue>(DispatchQueue::createSerial("hv.log.roll"));
  ageTimer_ = QueueTimer::create(*queue, remaining, 0, [weak] {
    if (auto self = weak.lock()) self->onAgeTimer();
  });
}

void RollingFileLogger::onAgeTimer() {
  std::lock_guard lock(mutex_);
  // The age is checked again because the file may have been replaced, or the frequency changed,
  // since the timer was set. A file that is not yet old enough gets a new timer.
  if (fd_ < 0 || rollingFrequency_ <= 0) return;
  if (Clock::shared().monotonic() - openedAt_ >= rollingFrequency_) {
    closeFileLocked(true, true);
    drainPendingLocked();
  } else {
    armAgeTimerLocked();
  }
}

// Closes and archives the current file; the next message opens a new one.
void RollingFileLogger::rollLogFile() {
  std::lock_guard lock(mutex_);
  closeFileLocked(true, true);
  drainPendingLocked();
}

void RollingFileLogger::didRemoveFromDispatcher() {
  std::lock_guard lock(mutex_);
  // The file is archived, but the manager is told it was not rolled.
  closeFileLocked(true, false);
  pending_.clear();  // the logger is gone: nothing more is written by it
}

// ---- AppendFile ----

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path) {
  // O_NONBLOCK applies only while the file is opened and checked. Only regular files are kept, and
  // the flag is cleared afterwards so that writes wait as usual.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() {
  buffer_.detach();
  if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::write(std::string_view bytes, bool urgent) { return buffer_.append(bytes, urgent); }

bool AppendFile::truncate() {
  (void)buffer_.flush();  // lines logged before the cut go with it
  // With O_APPEND, writes after the cut start again at offset 0.
  if (::ftruncate(fd_, 0) != 0) return false;
  return ::fsync(fd_) == 0;
}

}  // namespace hv
