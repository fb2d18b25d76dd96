#include "hv/system_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "hv/clock.h"
#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/paths.h"
#include "hv/strings.h"

namespace hv {
namespace {

constexpr size_t kCapturedLimit = 10000;

struct LogState {
  std::mutex mutex;
  // The last kCapturedLimit messages: a ring whose strings keep their capacity, so a
  // busy log does not allocate per line.
  std::vector<std::string> captured;
  size_t capturedOldest = 0;
  std::atomic<bool> mirror{false};
  // The file stays open between lines; a new home (tests) or a file moved away opens
  // the one at the current path.
  int fd = -1;
  std::string openPath;
  ino_t openInode = 0;
  std::chrono::steady_clock::time_point checkedAt;
  LogWriteBuffer buffer;
  // The path for the home it was worked out for.
  std::optional<std::string> pathHome;
  std::string path;
};

void capture(LogState& s, std::string_view message) {
  if (s.captured.size() < kCapturedLimit) {
    s.captured.emplace_back(message);
    return;
  }
  s.captured[s.capturedOldest].assign(message);
  s.capturedOldest = (s.capturedOldest + 1) % kCapturedLimit;
}

template <typename Visit>
void forEachCaptured(const LogState& s, Visit&& visit) {
  const size_t n = s.captured.size();
  for (size_t i = 0; i < n; ++i) visit(s.captured[(s.capturedOldest + i) % n]);
}

// SystemLog::path() for the current home, worked out again only when $HOME changes.
const std::string& currentPath(LogState& s) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    s.pathHome.reset();
    s.path = SystemLog::path();
  } else if (!s.pathHome || *s.pathHome != home) {
    s.pathHome = home;
    s.path = SystemLog::path();
  }
  return s.path;
}

// How often the open file is checked against the one at the path (moved away, rotated).
constexpr auto kFileCheckInterval = std::chrono::milliseconds(100);

// The open file for `path`, opening (and creating) it when needed; -1 when it cannot be.
int fileFor(LogState& s, const std::string& path) {
  struct stat st {};
  const auto now = std::chrono::steady_clock::now();
  if (s.fd >= 0 && s.openPath == path && now - s.checkedAt < kFileCheckInterval) return s.fd;
  s.checkedAt = now;
  const bool current = s.fd >= 0 && s.openPath == path && ::stat(path.c_str(), &st) == 0 && st.st_ino == s.openInode;
  if (current) return s.fd;
  s.buffer.detach();
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  const std::string logs = Paths::logs();
  if (!files::isDirectory(logs)) (void)files::createDirectory(logs, 0755, true);
  s.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (s.fd >= 0 && ::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    s.openPath = path;
    s.openInode = st.st_ino;
    s.buffer.attach(s.fd);
  } else if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  return s.fd;
}

LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

// "yyyy-MM-dd HH:mm:ss.SSS" in local time, into `out` (no allocation).
std::string_view timestamp(char (&out)[40]) {
  double now = Clock::shared().now();
  time_t seconds = static_cast<time_t>(std::floor(now));
  int millis = std::clamp(static_cast<int>((now - static_cast<double>(seconds)) * 1000), 0, 999);
  // The local date of a second is worked out once per thread.
  thread_local time_t cachedSecond = -1;
  thread_local char cachedDate[32];
  thread_local size_t cachedLength = 0;
  if (seconds != cachedSecond) {
    struct tm local {};
    localtime_r(&seconds, &local);
    cachedLength = strftime(cachedDate, sizeof cachedDate, "%Y-%m-%d %H:%M:%S", &local);
    cachedSecond = seconds;
  }
  std::memcpy(out, cachedDate, cachedLength);
  char* end = out + cachedLength;
  *end++ = '.';
  *end++ = static_cast<char>('0' + millis / 100);
  *end++ = static_cast<char>('0' + millis / 10 % 10);
  *end++ = static_cast<char>('0' + millis % 10);
  return {out, static_cast<size_t>(end - out)};
}

// getpid() is a system call: asked once, and again in a forked child.
std::atomic<long> cachedProcessId{0};

long processId() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    cachedProcessId.store(static_cast<long>(::getpid()));
    ::pthread_atfork(nullptr, nullptr, [] { cachedProcessId.store(static_cast<long>(::getpid())); });
  });
  return cachedProcessId.load(std::memory_order_relaxed);
}

}  // namespace

std::string SystemLog::path() { return Paths::join(Paths::logs(), "system.log"); }

void SystemLog::setMirrorToStandardError(bool on) { state().mirror = on; }

void SystemLog::write(std::string_view rawMessage, bool urgent) { writeEscaped(escapedForLogLine(rawMessage), urgent); }

void SystemLog::writeEscaped(std::string_view message, bool urgent) {
  char date[40];
  // Built in a buffer of the thread that keeps its capacity from line to line.
  thread_local std::string line;
  line.clear();
  fmt::format_to(std::back_inserter(line), "{} {}[{}] {}\n", timestamp(date), program_invocation_short_name,
                 processId(), message);
  LogState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    capture(s, message);
    // A full disk or a read-only home must not stop the program: the line is dropped.
    if (fileFor(s, currentPath(s)) >= 0) (void)s.buffer.append(line, urgent);
  }
  if (s.mirror) {
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
}

std::vector<std::string> SystemLog::captured() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> messages;
  messages.reserve(s.captured.size());
  forEachCaptured(s, [&](const std::string& m) { messages.push_back(m); });
  return messages;
}

void SystemLog::clearCaptured() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captured.clear();
  s.capturedOldest = 0;
}

bool SystemLog::capturedContains(std::string_view text) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::any_of(s.captured.begin(), s.captured.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

}  // namespace hv
