// Log lines wait in memory for a moment and go to their file in one write, instead of one
// write per line. Nothing is lost at a crash or an exit: every buffer is written out on a
// short real-time timer, at once for urgent (error) lines or when it fills, at exit, and
// from a handler of the fatal signals (then the previous handler runs).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace hv {

class LogWriteBuffer {
 public:
  // How long a line may wait before the timer writes it.
  static constexpr double kFlushDelaySeconds = 0.1;
  // A buffer holding this much is written at once.
  static constexpr size_t kCapacity = 64 * 1024;

  LogWriteBuffer();
  ~LogWriteBuffer();  // writes what waits
  LogWriteBuffer(const LogWriteBuffer&) = delete;
  LogWriteBuffer& operator=(const LogWriteBuffer&) = delete;

  // Writes what waits, then sends later lines to `fd` (-1: none). The owner detaches
  // before it closes its descriptor.
  void attach(int fd);
  void detach() { attach(-1); }
  // Queues whole lines; `urgent` writes them (and what waits) now. False when a write
  // made now failed (the lines are dropped: a full disk must not stop the program).
  bool append(std::string_view lines, bool urgent);
  // Writes what waits now.
  bool flush();

  // Writes every buffer of the process now (tests read files after this; the program
  // calls it before it hands its logs on).
  static void flushAll();

 private:
  friend struct LogWriteBufferRegistry;
  bool writeLocked();

  std::mutex mutex_;
  int fd_ = -1;
  std::string pending_;
  int slot_ = -1;  // its place in the registry; -1: unbuffered (registry full)
};

}  // namespace hv
