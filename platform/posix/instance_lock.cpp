/*
 * Keeps one instance at a time by holding an exclusive, non-blocking flock on a file that open
 * creates with mode 0600 if it is missing. tryAcquire makes one attempt and closes the descriptor
 * on any failure. acquire repeats that attempt every 20 ms, but only while the failure is a lock
 * held elsewhere and the deadline is still ahead. The destructor closes the descriptor, and
 * closing it drops the lock.
 */
#include "hv/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "hv/files.h"

namespace hv {
namespace {

// flock's answer for a lock another open file holds; open(2) never gives it here.
Error heldError(const std::string& path) {
  // Keeps the EWOULDBLOCK code that heldElsewhere tests for; only the description text changes.
  Error error = files::posixError(EWOULDBLOCK, "lock", path);
  error.description = "lock " + path + ": held by another process";
  return error;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::tryAcquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return files::posixError(errno, "open", path);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? heldError(path) : files::posixError(error, "lock", path);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    Result<std::unique_ptr<InstanceLock>> lock = tryAcquire(path);
    if (lock.ok() || !heldElsewhere(lock.error()) || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool InstanceLock::heldElsewhere(const Error& error) { return files::hasErrno(error, EWOULDBLOCK); }

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace hv
