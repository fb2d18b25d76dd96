#include "hv/system_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <mutex>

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
  std::deque<std::string> captured;
  std::atomic<bool> mirror{false};
  // The file stays open between lines; a new home (tests) or a file moved away opens
  // the one at the current path.
  int fd = -1;
  std::string openPath;
  ino_t openInode = 0;
  std::chrono::steady_clock::time_point checkedAt;
  LogWriteBuffer buffer;
};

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

std::string timestamp() {
  double now = Clock::shared().now();
  time_t seconds = static_cast<time_t>(std::floor(now));
  int millis = static_cast<int>((now - static_cast<double>(seconds)) * 1000);
  // The local date of a second is worked out once per thread.
  thread_local time_t cachedSecond = -1;
  thread_local char cachedDate[64];
  if (seconds != cachedSecond) {
    struct tm local {};
    localtime_r(&seconds, &local);
    strftime(cachedDate, sizeof cachedDate, "%Y-%m-%d %H:%M:%S", &local);
    cachedSecond = seconds;
  }
  return fmt::format("{}.{:03d}", cachedDate, std::clamp(millis, 0, 999));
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

void SystemLog::write(std::string_view rawMessage, bool urgent) {
  const std::string message = escapedForLogLine(rawMessage);
  std::string line = fmt::format("{} {}[{}] {}\n", timestamp(), program_invocation_short_name,
                                 processId(), message);
  LogState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captured.emplace_back(message);
    while (s.captured.size() > kCapturedLimit) s.captured.pop_front();
    // A full disk or a read-only home must not stop the program: the line is dropped.
    if (fileFor(s, path()) >= 0) (void)s.buffer.append(line, urgent);
  }
  if (s.mirror) {
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
}

std::vector<std::string> SystemLog::captured() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return {state().captured.begin(), state().captured.end()};
}

void SystemLog::clearCaptured() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().captured.clear();
}

bool SystemLog::capturedContains(std::string_view text) {
  std::lock_guard<std::mutex> lock(state().mutex);
  for (const auto& m : state().captured) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace hv
