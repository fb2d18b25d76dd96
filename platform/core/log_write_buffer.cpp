#include "hv/log_write_buffer.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace hv {

// The buffers of the process. Slots are atomics so that the crash handler can walk them
// without the registry's lock (which the crashed thread may hold).
struct LogWriteBufferRegistry {
  static constexpr size_t kSlots = 128;
  std::mutex mutex;  // held while a buffer is added, removed or written by flushAll
  std::array<std::atomic<LogWriteBuffer*>, kSlots> slots{};

  std::mutex timerMutex;
  std::condition_variable timerWake;
  std::atomic<bool> flushRequested{false};

  static constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
  struct sigaction previous[std::size(kFatalSignals)]{};

  static LogWriteBufferRegistry& shared() {
    static auto* registry = new LogWriteBufferRegistry;  // never destroyed: used at exit
    return *registry;
  }

  int add(LogWriteBuffer* buffer) {
    static std::once_flag started;
    std::call_once(started, [this] { start(); });
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < kSlots; ++i) {
      if (!slots[i].load()) {
        slots[i].store(buffer);
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  void remove(int slot) {
    std::lock_guard lock(mutex);
    slots[static_cast<size_t>(slot)].store(nullptr);
  }

  void flushAll() {
    std::lock_guard lock(mutex);
    for (auto& slot : slots)
      if (LogWriteBuffer* buffer = slot.load()) (void)buffer->flush();
  }

  void requestFlush() {
    if (flushRequested.load(std::memory_order_relaxed) || flushRequested.exchange(true)) return;
    std::lock_guard lock(timerMutex);
    timerWake.notify_one();
  }

  void start() {
    std::thread([this] { runTimer(); }).detach();
    std::atexit([] { shared().flushAll(); });
    installCrashHandler();
  }

  // Real time on purpose: a test's virtual clock must not hold lines back from the disk.
  void runTimer() {
    std::unique_lock lock(timerMutex);
    for (;;) {
      timerWake.wait(lock, [this] { return flushRequested.load(); });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::duration<double>(LogWriteBuffer::kFlushDelaySeconds));
      flushRequested.store(false);
      flushAll();
      lock.lock();
    }
  }

  void installCrashHandler() {
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &action, &previous[i]);
  }

  // Writes what it can without waiting for a lock, puts the previous handler back and
  // raises the signal again for it (delivered once this handler returns).
  static void onFatalSignal(int signal) {
    const int savedErrno = errno;
    LogWriteBufferRegistry& registry = shared();
    for (auto& slot : registry.slots) {
      LogWriteBuffer* buffer = slot.load();
      if (!buffer || !buffer->mutex_.try_lock()) continue;
      (void)buffer->writeLocked();
      buffer->mutex_.unlock();
    }
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
      if (kFatalSignals[i] == signal) ::sigaction(signal, &registry.previous[i], nullptr);
    ::raise(signal);
    errno = savedErrno;
  }
};

LogWriteBuffer::LogWriteBuffer() { slot_ = LogWriteBufferRegistry::shared().add(this); }

LogWriteBuffer::~LogWriteBuffer() {
  if (slot_ >= 0) LogWriteBufferRegistry::shared().remove(slot_);
  (void)flush();
}

void LogWriteBuffer::attach(int fd) {
  std::lock_guard lock(mutex_);
  (void)writeLocked();
  fd_ = fd;
}

bool LogWriteBuffer::append(std::string_view lines, bool urgent) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;
  pending_.append(lines);
  if (urgent || slot_ < 0 || pending_.size() >= kCapacity) return writeLocked();
  LogWriteBufferRegistry::shared().requestFlush();
  return true;
}

bool LogWriteBuffer::flush() {
  std::lock_guard lock(mutex_);
  return writeLocked();
}

void LogWriteBuffer::flushAll() { LogWriteBufferRegistry::shared().flushAll(); }

bool LogWriteBuffer::writeLocked() {
  // Only system calls here: the crash handler calls it too.
  const char* data = pending_.data();
  size_t left = pending_.size();
  bool ok = true;
  while (left > 0 && fd_ >= 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  pending_.clear();
  return ok;
}

}  // namespace hv
