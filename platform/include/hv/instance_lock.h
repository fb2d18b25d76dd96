// A lock that one process holds for as long as it runs: a second instance of a program
// finds it taken. The kernel releases it when the holder ends, however it ends.
#pragma once

#include <memory>
#include <string>

#include "hv/error.h"

namespace hv {

class InstanceLock {
 public:
  // Takes the lock on the file (created 0600 when missing). The error says why not: another
  // process holds it (heldElsewhere), or the file cannot be opened (a missing folder, a
  // link or a folder at the path), which no wait mends.
  static Result<std::unique_ptr<InstanceLock>> tryAcquire(const std::string& path);
  // Waits up to `seconds` of real time for a holder to let go (it is another process, whose
  // pace no clock of this one sets); a file that cannot be opened fails at once.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::string& path, double seconds);
  // Whether the error is that of a lock another process holds.
  static bool heldElsewhere(const Error& error);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hv
